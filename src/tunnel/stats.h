#pragma once
// Traffic counters of one data loop, with an optional once-a-second report.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace q7 {

struct Stats {
  WallTime StartedAt;
  uint64_t UploadedBytes = 0;
  uint64_t DownloadedBytes = 0;
  double UploadBps = 0;    // bytes per second since the previous report
  double DownloadBps = 0;
};

using StatsFunc = std::function<void(const Stats&)>;

// Counts the bytes the data loop moves. With a callback it reports at once,
// then every second, and a last time when stopped; without one it only
// counts. addUpload/addDownload may be called from any thread.
class statsTracker {
 public:
  statsTracker(StatsFunc callback, Clock& clock);
  ~statsTracker();
  statsTracker(const statsTracker&) = delete;
  statsTracker& operator=(const statsTracker&) = delete;

  void addUpload(uint64_t n);
  void addDownload(uint64_t n);
  uint64_t uploaded() const;
  uint64_t downloaded() const;

  // Ends the ticker after one last report; returns once it has been made.
  // Safe to call more than once.
  void stop();

 private:
  friend std::shared_ptr<statsTracker> newStatsTracker(StatsFunc, Clock&);
  void start();
  void emit();

  Clock& clock_;
  const StatsFunc callback_;
  mutable std::mutex mu_;
  WallTime startedAt_;
  uint64_t uploaded_ = 0;
  uint64_t downloaded_ = 0;
  WallTime lastAt_;
  uint64_t lastUp_ = 0;
  uint64_t lastDown_ = 0;
  std::mutex stopMu_;
  std::jthread ticker_;
};

// A started tracker (first report already made when a callback is given).
std::shared_ptr<statsTracker> newStatsTracker(StatsFunc callback, Clock& clock = systemClock());

}  // namespace q7

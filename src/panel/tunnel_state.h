#pragma once
// What the panel reports about the tunnel besides its child: the status file
// the child writes and the kernel's byte counters of the tunnel interface,
// from which rates and the session's uptime follow.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "tunnel/status_writer.h"

namespace q7 {

inline constexpr const char* kStatusFilePath = "/var/run/q7d.status";

// The decoded status file; state "disconnected" and nothing else when the
// file is missing, unreadable or not a status record.
statusDoc readStatusDoc(const std::string& path = kStatusFilePath);

// For a tunnel process that ended without its teardown (killed by a signal):
// when the status file still says "connecting" or "connected", rewrites it as
// "disconnected" with the same node and transport and `why` as the error, so
// that it does not go on reporting a tunnel that is gone. The file name must
// be the status file's own (q7d.status); anything else is left alone.
void markStatusEnded(const std::string& path, const std::string& why, Clock& clock = systemClock());

struct IfaceBytes {
  uint64_t rx = 0;
  uint64_t tx = 0;
};
// rx_bytes and tx_bytes under <sysClassNet>/<name>/statistics/.
std::optional<IfaceBytes> readIfaceBytes(const std::string& name, const std::string& sysClassNet = "/sys/class/net");

struct trafficCounters {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  double RxBitsSec = 0;
  double TxBitsSec = 0;
  int64_t Uptime = 0;
  bool Live = false;
};

// Rates between two consecutive readings (at least 0.5 s apart) and the
// uptime since the counters last started from anew.
class trafficMeter {
 public:
  explicit trafficMeter(Clock& clock = systemClock()) : clock_(clock) {}
  trafficCounters snapshot(const std::optional<IfaceBytes>& counters);

 private:
  Clock& clock_;
  std::mutex mu_;  // trafficMu
  uint64_t lastRx_ = 0, lastTx_ = 0;
  std::optional<WallTime> lastTrafficAt_;
  std::optional<WallTime> sessionStart_;
};

}  // namespace q7

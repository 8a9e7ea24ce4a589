#pragma once
// An estimate of the control server's clock, kept as an offset to the local
// clock and refreshed from the Date header of the service's web site. Control
// requests carry a timestamp by this clock, so a router with a wrong clock
// still talks to the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"

namespace q7 {

class ServerClock {
 public:
  static constexpr std::chrono::minutes kFreshFor{30};
  static constexpr std::chrono::milliseconds kSyncLimit{2500};

  // `local` and `http` must outlive the estimate.
  ServerClock(const Clock& local, std::vector<std::string> sources, const HttpClient& http);

  WallTime now() const;
  // Synchronised less than 30 minutes ago by the local clock.
  bool fresh() const;
  // Synchronises unless fresh; concurrent callers cause at most one attempt.
  // Failures are silent: the previous offset stays in use.
  void ensureSynced();
  // One HEAD request to url; true when its Date header set the offset.
  bool syncFrom(const std::string& url);

  void setSources(std::vector<std::string> sources);
  int64_t offsetNanos() const { return offset_.load(std::memory_order_acquire); }

 private:
  const Clock& local_;
  const HttpClient& http_;
  std::vector<std::string> sources_;  // guarded by syncMu_
  std::mutex syncMu_;
  std::atomic<int64_t> offset_{0};
  std::atomic<int64_t> lastSync_{0};
  std::atomic<bool> synced_{false};
};

// The process-wide estimate: the system clock, the build's clock source and
// an HTTP client with a 2.5 s limit.
ServerClock& processServerClock();

WallTime serverClockNow();
bool serverClockFresh();
void serverClockEnsureSynced();
bool serverClockSyncFrom(const std::string& url);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<WallTime> parseHTTPDate(std::string_view text);

}  // namespace q7

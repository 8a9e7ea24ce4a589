#pragma once
// The tunnel as a child process of the panel: the program's own executable in
// -connect mode, its output in the ring log, stopped with SIGTERM and then
// SIGKILL. A child that fails by itself while the user wants the tunnel up is
// started again after a back-off.
#include <chrono>
#include <functional>
#include <optional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "panel/ring_log.h"

namespace q7 {

struct TunnelSettings {
  std::string link;
  std::string transport;
  std::string node;
  std::string routeMode;
  std::string routeCIDR;
  bool ruDirect = false;
  bool torrentBypass = false;
};

// The child's arguments after the executable (the link travels apart, see
// link_handoff.h) and the line echoed into the log, which shows the link
// masked where the arguments would carry it.
struct TunnelCommand {
  std::vector<std::string> args;
  std::string echo;
};
TunnelCommand tunnelCommand(const std::string& link, const TunnelSettings& s);

// How long stop waits for SIGTERM to work, and then for SIGKILL.
struct SupervisorGrace {
  std::chrono::milliseconds term{8000};
  std::chrono::milliseconds kill{2000};
};

// Back-off before the n-th restart in a row (n from 1): 1 s doubling, at most
// 60 s.
std::chrono::seconds reconnectDelay(int attempt);
// A tunnel that stayed connected this long starts the back-off afresh: it
// outlived the watchdog's silence limit, so it carried traffic, and the
// failure that ends it is a new incident rather than another failed attempt.
// (A longer hold would let a disturbance that recurs every few minutes, such
// as a flaky WAN link, add up to a minute's wait each time.)
inline constexpr std::chrono::seconds kReconnectResetAfter{30};

struct SupervisorOptions {
  SupervisorGrace grace;
  Clock* clock = &systemClock();  // back-off waits and connected time
  // Since when the running tunnel reports itself connected, or nullopt; a
  // time before the child started is a previous run's and is ignored.
  std::function<std::optional<WallTime>()> connectedSince;
  // Called by the waiter when a child was ended by a signal, with the exit
  // description ("signal: killed"), before any restart: such a child had no
  // teardown, so what it last reported of itself is stale.
  std::function<void(const std::string& exit)> childKilled;
};

class tunnelSupervisor {
 public:
  using Grace = SupervisorGrace;
  tunnelSupervisor(std::string exe, ringLog& log, Grace grace = {});
  tunnelSupervisor(std::string exe, ringLog& log, SupervisorOptions opts);
  ~tunnelSupervisor();
  tunnelSupervisor(const tunnelSupervisor&) = delete;
  tunnelSupervisor& operator=(const tunnelSupervisor&) = delete;

  // Refused while a child runs or a restart is pending.
  Status start(const TunnelSettings& s);
  // Ends pending restarts at once, then stops the child. Always succeeds;
  // waits at most 8 s for SIGTERM to work and 2 s more after SIGKILL.
  Status stop();
  // A child exists.
  bool running() const;
  // No child, but one is to be started again after the back-off.
  bool reconnecting() const;
  // The host's network came back (a link up, a default route added): a
  // restart waiting for its back-off goes ahead at once. Nothing otherwise.
  void networkChanged();

 private:
  struct Child {
    std::unique_ptr<ChildProcess> proc;
    WallTime started;
    std::mutex m;
    std::condition_variable cv;
    bool exited = false;
  };
  // Under mu_: starts the child and echoes its command line into the log.
  Result<std::shared_ptr<Child>> spawnLocked();
  // The waiter: follows a child to its exit and restarts it while wanted.
  void supervise(std::stop_token st, std::shared_ptr<Child> c);
  // Copies the child's output into the log until it exits; its wait status
  // and since when it was connected.
  std::pair<int, std::optional<WallTime>> follow(Child& c);

  const std::string exe_;
  const SupervisorOptions opts_;
  Clock& clock_;
  ringLog& log_;
  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<Child> cmd_;
  std::jthread waiter_;
  TunnelSettings settings_;  // of the last start, link normalised
  bool wanted_ = false;      // started by the user and not stopped since
  bool pending_ = false;     // a restart waits for its back-off
  int attempt_ = 0;          // restarts in a row so far
  std::stop_source wake_;    // cuts the pending back-off short
};

}  // namespace q7

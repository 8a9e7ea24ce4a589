#pragma once
// The tunnel as a child process of the panel: the program's own executable in
// -connect mode, its output in the ring log, stopped with SIGTERM and then
// SIGKILL.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class tunnelSupervisor {
 public:
  using Grace = SupervisorGrace;
  tunnelSupervisor(std::string exe, ringLog& log, Grace grace = {});
  ~tunnelSupervisor();
  tunnelSupervisor(const tunnelSupervisor&) = delete;
  tunnelSupervisor& operator=(const tunnelSupervisor&) = delete;

  Status start(const TunnelSettings& s);
  // Always succeeds; waits at most 8 s for SIGTERM to work and 2 s more after SIGKILL.
  Status stop();
  bool running() const;

 private:
  struct Child {
    std::unique_ptr<ChildProcess> proc;
    std::mutex m;
    std::condition_variable cv;
    bool exited = false;
  };
  void wait(std::shared_ptr<Child> c);

  const std::string exe_;
  const Grace grace_;
  ringLog& log_;
  mutable std::mutex mu_;  // guards cmd_ and waiter_
  std::shared_ptr<Child> cmd_;
  std::jthread waiter_;
};

}  // namespace q7

#pragma once
// The one way the program runs system commands (ip, nft, killall, dpkg):
// posix_spawnp, found through PATH, no shell, each argument its own word,
// output captured. Tests hand in a recording runner instead.
//
// Children start in a process group of their own (a Ctrl-C on the terminal
// reaches the daemon, which decides what to do, not the `ip` it is running),
// with every signal at its default disposition and nothing blocked, whatever
// the daemon has ignored or blocked for itself.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace q7 {

struct CommandResult {
  bool ok = false;       // started and exited with status 0
  std::string stdoutText;
  std::string combined;  // stdout and stderr interleaved as written
  Error error;           // when !ok: "exit status 2", "signal: killed", the time limit (kind Timeout) or the spawn failure
};

struct CommandOptions {
  // Written to the command's standard input, which then ends; without it
  // standard input is /dev/null.
  std::string input;
  // When positive: the command's process group is killed once it has run
  // this long, and the result is an error of kind Timeout.
  std::chrono::milliseconds timeLimit{0};
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual CommandResult run(const std::vector<std::string>& argv, const CommandOptions& opts) = 0;
  CommandResult run(const std::vector<std::string>& argv) { return run(argv, CommandOptions{}); }
};

class SystemRunner final : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions& opts) override;
};

// The process-wide real runner.
ProcessRunner& systemRunner();

// "exit status 2" or "signal: killed" for a wait status.
Error describeExit(int waitStatus);

// A long-running child: started like the runner's commands (PATH search, no
// shell, own process group, default signals), with standard output and
// standard error on one pipe the owner reads, and optionally one descriptor
// handed to it as fd 3 plus extra environment entries.
struct ChildSpec {
  std::vector<std::string> argv;
  std::vector<std::string> extraEnv;  // "NAME=value", added to this process's environment
  int passFd = -1;                    // becomes the child's fd 3 when >= 0
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(const ChildSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Read end of the combined output (non-blocking); -1 once closed.
  int outputFd() const { return out_; }
  void closeOutput();
  // Blocks until the child has exited, without collecting it.
  void awaitExit();
  // Sends sig unless the child has been collected (so a reused pid is never hit).
  void signal(int sig);
  // Collects the child's exit once and returns the wait status.
  int collect();
  bool collected();

 private:
  ChildProcess(int pid, int out) : pid_(pid), out_(out) {}
  const int pid_;
  int out_;
  std::mutex mu_;
  bool collected_ = false;
  int status_ = 0;
};

}  // namespace q7

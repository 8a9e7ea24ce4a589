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

}  // namespace q7

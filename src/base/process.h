#pragma once
// The one way the program runs system commands (ip, nft, killall, dpkg):
// posix_spawnp, found through PATH, no shell, each argument its own word,
// output captured. Tests hand in a recording runner instead.
#include <string>
#include <vector>

#include "base/error.h"

namespace q7 {

struct CommandResult {
  bool ok = false;       // started and exited with status 0
  std::string stdoutText;
  std::string combined;  // stdout and stderr interleaved as written
  Error error;           // when !ok: "exit status 2", "signal: killed", or the spawn failure
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual CommandResult run(const std::vector<std::string>& argv) = 0;
};

class SystemRunner final : public ProcessRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv) override;
};

// The process-wide real runner.
ProcessRunner& systemRunner();

}  // namespace q7

#pragma once
// Time limits of the tunnel's teardown. A hanging `ip` or `nft`, or a packet
// loop task that does not end, must not keep the process from finishing its
// teardown (SIGINT and SIGTERM are ignored while it runs): every command gets
// a few seconds, the whole teardown a bounded total, and a step that runs
// out of time is left behind with one log line while the next one runs.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/event.h"
#include "base/process.h"

namespace q7 {

inline constexpr std::chrono::milliseconds kTeardownStepLimit{5000};
inline constexpr std::chrono::milliseconds kTeardownLimit{15000};

class TeardownBudget {
 public:
  TeardownBudget(Clock& clock, EventFunc log, std::chrono::milliseconds step = kTeardownStepLimit,
                 std::chrono::milliseconds total = kTeardownLimit);

  // Starts the total limit; until then nothing is bounded.
  void begin();
  bool started() const;

  // What the next step may take: the step limit, or less when the total is
  // nearly spent; zero once it is spent (logged once) and before begin().
  std::chrono::milliseconds nextStepLimit(const std::string& what);

  // Waits until done() answers true, at most one step limit. False (and one
  // log line) when it gave up.
  bool waitUntil(const std::function<bool()>& done, const std::string& what);

  const EventFunc& log() const { return log_; }
  Clock& clock() { return clock_; }

 private:
  Clock& clock_;
  EventFunc log_;
  const std::chrono::milliseconds step_;
  const std::chrono::milliseconds total_;
  // Commands may come from other tasks than the one tearing down.
  mutable std::mutex mu_;
  std::optional<WallTime> startedAt_;
  bool spentLogged_ = false;
};

// Runs commands through `inner`; once the teardown has begun, each one with
// the budget's time limit, and none once the budget is spent.
class TeardownRunner final : public ProcessRunner {
 public:
  TeardownRunner(ProcessRunner& inner, TeardownBudget& budget) : inner_(inner), budget_(budget) {}
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions& opts) override;

 private:
  ProcessRunner& inner_;
  TeardownBudget& budget_;
};

}  // namespace q7

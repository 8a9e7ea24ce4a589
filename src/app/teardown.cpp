/*
 * Keeps one clock for the whole teardown and deals out time from it. begin() starts the clock,
 * nextStepLimit() says how long the next step may take, and both waitUntil() and
 * TeardownRunner::run() ask it before they wait or start a command.
 */
#include "app/teardown.h"

#include "base/gotext.h"

namespace q7 {

using std::chrono::milliseconds;

TeardownBudget::TeardownBudget(Clock& clock, EventFunc log, milliseconds step, milliseconds total)
    : clock_(clock), log_(std::move(log)), step_(step), total_(total) {}

void TeardownBudget::begin() {
  std::lock_guard lk(mu_);
  // Later calls do not restart the limit.
  if (!startedAt_) startedAt_ = clock_.now();
}

bool TeardownBudget::started() const {
  std::lock_guard lk(mu_);
  return startedAt_.has_value();
}

milliseconds TeardownBudget::nextStepLimit(const std::string& what) {
  bool logSpent = false;
  milliseconds limit = milliseconds::zero();
  {
    std::lock_guard lk(mu_);
    if (!startedAt_) return milliseconds::zero();
    // With the default limits, 12000 ms after begin() 3000 ms are left, so the step gets 3000
    // instead of 5000.
    auto left = total_ - std::chrono::duration_cast<milliseconds>(clock_.now() - *startedAt_);
    if (left > milliseconds::zero())
      limit = std::min(step_, left);
    else if (!spentLogged_)
      logSpent = spentLogged_ = true;
  }
  // Logged after the lock is released, so a log function may use the budget itself.
  if (logSpent)
    emit(log_, "teardown: the " + goDuration(total_) + " limit is spent; skipping " + what +
                   " and the rest of the teardown's commands");
  return limit;
}

bool TeardownBudget::waitUntil(const std::function<bool()>& done, const std::string& what) {
  if (done()) return true;
  milliseconds limit = nextStepLimit(what);
  const WallTime until = clock_.now() + limit;
  std::stop_source never;
  while (!done()) {
    auto left = until - clock_.now();
    if (left <= WallTime::duration::zero()) {
      // With a zero limit nothing was waited for, and nextStepLimit() has already logged a spent
      // budget.
      if (limit > milliseconds::zero())
        emit(log_, "teardown: " + what + " did not end within " + goDuration(limit) + "; going on");
      return false;
    }
    // Polls at least every 20 ms; the token never fires, so a stop request does not shorten the
    // wait.
    clock_.sleepFor(std::min<std::chrono::nanoseconds>(left, milliseconds(20)), never.get_token());
  }
  return true;
}

CommandResult TeardownRunner::run(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (!budget_.started()) return inner_.run(argv, opts);
  const std::string line = joinStrings(argv, " ");
  milliseconds limit = budget_.nextStepLimit(line);
  if (limit <= milliseconds::zero()) {
    CommandResult skipped;
    skipped.error = Error("not run: the teardown's time limit is spent", ErrorKind::Timeout);
    return skipped;
  }
  CommandOptions bounded = opts;
  // A shorter limit set by the caller is kept; zero there means none was set.
  if (bounded.timeLimit <= milliseconds::zero() || bounded.timeLimit > limit) bounded.timeLimit = limit;
  CommandResult res = inner_.run(argv, bounded);
  if (!res.ok && res.error.kind() == ErrorKind::Timeout)
    emit(budget_.log(), "teardown: " + line + " did not end within " + goDuration(bounded.timeLimit) +
                            " and was killed; going on");
  return res;
}

}  // namespace q7

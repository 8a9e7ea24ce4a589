/*
 * Checks how a shutdown is kept within a time budget, once with real processes on the system clock
 * and otherwise with a hand-driven clock. Until begin() is called the budget limits nothing. From
 * then on a command or a wait gets a step limit, the elapsed time counts against one total, and a
 * log line tells what was cut short.
 */
#include "app/teardown.h"

#include <gtest/gtest.h>

#include <thread>

namespace q7 {
namespace {

using namespace std::chrono_literals;

// A real command that hangs in the teardown is killed at the step limit and
// the teardown goes on; before the teardown begins nothing is limited.
TEST(TeardownRunner, KillsAHangingCommand) {
  std::vector<std::string> log;
  TeardownBudget budget(systemClock(), [&](const std::string& l) { log.push_back(l); }, 200ms, 10s);
  TeardownRunner runner(systemRunner(), budget);
  EXPECT_TRUE(runner.run({"true"}).ok);
  EXPECT_TRUE(log.empty());

  budget.begin();
  auto r = runner.run({"sleep", "30"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.kind(), ErrorKind::Timeout);
  EXPECT_EQ(log, (std::vector<std::string>{"teardown: sleep 30 did not end within 200ms and was killed; going on"}));
  EXPECT_TRUE(runner.run({"true"}).ok);
}

TEST(TeardownBudget, WaitGivesUpAfterOneStepLimit) {
  ManualClock clock;
  std::vector<std::string> log;
  TeardownBudget budget(clock, [&](const std::string& l) { log.push_back(l); });
  budget.begin();
  EXPECT_TRUE(budget.waitUntil([] { return true; }, "nothing"));
  // The condition can't come true, so only the step limit ends the wait. waitUntil blocks this
  // thread, so a second one has to move the clock, and it does so only while someone sleeps on it.
  int polls = 0;
  std::jthread advancer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (clock.sleepers() > 0) clock.advance(1s);
      std::this_thread::yield();
    }
  });
  EXPECT_FALSE(budget.waitUntil([&] { return ++polls < 0; }, "the tasks"));
  advancer.request_stop();
  advancer.join();
  EXPECT_EQ(log, (std::vector<std::string>{"teardown: the tasks did not end within 5s; going on"}));
}

TEST(TeardownBudget, StepLimitsShrinkToWhatIsLeft) {
  ManualClock clock;
  std::vector<std::string> log;
  TeardownBudget budget(clock, [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(budget.nextStepLimit("before"), 0s);  // not started: unbounded
  budget.begin();
  EXPECT_EQ(budget.nextStepLimit("a"), 5s);
  // 12s of the 15s are gone, so step b gets the remaining 3s instead of the usual 5s.
  clock.advance(12s);
  EXPECT_EQ(budget.nextStepLimit("b"), 3s);
  clock.advance(3s);
  EXPECT_EQ(budget.nextStepLimit("c"), 0s);
  // Before begin() 0s means unbounded, here it means nothing is left. Only the first step refused
  // is logged, so d adds no second line.
  EXPECT_EQ(budget.nextStepLimit("d"), 0s);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "teardown: the 15s limit is spent; skipping c and the rest of the teardown's commands"}));
}

}  // namespace
}  // namespace q7

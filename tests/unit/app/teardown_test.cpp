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
  // 5 s used: the next step gets 5 s, then 5 s of the 15 are left, then none.
  EXPECT_EQ(budget.nextStepLimit("x"), 5s);
  clock.advance(7s);
  EXPECT_EQ(budget.nextStepLimit("y"), 3s);
  clock.advance(3s);
  EXPECT_EQ(budget.nextStepLimit("z"), 0s);
  EXPECT_EQ(log.back(), "teardown: the 15s limit is spent; skipping z and the rest of the teardown's commands");
}

}  // namespace
}  // namespace q7

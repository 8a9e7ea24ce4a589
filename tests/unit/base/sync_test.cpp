#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace q7 {

// A token that is already stopped must end every wait at once (its stop
// callback runs inside the call and must not deadlock on the wait's lock).
TEST(Sync, AlreadyStoppedTokenEndsWaits) {
  std::stop_source src;
  src.request_stop();
  Channel<int> ch(1);
  EXPECT_FALSE(ch.recv(src.get_token()));
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.send(2, src.get_token()));
  Signal sig;
  EXPECT_FALSE(sig.waitFor(std::chrono::hours(1), src.get_token()));
  ManualClock clock;
  EXPECT_FALSE(clock.sleepFor(std::chrono::hours(1), src.get_token()));
}

TEST(Sync, ChannelCloseDrainsThenEnds) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.trySend(1));
  ch.close();
  EXPECT_FALSE(ch.trySend(2));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_FALSE(ch.recv());
}

TEST(Sync, StopWakesBlockedReceiver) {
  Channel<int> ch(1);
  std::stop_source src;
  std::thread t([&] { src.request_stop(); });
  EXPECT_FALSE(ch.recv(src.get_token()));
  t.join();
}

}  // namespace q7

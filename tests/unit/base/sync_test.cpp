#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// The ring keeps first-in-first-out order across its wrap-around, for single
// and bulk operations alike.
TEST(Sync, ChannelOrderAcrossWrapAndBulk) {
  Channel<int> ch(3);
  int next = 0, expect = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(ch.trySend(next++));
    ASSERT_TRUE(ch.trySend(next++));
    EXPECT_EQ(ch.tryRecv(), expect++);
    EXPECT_EQ(ch.recv(), expect++);
  }
  // A bulk sender waits for room once full: for one slot, or for a run of
  // slots when it asks for one.
  for (size_t batchRoom : {1u, 3u}) {
    std::vector<int> in{next, next + 1, next + 2, next + 3};
    std::thread producer([&] { EXPECT_EQ(ch.sendMany(std::span<int>(in), {}, batchRoom), 4u); });
    std::vector<int> out;
    while (out.size() < 4) {
      if (auto v = ch.recv()) out.push_back(*v);
      ch.tryRecvWhile(out, [&](const int&) { return out.size() < 4; });
    }
    producer.join();
    EXPECT_EQ(out, (std::vector<int>{next, next + 1, next + 2, next + 3})) << "batchRoom " << batchRoom;
    next += 4;
  }
}

// tryRecvWhile stops at the first value the predicate refuses and leaves it
// queued; sendMany reports how far it got once the channel closes.
TEST(Sync, ChannelBulkLimits) {
  Channel<int> ch(4);
  for (int v : {5, 6, 7}) ASSERT_TRUE(ch.trySend(v));
  std::vector<int> out;
  int sum = 0;
  EXPECT_EQ(ch.tryRecvWhile(out, [&](const int& v) { return (sum += v) <= 11; }), 2u);
  EXPECT_EQ(out, (std::vector<int>{5, 6}));
  EXPECT_EQ(ch.size(), 1u);

  std::vector<int> more{1, 2, 3, 4};
  std::thread closer([&] {
    while (ch.size() < 4) std::this_thread::yield();
    ch.close();
  });
  EXPECT_EQ(ch.sendMany(std::span<int>(more)), 3u);  // 7 plus three fill it; the fourth meets the close
  closer.join();
  EXPECT_EQ(ch.recv(), 7);
}

// Threads finish their tickets in any order and each takes its turn only
// after every earlier ticket: more threads than the gate has wake-up slots,
// so sleepers share slots and a wake-up for one must not be lost by another.
TEST(Sync, TurnGateOrdersTicketsAcrossManyWaiters) {
  constexpr int kThreads = 24;
  constexpr uint64_t kTickets = 24 * 400;
  TurnGate gate;
  std::vector<uint64_t> order;  // written only by the holder of the turn
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (uint64_t t = uint64_t(i); t < kTickets; t += kThreads) {
        ASSERT_TRUE(gate.wait(t));
        order.push_back(t);
        gate.pass(t);
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(order.size(), kTickets);
  for (uint64_t t = 0; t < kTickets; ++t) ASSERT_EQ(order[t], t);
  EXPECT_TRUE(gate.isTurn(kTickets));
}

// close() releases a sleeper whose turn never comes.
TEST(Sync, TurnGateCloseReleasesWaiters) {
  TurnGate gate;
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (uint64_t t = 1; t <= 3; ++t)
    ts.emplace_back([&, t] {
      if (!gate.wait(t)) released.fetch_add(1);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the spin, asleep
  gate.close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_FALSE(gate.wait(0));
}

// More threads than cores contend for the lock, so some sleep in the
// kernel and must be woken by an unlock: no increment is lost and nobody
// stays asleep.
TEST(Sync, SpinThenSleepMutexExcludesAndWakesSleepers) {
  SpinThenSleepMutex mu;
  int64_t counter = 0;  // guarded by mu
  constexpr int kThreads = 16, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::lock_guard lk(mu);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace q7

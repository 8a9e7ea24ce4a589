// The pacer's token bucket.
#include <gtest/gtest.h>

#include "quic/congestion/pacer.h"

namespace q7::quic {
namespace {

constexpr int64_t kT = 5000000000;  // an arbitrary send time, ns

TEST(Pacer, BudgetBeforeFirstPacketIsTheBurst) {
  struct Case {
    uint64_t bw;
    int64_t budget;
  } cases[] = {{1000000, 12800}, {10000000, 40000}, {65536, 12800}};
  for (auto c : cases) {
    Pacer p([&] { return c.bw; });
    EXPECT_EQ(p.Budget(kT), c.budget) << c.bw;
    EXPECT_EQ(p.TimeUntilSend(), 0);
  }
}

TEST(Pacer, TimeUntilSendAfterEmptyingTheBudget) {
  struct Case {
    uint64_t bw;
    int64_t wait;
  } cases[] = {{1000000, 1280000}, {100000000, 1000000}, {3000000, 1000000}, {500000, 2560000}};
  for (auto c : cases) {
    Pacer p([&] { return c.bw; });
    p.SentPacket(kT, p.maxBurstSize());  // leaves the budget empty
    EXPECT_EQ(p.Budget(kT), 0);
    EXPECT_EQ(p.TimeUntilSend(), kT + c.wait) << c.bw;
  }
  // Rounded up to a whole nanosecond.
  Pacer p([] { return uint64_t(3); });
  p.SentPacket(kT, 12800);
  EXPECT_EQ(p.TimeUntilSend(), kT + 426666666667);
}

TEST(Pacer, OversizedPacketLeavesZeroAndIdleIsCapped) {
  uint64_t bw = 1000000;
  Pacer p([&] { return bw; });
  p.SentPacket(kT, 100000);
  EXPECT_EQ(p.Budget(kT), 0);
  EXPECT_EQ(p.Budget(kT + 640000), 640);  // 0.64 ms at 1 MB/s
  EXPECT_EQ(p.Budget(kT + 60000000000), 12800);
  // The bandwidth is read afresh: a higher rate raises the cap.
  bw = 100000000;
  EXPECT_EQ(p.Budget(kT + 60000000000), 400000);
  // An idle time long enough to overflow 64 bits saturates, then caps.
  bw = 4000000000;
  EXPECT_EQ(p.Budget(kT + (int64_t(1) << 62)), 16000000);
}

TEST(Pacer, SpendsAndRefills) {
  Pacer p([] { return uint64_t(1000000); });
  int64_t t = kT;
  for (int i = 0; i < 10; ++i) p.SentPacket(t, 1280);
  EXPECT_EQ(p.Budget(t), 0);
  EXPECT_EQ(p.TimeUntilSend(), t + 1280000);
  t += 1280000;
  EXPECT_EQ(p.Budget(t), 1280);
  p.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.maxBurstSize(), 14000);
}

}  // namespace
}  // namespace q7::quic

// Windowed maximum filter, the packet-number indexed queue and its ring.
#include <gtest/gtest.h>

#include "quic/congestion/ack_height_tracker.h"
#include "quic/congestion/packet_number_indexed_queue.h"
#include "quic/congestion/ring_buffer.h"
#include "quic/congestion/windowed_filter.h"

namespace q7::quic {
namespace {

using BwFilter = WindowedFilter<uint64_t, CompareValue>;

// One Update(sample, round) call and the three estimates expected right after it.
struct FilterStep {
  uint64_t sample, round;
  uint64_t best, second, third;
};

TEST(WindowedFilter, KeepsThreeBestAndAgesThemOut) {
  struct Case {
    const char* name;
    std::vector<FilterStep> steps;
  };
  // The first case, with a window of 10: 3 at round 4 comes 3 rounds after the 5, past a quarter
  // window, so it takes second and third. At round 12 the 5 from round 1 is 11 rounds old and
  // drops out, the 4 moves up to best, and 2 enters as third.
  const Case cases[] = {
      {"quarter window later replaces second, best expires after the window",
       {{5, 1, 5, 5, 5}, {3, 4, 5, 3, 3}, {4, 7, 5, 4, 4}, {2, 12, 4, 4, 2}}},
      {"a close sample within a quarter window changes nothing", {{5, 1, 5, 5, 5}, {3, 2, 5, 5, 5}}},
      {"a larger sample resets all three", {{5, 1, 5, 5, 5}, {3, 4, 5, 3, 3}, {9, 5, 9, 9, 9}}},
      {"third entry refreshed after half a window", {{5, 1, 5, 5, 5}, {4, 4, 5, 4, 4}, {3, 10, 5, 4, 3}}},
      {"everything older than the window: reset to the new sample", {{5, 1, 5, 5, 5}, {1, 30, 1, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One filter serves all steps of a case, so each row depends on the rows before it.
    BwFilter f(10);
    for (const auto& s : c.steps) {
      f.Update(s.sample, s.round);
      EXPECT_EQ(f.GetBest(), s.best) << "round " << s.round;
      EXPECT_EQ(f.GetSecondBest(), s.second) << "round " << s.round;
      EXPECT_EQ(f.GetThirdBest(), s.third) << "round " << s.round;
    }
  }
}

TEST(WindowedFilter, AckHeightFilterComparesExtraBytesOnly) {
  WindowedFilter<ExtraAckedEvent, CompareExtraAcked> f(10);
  f.Update({100, 5000, 1, 0}, 1);
  f.Update({100, 9000, 2, 0}, 2);  // equal extra: compares as not smaller, resets
  EXPECT_EQ(f.GetBest().bytesAcked, 9000);
  // A smaller extra value inside the window leaves the best alone, even though its other fields
  // differ.
  f.Update({50, 1, 1, 0}, 3);
  EXPECT_EQ(f.GetBest().extraAcked, 100);
}

TEST(RingBuffer, GrowsInOrderWhenFull) {
  RingBuffer<int> r(2);
  r.PushBack(1);
  r.PushBack(2);
  r.PopFront();
  r.PushBack(3);  // wraps
  r.PushBack(4);  // full: grows, keeps order
  ASSERT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Capacity(), 4u);
  EXPECT_EQ(r.At(0), 2);
  EXPECT_EQ(r.At(1), 3);
  EXPECT_EQ(r.Back(), 4);
  // A ring created with no room must still grow on its first push.
  RingBuffer<int> none(0);
  none.PushBack(7);
  EXPECT_EQ(none.Len(), 1u);
  EXPECT_EQ(none.Back(), 7);
}

TEST(PacketNumberIndexedQueue, EmplaceWithGapsAndRemoveUpTo) {
  PacketNumberIndexedQueue<int> q;
  EXPECT_FALSE(q.Emplace(-1, 0));
  ASSERT_TRUE(q.Emplace(1, 10));
  ASSERT_TRUE(q.Emplace(2, 20));
  // Skipping 3 and 4 still uses a slot for each, hence five slots but three present entries.
  ASSERT_TRUE(q.Emplace(5, 50));
  EXPECT_EQ(q.Slots(), 5u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 3);
  EXPECT_FALSE(q.Emplace(5, 0));
  // Numbers must strictly increase, so a gap cannot be filled in later.
  EXPECT_FALSE(q.Emplace(3, 0));
  EXPECT_EQ(q.GetEntry(3), nullptr);
  EXPECT_EQ(q.GetEntry(0), nullptr);
  EXPECT_EQ(q.GetEntry(6), nullptr);
  ASSERT_NE(q.GetEntry(5), nullptr);
  EXPECT_EQ(*q.GetEntry(5), 50);

  // The bound is exclusive, yet the first packet becomes 5, because the empty slot for 4 is
  // trimmed as well.
  q.RemoveUpTo(4);
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.Slots(), 1u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1);
  q.RemoveUpTo(6);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.Slots(), 0u);
  ASSERT_TRUE(q.Emplace(100, 1));  // starts afresh after emptying
  EXPECT_EQ(q.FirstPacket(), 100);
}

TEST(PacketNumberIndexedQueue, SteadyStateDoesNotGrow) {
  PacketNumberIndexedQueue<int> q;
  for (int64_t n = 0; n < 100000; ++n) {
    ASSERT_TRUE(q.Emplace(n, int(n)));
    q.RemoveUpTo(n - 50);
  }
  // The last call removes everything below 99949, leaving 99949 to 99999, which is 51 entries.
  EXPECT_EQ(q.NumberOfPresentEntries(), 51);
  EXPECT_EQ(*q.GetEntry(99999), 99999);
}

// A download: the receiver's packets are nearly all ACK-only and untracked,
// so tracked numbers lie far apart while an old record is still held. The
// gaps must cost nothing, and lookups must still find every record.
TEST(PacketNumberIndexedQueue, WideGapsCostNoStorage) {
  PacketNumberIndexedQueue<int> q;
  int64_t n = 0;
  for (int i = 0; i < 200; ++i, n += 100000) ASSERT_TRUE(q.Emplace(n, i));
  EXPECT_EQ(q.Slots(), size_t(n - 100000 + 1));
  EXPECT_LE(q.Capacity(), 256u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(q.GetEntry(int64_t(i) * 100000), nullptr) << i;
    EXPECT_EQ(*q.GetEntry(int64_t(i) * 100000), i);
    EXPECT_EQ(q.GetEntry(int64_t(i) * 100000 + 1), nullptr);
  }
  q.RemoveUpTo(150000);  // the first two go; the next record leads
  EXPECT_EQ(q.FirstPacket(), 200000);
  EXPECT_EQ(q.NumberOfPresentEntries(), 198);
  EXPECT_EQ(q.GetEntry(100000), nullptr);
}

}  // namespace
}  // namespace q7::quic

// The path-MTU search on its own: probes against paths of known capacity,
// the raise timer, black holes and a shrinking local limit.
#include "quic/path_mtu.h"

#include <gtest/gtest.h>

namespace q7::quic {
namespace {

const Time t0 = Time(std::chrono::seconds(100));

// Runs the search against a path that carries packets up to capacity bytes;
// returns the probes sent.
int search(PathMTU& m, size_t capacity, Time now = t0) {
  int probes = 0;
  uint64_t pn = 1000;
  while (auto size = m.probeDue(now)) {
    m.onProbeSent(++pn, *size);
    if (++probes > 50) break;
    if (*size <= capacity)
      m.onProbeAcked(pn, now);
    else
      m.onProbeLost(pn, now);
  }
  return probes;
}

TEST(PathMTU, SearchEndsAtWhatThePathCarries) {
  struct Case {
    size_t limit, capacity;
    size_t lowest, highest;  // where current() must end
    int maxProbes;
  } cases[] = {
      {1472, 1500, 1472, 1472, 1},  // the whole limit at once
      {1472, 1472, 1472, 1472, 1},
      {1472, 1400, 1400 - PathMTU::kGranularity + 1, 1400, 3 * 6 + 6},
      {1472, 1300, 1300 - PathMTU::kGranularity + 1, 1300, 3 * 6 + 6},
      {1472, 1250, 1280, 1280, 3 * 6 + 6},  // nothing above the initial size: it stays
      {1280, 1500, 1280, 1280, 0},          // the peer or the interface allows no more
      {1250, 1500, 1250, 1250, 0},          // a limit below the initial size lowers it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " capacity " << c.capacity);
    PathMTU m(1280);
    m.start(c.limit, t0);
    int probes = search(m, c.capacity);
    EXPECT_LE(probes, c.maxProbes);
    EXPECT_GE(m.current(), c.lowest);
    EXPECT_LE(m.current(), c.highest);
    EXPECT_FALSE(m.searching());
    EXPECT_FALSE(m.probeDue(t0));
  }
}

TEST(PathMTU, NothingIsProbedBeforeTheStartOrWhileAProbeIsOut) {
  PathMTU m(1280);
  EXPECT_FALSE(m.probeDue(t0));
  m.start(1472, t0);
  ASSERT_EQ(m.probeDue(t0), 1472u);
  m.onProbeSent(7, 1472);
  EXPECT_FALSE(m.probeDue(t0));
  EXPECT_FALSE(m.nextEvent());
  // A loss of some other packet number is not the probe's.
  m.onProbeLost(8, t0);
  EXPECT_FALSE(m.probeDue(t0));
  m.onProbeLost(7, t0);
  EXPECT_EQ(m.probeDue(t0), 1472u);  // the same size again, up to three times
  EXPECT_EQ(m.current(), 1280u);
}

TEST(PathMTU, RaiseTimerSearchesTheWholeRangeAgain) {
  PathMTU m(1280);
  m.start(1472, t0);
  search(m, 1350);
  size_t found = m.current();
  ASSERT_LT(found, 1472u);
  auto at = m.nextEvent();
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, t0 + PathMTU::kRaiseInterval);
  EXPECT_FALSE(m.probeDue(*at - std::chrono::seconds(1)));
  // The path grew meanwhile.
  EXPECT_EQ(m.probeDue(*at), 1472u);
  search(m, 1500, *at);
  EXPECT_EQ(m.current(), 1472u);
  EXPECT_FALSE(m.nextEvent());
}

TEST(PathMTU, BlackHoleFallsBackToTheBaseAndSearchesBelowTheFailedSize) {
  PathMTU m(1280);
  m.start(1472, t0);
  search(m, 1500);
  ASSERT_EQ(m.current(), 1472u);
  uint64_t pn = 2000;
  // A full-size packet got through: the losses of packets sent before it do not count.
  m.onPacketAcked(pn + 11, 1472);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.onPacketLost(++pn, 1400, t0));
  ++pn;
  // Congestion losses between acknowledged full-size packets do not count either.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.onPacketLost(++pn, 1472, t0));
  m.onPacketAcked(++pn, 1472);
  // Losses of small packets never count.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.onPacketLost(++pn, 1200, t0));
  for (unsigned i = 1; i < PathMTU::kBlackHoleLosses; ++i) EXPECT_FALSE(m.onPacketLost(++pn, 1472, t0));
  EXPECT_TRUE(m.onPacketLost(++pn, 1472, t0));
  EXPECT_EQ(m.current(), PathMTU::kBase);
  // Packets of the old size still in flight do not count again.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.onPacketLost(++pn, 1472, t0));
  // The new search stays below the size that failed.
  ASSERT_TRUE(m.searching());
  EXPECT_LT(*m.probeDue(t0), 1472u);
  search(m, 1300);
  EXPECT_GT(m.current(), 1300u - PathMTU::kGranularity);
  EXPECT_LE(m.current(), 1300u);
}

TEST(PathMTU, LowerLimitShrinksAtOnceAndBoundsTheSearch) {
  PathMTU m(1280);
  m.start(1472, t0);
  search(m, 1500);
  EXPECT_TRUE(m.lowerLimit(1350, t0));
  EXPECT_EQ(m.current(), 1350u);
  EXPECT_FALSE(m.lowerLimit(1400, t0));  // never up
  EXPECT_EQ(m.current(), 1350u);
  EXPECT_TRUE(m.lowerLimit(900, t0));  // never below the base
  EXPECT_EQ(m.current(), PathMTU::kBase);
  // A limit learnt before the start caps the search.
  PathMTU n(1280);
  n.lowerLimit(1400, t0);
  n.start(1472, t0);
  EXPECT_EQ(n.probeDue(t0), 1400u);
}

}  // namespace
}  // namespace q7::quic

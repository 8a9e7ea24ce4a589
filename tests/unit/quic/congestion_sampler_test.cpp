// Delivery-rate samples, send states and the ack-height tracker.
#include <gtest/gtest.h>

#include <vector>

#include "quic/congestion/bandwidth_sampler.h"

namespace q7::quic {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * 1000 * kMs;

struct Trace {
  BandwidthSampler s{10};
  int64_t inFlight = 0;
  void send(int64_t t, int64_t pn, int64_t size = 1250) {
    s.OnPacketSent(t, pn, size, inFlight, true);
    inFlight += size;
  }
  AckEventSample ack(int64_t t, std::vector<int64_t> pns, std::vector<int64_t> lostPns = {},
                     uint64_t best = 0, int64_t size = 1250) {
    std::vector<AckedPacketInfo> a;
    std::vector<LostPacketInfo> l;
    for (auto n : lostPns) l.push_back({n, ByteCount(size)});
    for (auto n : pns) a.push_back({n, ByteCount(size), Time{}});
    inFlight -= int64_t(a.size() + l.size()) * size;
    return s.OnCongestionEvent(t, a, l, best, kInfiniteBandwidth, 1);
  }
};

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(BandwidthSampler, SampleIsSmallerOfAckRateAndSendRate) {
  struct Case {
    const char* name;
    int64_t spacing;  // between the 50 packets sent after the first ack
    uint64_t want;
  } cases[] = {
      {"burst: 62500 bytes acked 50 ms after a0", 0, 10000000},
      {"spread over 74.5 ms: the send rate is lower", kMs / 2, 6845632},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace tr;
    tr.send(kT0, 0);
    tr.send(kT0, 1);  // stays in flight, so later sends do not restart from an empty pipe
    auto first = tr.ack(kT0 + 50 * kMs, {0});
    EXPECT_EQ(first.sampleMaxBandwidth, 200000u);  // 1250 bytes over 50 ms
    for (int64_t k = 2; k <= 51; ++k) tr.send(kT0 + 50 * kMs + (k - 2) * c.spacing, k);
    auto ev = tr.ack(kT0 + 100 * kMs, range(2, 51));
    EXPECT_EQ(ev.sampleMaxBandwidth, c.want);
    EXPECT_EQ(ev.sampleRtt, 100 * kMs - 50 * kMs - 49 * c.spacing);
    EXPECT_TRUE(ev.lastPacketSendState.isValid);
    EXPECT_EQ(ev.lastPacketSendState.totalBytesSent, 52 * 1250);
  }
}

TEST(BandwidthSampler, UntrackedAckGivesNoSample) {
  Trace tr;
  tr.send(kT0, 0);
  tr.s.OnPacketSent(kT0 + kMs, 1, 1250, 1250, false);  // not retransmittable: not tracked
  auto ev = tr.ack(kT0 + 50 * kMs, {1, 7});
  EXPECT_EQ(ev.sampleMaxBandwidth, 0u);
  EXPECT_EQ(ev.sampleRtt, kNoRtt);
  EXPECT_FALSE(ev.lastPacketSendState.isValid);
  EXPECT_EQ(tr.s.TotalBytesAcked(), 0);
  EXPECT_EQ(tr.s.TotalBytesSent(), 1250);
  EXPECT_EQ(tr.s.LastAckedPacket(), 7);
}

TEST(BandwidthSampler, LostPacketsAndTheLastSendState) {
  Trace tr;
  for (int64_t k = 0; k < 6; ++k) tr.send(kT0 + k * kMs, k);
  // Only losses: no bandwidth, no RTT, the last lost packet's state.
  auto onlyLost = tr.ack(kT0 + 50 * kMs, {}, {0, 1});
  EXPECT_EQ(onlyLost.sampleMaxBandwidth, 0u);
  EXPECT_EQ(onlyLost.sampleRtt, kNoRtt);
  EXPECT_TRUE(onlyLost.lastPacketSendState.isValid);
  EXPECT_EQ(onlyLost.lastPacketSendState.totalBytesSent, 2 * 1250);
  EXPECT_EQ(tr.s.TotalBytesLost(), 2500);
  // Acknowledged 2, lost 4 (later): the lost one's state wins.
  auto mixed = tr.ack(kT0 + 52 * kMs, {2}, {4});
  EXPECT_EQ(mixed.lastPacketSendState.totalBytesSent, 5 * 1250);
  // Acknowledged 5, lost 3 (earlier): the acknowledged one's state.
  auto mixed2 = tr.ack(kT0 + 55 * kMs, {5}, {3});
  EXPECT_EQ(mixed2.lastPacketSendState.totalBytesSent, 6 * 1250);
  // A record is kept after its loss until removed.
  EXPECT_TRUE(tr.s.OnPacketLost(3, 0).isValid);
  tr.s.RemoveObsoletePackets(6);
  EXPECT_FALSE(tr.s.OnPacketLost(3, 0).isValid);
}

TEST(BandwidthSampler, AppLimitedPhaseMarksSamplesUntilALaterPacketIsAcked) {
  Trace tr;
  for (int64_t k = 0; k < 10; ++k) tr.send(kT0 + k * kMs, k);
  tr.s.OnAppLimited();
  EXPECT_EQ(tr.s.EndOfAppLimitedPhase(), 9);
  for (int64_t k = 10; k < 20; ++k) tr.send(kT0 + 40 * kMs + k * kMs, k);
  auto early = tr.ack(kT0 + 50 * kMs, range(0, 9));
  EXPECT_FALSE(early.sampleIsAppLimited);
  EXPECT_TRUE(tr.s.IsAppLimited());  // nothing sent after the marker acked yet
  auto late = tr.ack(kT0 + 100 * kMs, range(10, 19));
  EXPECT_FALSE(tr.s.IsAppLimited());
  EXPECT_TRUE(late.sampleIsAppLimited);
  EXPECT_TRUE(late.lastPacketSendState.isAppLimited);
  EXPECT_GT(late.sampleMaxBandwidth, 0u);
}

// Packets leave steadily at 10 Mbit/s; their acknowledgements come back in
// bursts of 20 every 20 ms. The bandwidth samples stay at the send rate and
// the burst surplus shows up as extra acked bytes.
TEST(BandwidthSampler, AckAggregationIsCappedBySendRateAndMeasuredAsExtraAcked) {
  Trace tr;
  uint64_t best = 10000000;
  uint64_t maxSample = 0;
  int64_t maxExtra = 0;
  int64_t nextAck = 0;
  for (int64_t k = 0; k < 2000; ++k) {
    int64_t t = kT0 + k * kMs;
    // Acks due by now: packets sent 40 ms before the start of this 20 ms slot.
    while (nextAck < k && (kT0 + nextAck * kMs + 40 * kMs) / (20 * kMs) * (20 * kMs) + 20 * kMs <= t) {
      int64_t slot = (kT0 + nextAck * kMs + 40 * kMs) / (20 * kMs) * (20 * kMs) + 20 * kMs;
      int64_t idx = (kT0 + nextAck * kMs + 40 * kMs - (slot - 20 * kMs)) / kMs;
      auto ev = tr.ack(slot + idx * kMs / 10, {nextAck}, {}, best);
      maxSample = std::max(maxSample, ev.sampleMaxBandwidth);
      maxExtra = std::max(maxExtra, ev.extraAcked);
      ++nextAck;
    }
    tr.send(t, k);
  }
  EXPECT_EQ(maxSample, 10000000u);
  EXPECT_GT(tr.s.MaxAckHeight(), 15000);
  EXPECT_LE(tr.s.MaxAckHeight(), 25000);
  EXPECT_EQ(maxExtra, tr.s.MaxAckHeight());
}

TEST(MaxAckHeightTracker, EpochsAndReduceOnBandwidthIncrease) {
  MaxAckHeightTracker t(10);
  const int64_t ms = kMs;
  EXPECT_EQ(t.Update(8000000, false, 1, 10, 1, kT0, 1000), 0);  // first epoch
  // 10 ms at 1 MB/s explains 10000 bytes; 1000 in the epoch is fewer: new epoch.
  EXPECT_EQ(t.Update(8000000, false, 1, 10, 2, kT0 + 10 * ms, 5000), 0);
  EXPECT_EQ(t.NumAckAggregationEpochs(), 2u);
  // 1 ms later 6000 more: epoch 11000, expected 1000.
  EXPECT_EQ(t.Update(8000000, false, 1, 10, 3, kT0 + 11 * ms, 6000), 10000);
  EXPECT_EQ(t.Get(), 10000);
  // Reset: zero extra bytes.
  t.Reset(2);
  EXPECT_EQ(t.Get(), 0);

  MaxAckHeightTracker r(10);
  r.SetReduceExtraAckedOnBandwidthIncrease(true);
  r.Update(8000000, false, 1, 0, 0, kT0, 5000);
  r.Update(8000000, false, 1, 0, 0, kT0 + 4 * ms, 5000);  // epoch 10000 over 4 ms, extra 6000
  EXPECT_EQ(r.Get(), 6000);
  // Twice the bandwidth explains 8000 of the 10000 bytes: 2000 remain.
  EXPECT_EQ(r.Update(16000000, true, 2, 0, 0, kT0 + 40 * ms, 100), 0);
  EXPECT_EQ(r.Get(), 2000);
}

}  // namespace
}  // namespace q7::quic

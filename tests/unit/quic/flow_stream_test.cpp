// Flow control windows and the stream send/receive buffers.
#include <gtest/gtest.h>

#include "quic/congestion/newreno.h"
#include "quic/datagram.h"
#include "quic/rtt_stats.h"
#include "quic/stream.h"

namespace q7::quic {
namespace {
using namespace std::chrono_literals;
const Time T0 = Time(std::chrono::seconds(50));

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(QuicFlowControl, ReceiveWindowRefusesDataBeyondTheLimitAndGrowsWhenBusy) {
  ReceiveWindow w(1000, 4000);
  EXPECT_TRUE(w.onReceived(1000));
  EXPECT_FALSE(w.onReceived(1001));
  EXPECT_FALSE(w.updateDue());
  w.onConsumed(400);
  EXPECT_FALSE(w.updateDue());
  w.onConsumed(100);  // half the window used
  EXPECT_TRUE(w.updateDue());
  EXPECT_EQ(w.update(T0, 100ms), 1500u);
  // The next update comes within two RTTs: the window doubles, up to the maximum.
  w.onConsumed(500);
  EXPECT_EQ(w.update(T0 + 150ms, 100ms), 1000u + 2000u);
  w.onConsumed(2000);
  EXPECT_EQ(w.update(T0 + 200ms, 100ms), 3000u + 4000u);
  w.onConsumed(1000);
  EXPECT_EQ(w.update(T0 + 250ms, 100ms), 4000u + 4000u);
  // A slow reader keeps the window.
  w.onConsumed(2000);
  EXPECT_EQ(w.update(T0 + 10s, 100ms), 6000u + 4000u);
}

TEST(QuicFlowControl, SendCreditNeverGoesBackwards) {
  SendCredit c(100);
  c.consume(60);
  EXPECT_EQ(c.available(), 40u);
  c.raise(80);  // a smaller MAX_DATA is ignored
  EXPECT_EQ(c.available(), 40u);
  c.raise(200);
  EXPECT_EQ(c.available(), 140u);
}

TEST(QuicStream, SendBufferResendsLostRangesAndReleasesAckedData) {
  SendBuffer b;
  EXPECT_EQ(b.write(bytes("hello world"), 1 << 20), 11u);
  b.finish();
  auto c1 = b.next(5, 100);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->offset, 0u);
  EXPECT_EQ(c1->length, 5u);
  EXPECT_FALSE(c1->fin);
  b.onSent(*c1);
  auto c2 = b.next(100, 3);  // flow control allows 3 new bytes
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->length, 3u);
  b.onSent(*c2);
  auto c3 = b.next(100, 100);
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->offset, 8u);
  EXPECT_TRUE(c3->fin);
  b.onSent(*c3);
  EXPECT_FALSE(b.next(100, 100));

  b.onLost(0, 5, false);
  auto again = b.next(100, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 0u);
  EXPECT_EQ(again->length, 5u);
  EXPECT_FALSE(again->isNew);
  char out[5];
  b.copy(again->offset, again->length, reinterpret_cast<uint8_t*>(out));
  EXPECT_EQ(std::string(out, 5), "hello");
  b.onSent(*again);
  b.onAcked(5, 3, false);
  b.onAcked(8, 3, true);
  EXPECT_FALSE(b.allAcked());
  b.onLost(5, 3, false);  // already acknowledged: nothing to resend
  EXPECT_FALSE(b.next(100, 100));
  b.onAcked(0, 5, false);
  EXPECT_TRUE(b.allAcked());
}

TEST(QuicStream, RecvBufferReassemblesAndChecksTheFinalSize) {
  RecvBuffer r;
  EXPECT_TRUE(r.insert(6, bytes("world"), true));
  EXPECT_EQ(r.readable(), 0u);
  EXPECT_TRUE(r.insert(0, bytes("hel"), false));
  EXPECT_TRUE(r.insert(2, bytes("llo "), false));  // overlaps what is there
  std::array<uint8_t, 32> out;
  size_t n = r.read(out);
  EXPECT_EQ(std::string(out.begin(), out.begin() + long(n)), "hello world");
  EXPECT_TRUE(r.finished());
  EXPECT_FALSE(r.insert(8, bytes("rld!"), false));  // beyond the final size
  EXPECT_FALSE(r.insert(0, bytes("hello"), true));  // a different final size
}

TEST(QuicDatagram, LargestPayloadAccountsForHeaderTagAndFrame) {
  struct Case {
    size_t packet, dcid;
    uint64_t peerMax;
    size_t want;
  } cases[] = {
      {1280, 8, 1400, 1280 - (1 + 8 + 4) - 16 - 3},  // the packet is the limit
      {1280, 20, 1400, 1280 - (1 + 20 + 4) - 16 - 3},
      {1280, 8, 500, 500 - 1 - 2},                   // the peer's frame limit
      {1280, 8, 65535, 1280 - 13 - 16 - 3},
      {1280, 8, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(maxDatagramPayloadFor(c.packet, c.dcid, c.peerMax), c.want) << c.packet;
}

TEST(QuicDatagram, QueueIsBoundedAndReusesBuffers) {
  DatagramQueue q(2);
  EXPECT_TRUE(q.push(bytes("a")));
  EXPECT_TRUE(q.push(bytes("bb")));
  EXPECT_FALSE(q.push(bytes("c")));
  EXPECT_EQ(q.front().size(), 1u);
  q.pop();
  EXPECT_TRUE(q.push(bytes("ddd")));
  EXPECT_EQ(q.front().size(), 2u);
}

struct FixedRTT final : RTTStatsProvider {
  Duration srtt = 100ms;
  Duration MinRTT() const override { return srtt; }
  Duration SmoothedRTT() const override { return srtt; }
  Duration LatestRTT() const override { return srtt; }
};

TEST(QuicNewReno, SlowStartThenHalvingOncePerRecoveryThenAvoidance) {
  NewReno cc(1200);
  FixedRTT rtt;
  cc.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(cc.GetCongestionWindow(), 12000u);  // min(10 x 1200, max(14720, 2400))
  EXPECT_TRUE(cc.InSlowStart());
  for (int pn = 0; pn < 10; ++pn) cc.OnPacketSent(T0, 0, pn, 1200, true);
  AckedPacketInfo a[] = {{0, 1200, T0}, {1, 1200, T0}};
  cc.OnCongestionEventEx(12000, T0 + 100ms, a, {});
  EXPECT_EQ(cc.GetCongestionWindow(), 14400u);  // slow start: +1 per acked byte

  LostPacketInfo l1[] = {{2, 1200}};
  cc.OnCongestionEventEx(9600, T0 + 110ms, {}, l1);
  EXPECT_EQ(cc.GetCongestionWindow(), 7200u);
  EXPECT_FALSE(cc.InSlowStart());
  EXPECT_TRUE(cc.InRecovery());
  // Another loss of a packet sent before the recovery began: no second halving.
  LostPacketInfo l2[] = {{5, 1200}};
  cc.OnCongestionEventEx(8400, T0 + 120ms, {}, l2);
  EXPECT_EQ(cc.GetCongestionWindow(), 7200u);
  // ACKs of packets sent before the recovery do not grow the window.
  AckedPacketInfo old[] = {{9, 1200, T0}};
  cc.OnCongestionEventEx(7200, T0 + 130ms, old, {});
  EXPECT_EQ(cc.GetCongestionWindow(), 7200u);
  // Congestion avoidance: one datagram per window acknowledged.
  for (int pn = 10; pn < 16; ++pn) cc.OnPacketSent(T0 + 140ms, 0, pn, 1200, true);
  AckedPacketInfo fresh[] = {{10, 1200, T0}, {11, 1200, T0}, {12, 1200, T0},
                             {13, 1200, T0}, {14, 1200, T0}, {15, 1200, T0}};
  cc.OnCongestionEventEx(7200, T0 + 240ms, fresh, {});
  EXPECT_EQ(cc.GetCongestionWindow(), 8400u);
  EXPECT_FALSE(cc.InRecovery());
  // A loss after the recovery: halves again, never below two datagrams.
  LostPacketInfo l3[] = {{15, 1200}};
  cc.OnCongestionEventEx(1200, T0 + 250ms, {}, l3);
  EXPECT_EQ(cc.GetCongestionWindow(), 4200u);
  cc.OnPersistentCongestion();
  EXPECT_EQ(cc.GetCongestionWindow(), 2400u);
  EXPECT_TRUE(cc.CanSend(2399));
  EXPECT_FALSE(cc.CanSend(2400));
}

TEST(QuicNewReno, PacesAtFiveQuartersOfTheWindowPerRTTAfterABurst) {
  NewReno cc(1200);
  FixedRTT rtt;
  cc.SetRTTStatsProvider(&rtt);
  // 12000 bytes per 100 ms x 1.25 = 150 bytes per ms. A burst of 10 packets goes at once.
  for (int pn = 0; pn < 10; ++pn) {
    ASSERT_TRUE(cc.HasPacingBudget(T0)) << pn;
    cc.OnPacketSent(T0, 0, pn, 1200, true);
  }
  EXPECT_FALSE(cc.HasPacingBudget(T0));
  Time next = cc.TimeUntilSend(0);
  EXPECT_GT(next, T0 + 7ms);  // 1200 / 150 = 8 ms
  EXPECT_LE(next, T0 + 8ms + 1us);
  EXPECT_FALSE(cc.HasPacingBudget(next - 1ms));
  EXPECT_TRUE(cc.HasPacingBudget(next));
  // ACK-only packets are not paced.
  cc.OnPacketSent(next, 0, 10, 50, false);
  EXPECT_TRUE(cc.HasPacingBudget(next));
}

TEST(QuicNewReno, FrequentPollsStillAddUpToAFullPacket) {
  NewReno cc(1200);
  FixedRTT rtt;
  cc.SetRTTStatsProvider(&rtt);
  for (int pn = 0; pn < 10; ++pn) cc.OnPacketSent(T0, 0, pn, 1200, true);
  // Asked every microsecond, each refill is 0.15 bytes: none may be lost,
  // so the packet may go after the same 8 ms as without the polls.
  Time t = T0;
  while (!cc.HasPacingBudget(t) && t < T0 + 20ms) t += 1us;
  EXPECT_GE(t, T0 + 7ms);
  EXPECT_LE(t, T0 + 8ms + 1us);
}

TEST(QuicNewReno, LargerDatagramsRaiseTheInitialWindow) {
  NewReno cc(1200);
  cc.SetMaxDatagramSize(1400);
  EXPECT_EQ(cc.GetCongestionWindow(), 14000u);
  cc.SetMaxDatagramSize(1300);  // never shrinks
  EXPECT_EQ(cc.GetCongestionWindow(), 14000u);
}

}  // namespace
}  // namespace q7::quic

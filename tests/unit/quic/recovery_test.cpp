// ACK tracking, RTT estimation and loss detection in virtual time.
#include <gtest/gtest.h>

#include "quic/ack_tracker.h"
#include "quic/loss_recovery.h"

namespace q7::quic {
namespace {
using namespace std::chrono_literals;

// Every time in these tests is an offset from this fixed point, so nothing waits on a real clock.
const Time T0 = Time(std::chrono::seconds(50));

// Packets are fed in arrival order, and ranges come out newest first as inclusive pairs. In the
// fifth row, 2 closes the hole between 0-1 and 3, and 4 then joins 0-3 to 5-6, leaving 0-6.
TEST(QuicAckTracker, KeepsDescendingMergedRanges) {
  struct Case {
    std::vector<uint64_t> received;
    std::vector<AckRange> want;
  } cases[] = {
      {{0, 1, 2}, {{0, 2}}},
      {{0, 2, 4}, {{4, 4}, {2, 2}, {0, 0}}},
      {{5, 3, 4}, {{3, 5}}},
      {{0, 1, 5, 6, 3}, {{5, 6}, {3, 3}, {0, 1}}},
      {{0, 1, 5, 6, 3, 2, 4}, {{0, 6}}},
      {{10, 0, 10, 0}, {{10, 10}, {0, 0}}},  // duplicates change nothing
  };
  for (const auto& c : cases) {
    AckTracker t(false);
    for (uint64_t pn : c.received) t.onPacketReceived(pn, true, T0);
    EXPECT_EQ(t.ranges(), c.want);
  }
}

TEST(QuicAckTracker, RangesThePeerHasSeenInAnAckAreDropped) {
  AckTracker t(false);
  for (uint64_t pn : {1, 2, 3, 5, 6, 7, 10, 11, 12}) t.onPacketReceived(pn, true, T0);
  // Our ACK that reported up to 7 was acknowledged; the peer knows 1-3 and 5-7.
  t.onAckAcknowledged(7);
  EXPECT_EQ(t.ranges(), (std::vector<AckRange>{{10, 12}}));
  EXPECT_TRUE(t.isDuplicate(6));
  EXPECT_TRUE(t.isDuplicate(4));   // below the forgotten ranges
  // The cutoff stays at 7, the number the peer confirmed, and does not move up to the remaining
  // range at 10. Packets 8 and 9 can still arrive late and must be accepted.
  EXPECT_FALSE(t.isDuplicate(8));  // never arrived, above them
  EXPECT_TRUE(t.onPacketReceived(8, true, T0));
  EXPECT_EQ(t.ranges(), (std::vector<AckRange>{{10, 12}, {8, 8}}));
  // The newest range always stays: packet numbers are decoded against it.
  t.onAckAcknowledged(12);
  // Everything up to 12 is now confirmed, so 8 goes, but 10-12 is kept whole.
  EXPECT_EQ(t.ranges(), (std::vector<AckRange>{{10, 12}}));
  EXPECT_EQ(t.largest(), 12);
}

TEST(QuicAckTracker, AckTimingFollowsThePacketsThatAskForIt) {
  AckTracker app(false, 25ms);
  EXPECT_FALSE(app.ackDeadline());
  app.onPacketReceived(0, false, T0);  // ACK-only packets ask for nothing
  EXPECT_FALSE(app.ackDeadline());
  app.onPacketReceived(1, true, T0);
  EXPECT_EQ(app.ackDeadline(), T0 + 25ms);
  app.onPacketReceived(2, true, T0 + 1ms);
  // T0 is already past when the second packet arrives at T0 + 1ms, so the ACK is due without
  // further delay.
  EXPECT_EQ(app.ackDeadline(), T0);  // every second one at once
  // The delay counts from the arrival of the largest packet, T0 + 1ms, to T0 + 9ms: 8000
  // microseconds, shifted right by the exponent 3 to give 1000.
  EXPECT_EQ(app.encodedAckDelay(T0 + 9ms, 3), 8000u >> 3);
  app.onAckSent();
  EXPECT_FALSE(app.ackDeadline());

  AckTracker initial(true);
  initial.onPacketReceived(0, true, T0);
  EXPECT_EQ(initial.ackDeadline(), T0);
}

TEST(QuicAckTracker, OutOfOrderAckElicitingPacketIsAcknowledgedAtOnce) {
  struct Case {
    const char* name;
    std::vector<uint64_t> before;  // received and acknowledged earlier
    uint64_t pn;
    bool eliciting;
    std::optional<Time> deadline;
  } cases[] = {
      {"next in order", {0, 1}, 2, true, T0 + 25ms},
      {"after a gap", {0, 1}, 4, true, T0},
      {"late, below the largest", {0, 1, 3}, 2, true, T0},
      {"ACK-only after a gap", {0, 1}, 4, false, std::nullopt},
      {"the first packet", {}, 7, true, T0 + 25ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckTracker t(false, 25ms);
    for (uint64_t pn : c.before) t.onPacketReceived(pn, true, T0 - 1s);
    // Clears whatever the earlier packets asked for, so the deadline checked below comes from the
    // packet under test. Their arrival a second earlier would make a leftover deadline stand out.
    t.onAckSent();
    t.onPacketReceived(c.pn, c.eliciting, T0);
    EXPECT_EQ(t.ackDeadline(), c.deadline);
    t.onAckSent();
    EXPECT_FALSE(t.ackDeadline());  // the ACK that went out covered it
  }
}

TEST(QuicRTT, FollowsRFC9002Estimation) {
  RTTStats r;
  EXPECT_EQ(r.MinRTT(), 0ns);
  EXPECT_EQ(r.SmoothedRTT(), kInitialRTT);
  r.update(100ms, 0ms);
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
  // The first sample sets the smoothed value directly and the variation to half of it.
  EXPECT_EQ(r.rttVar(), 50ms);
  EXPECT_EQ(r.MinRTT(), 100ms);
  r.update(120ms, 10ms);  // the ack delay is taken off: sample 110
  // One eighth of the new sample is mixed in: (7 x 100 + 110) / 8 = 101.25 ms.
  EXPECT_EQ(r.SmoothedRTT(), (7 * Duration(100ms) + Duration(110ms)) / 8);
  r.update(80ms, 30ms);  // subtracting would go below the minimum: not subtracted
  EXPECT_EQ(r.MinRTT(), 80ms);
  EXPECT_EQ(r.LatestRTT(), 80ms);
}

// The packet is ack-eliciting and in flight, so it counts towards bytesInFlight and can arm the
// loss and probe timers.
SentPacket pkt(uint64_t pn, Time t, uint32_t bytes = 1000) {
  SentPacket p;
  p.pn = pn;
  p.sentTime = t;
  p.bytes = bytes;
  p.ackEliciting = true;
  p.inFlight = true;
  return p;
}

// Recovery with the handshake already confirmed, as on an established connection. rtt is declared
// before lr because lr is constructed with it, and ACKs handled by lr update it.
struct RecoveryFixture : ::testing::Test {
  RTTStats rtt;
  LossRecovery lr{rtt};
  std::vector<SentPacket> acked, lost;
  void SetUp() override {
    lr.setHasHandshakeKeys();
    lr.setHandshakeConfirmed();
  }
  // The ack delay is zero, so the RTT sample is simply now minus the send time of the newly
  // acknowledged largest packet.
  void ack(std::vector<AckRange> ranges, Time now) {
    ASSERT_TRUE(lr.onAckReceived(PNSpace::Application, ranges, 0ms, now, acked, lost));
  }
};

TEST_F(RecoveryFixture, PacketThresholdDeclaresLossThreeBelowTheLargest) {
  for (uint64_t pn = 0; pn < 5; ++pn) lr.onPacketSent(PNSpace::Application, pkt(pn, T0));
  EXPECT_EQ(lr.bytesInFlight(), 5000u);
  ack({{3, 3}}, T0 + 100ms);
  ASSERT_EQ(lost.size(), 1u);  // packet 0 (3 >= 0 + 3); 1 and 2 wait for the time threshold
  EXPECT_EQ(lost[0].pn, 0u);
  EXPECT_EQ(acked.size(), 1u);
  // 5000 sent, less 1000 acknowledged and 1000 lost.
  EXPECT_EQ(lr.bytesInFlight(), 3000u);
  EXPECT_EQ(rtt.LatestRTT(), 100ms);
  ack({{4, 4}, {3, 3}}, T0 + 101ms);
  // Still one entry: the second ACK's result replaces that of the first. Packet 1 is lost since 4
  // >= 1 + 3, while packet 2 misses the threshold by one.
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].pn, 1u);
}

TEST_F(RecoveryFixture, TimeThresholdDeclaresLossAfterNineEighthsOfTheRTT) {
  lr.onPacketSent(PNSpace::Application, pkt(0, T0));
  lr.onPacketSent(PNSpace::Application, pkt(1, T0 + 10ms));
  ack({{1, 1}}, T0 + 110ms);  // RTT 100 ms
  EXPECT_TRUE(lost.empty());
  // Packet 0 is lost 9/8 x 100 ms after it was sent.
  auto deadline = lr.timerDeadline(T0 + 110ms);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, T0 + 112500us);
  PNSpace space;
  // Half a millisecond before the deadline nothing may be declared lost.
  EXPECT_EQ(lr.onTimeout(T0 + 112ms, lost, space), LossRecovery::Timeout::None);
  EXPECT_EQ(lr.onTimeout(*deadline, lost, space), LossRecovery::Timeout::Lost);
  EXPECT_EQ(space, PNSpace::Application);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].pn, 0u);
  EXPECT_EQ(lr.bytesInFlight(), 0u);
}

TEST_F(RecoveryFixture, ProbeTimeoutBacksOffExponentiallyAndResetsOnAck) {
  rtt.update(100ms, 0ms);  // srtt 100, rttvar 50: PTO = 100 + 200 + max_ack_delay 25
  lr.onPacketSent(PNSpace::Application, pkt(0, T0));
  lr.onPacketSent(PNSpace::Application, pkt(1, T0));
  PNSpace space;
  // Unanswered probes double the period each time: 325, 650, 1300 ms after the last send.
  for (auto want : {325ms, 650ms, 1300ms}) {
    auto d = lr.timerDeadline(T0);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d - T0, Duration(want));
    EXPECT_EQ(lr.onTimeout(*d - 1ms, lost, space), LossRecovery::Timeout::None);
    EXPECT_EQ(lr.onTimeout(*d, lost, space), LossRecovery::Timeout::Probe);
    EXPECT_EQ(space, PNSpace::Application);
  }
  EXPECT_EQ(lr.ptoCount(), 3u);
  // One acknowledged packet is enough to reset the backoff, though packet 0 is still
  // unacknowledged.
  ack({{1, 1}}, T0 + 400ms);
  EXPECT_EQ(lr.ptoCount(), 0u);
}

TEST_F(RecoveryFixture, ClientKeepsAProbeArmedBeforeTheHandshakeIsConfirmed) {
  RTTStats r;
  // A separate instance is needed because the fixture's own has its handshake confirmed in SetUp.
  LossRecovery fresh(r);
  fresh.setLastActivity(T0);
  auto d = fresh.timerDeadline(T0);
  ASSERT_TRUE(d);  // nothing in flight, yet the timer runs (anti-deadlock)
  // With no sample yet the variation is half the initial RTT, so the timeout is three times
  // kInitialRTT. No max_ack_delay is added at this stage.
  EXPECT_EQ(*d, T0 + kInitialRTT + 4 * kInitialRTT / 2);
  fresh.setHandshakeConfirmed();
  EXPECT_FALSE(fresh.timerDeadline(T0));
}

TEST_F(RecoveryFixture, DiscardingASpaceTakesItsPacketsOutOfFlight) {
  // Both packets are number 0: each space numbers its packets on its own, so they are tracked
  // separately while their bytes share one total.
  lr.onPacketSent(PNSpace::Initial, pkt(0, T0, 1200));
  lr.onPacketSent(PNSpace::Application, pkt(0, T0, 500));
  EXPECT_EQ(lr.bytesInFlight(), 1700u);
  lr.discardSpace(PNSpace::Initial);
  // The 1200 bytes are released with neither an ACK nor a loss being reported, and the other space
  // is untouched.
  EXPECT_EQ(lr.bytesInFlight(), 500u);
  EXPECT_EQ(lr.bytesInFlight(PNSpace::Application), 500u);
}

}  // namespace
}  // namespace q7::quic

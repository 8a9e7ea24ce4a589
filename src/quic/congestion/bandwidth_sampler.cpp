#include "quic/congestion/bandwidth_sampler.h"

#include <algorithm>

namespace q7::quic {

void RecentAckPoints::Update(int64_t ackTime, int64_t totalBytesAcked) {
  if (ackTime < points_[1].ackTime) {
    points_[1].ackTime = ackTime;
  } else if (ackTime > points_[1].ackTime) {
    // A later time shifts the newest point down. Acknowledgements sharing one time stay a single
    // point whose total grows, so the two points keep distinct times.
    points_[0] = points_[1];
    points_[1].ackTime = ackTime;
  }
  points_[1].totalBytesAcked = totalBytesAcked;
}

BandwidthSampler::BandwidthSampler(uint64_t maxAckHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxAckHeightTrackerWindowLength) {}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(Gain{2, 1});
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  // The limited phase lasts until a packet numbered above this one is acknowledged.
  endOfAppLimitedPhase_ = lastSentPacket_;
}

void BandwidthSampler::OnPacketSent(int64_t sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                                    bool isRetransmittable) {
  lastSentPacket_ = packetNumber;
  // Such packets still advance lastSentPacket_ but enter no byte total and leave no record, so
  // acknowledging them yields no sample.
  if (!isRetransmittable) return;
  totalBytesSent_ += bytes;

  // Sending from an empty pipe: the flight starts now, not at the last ack.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, totalBytesAcked_);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
    }
    // The total already includes this packet and the send time is its own, so its send interval is
    // zero and the ack rate alone decides its sample.
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }

  ConnectionStateOnSentPacket rec;
  rec.sentTime = sentTime;
  rec.size = bytes;
  rec.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  rec.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  rec.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  rec.sendTimeState = SendTimeState{true,           isAppLimited_,   totalBytesSent_,
                                    totalBytesAcked_, totalBytesLost_, bytesInFlight + bytes};
  connectionStateMap_.Emplace(packetNumber, rec);
}

SendTimeState BandwidthSampler::OnPacketLost(int64_t packetNumber, int64_t bytesLost) {
  // Counted before the lookup, so a lost packet without a record still adds to the total.
  totalBytesLost_ += bytesLost;
  const ConnectionStateOnSentPacket* rec = connectionStateMap_.GetEntry(packetNumber);
  if (rec == nullptr) return SendTimeState{};
  SendTimeState s = rec->sendTimeState;
  s.isValid = true;
  return s;
}

// Picks the newest candidate whose total does not exceed the given one, or the oldest if none
// qualifies, and drops those before it. With totals 1000, 3000 and 6000 and an argument of 4000,
// it picks 3000 and leaves 3000 and 6000 queued, as later packets may need the same point.
bool BandwidthSampler::chooseA0Point(int64_t totalBytesAcked, AckPoint* a0) {
  size_t n = a0Candidates_.Len();
  if (n == 0) return false;
  if (n == 1) {
    *a0 = a0Candidates_.At(0);
    return true;
  }
  for (size_t i = 1; i < n; ++i) {
    if (a0Candidates_.At(i).totalBytesAcked > totalBytesAcked) {
      *a0 = a0Candidates_.At(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
      return true;
    }
  }
  *a0 = a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return true;
}

PacketSample BandwidthSampler::onPacketAcknowledged(int64_t ackTime, int64_t packetNumber) {
  lastAckedPacket_ = packetNumber;
  const ConnectionStateOnSentPacket* found = connectionStateMap_.GetEntry(packetNumber);
  if (found == nullptr) return PacketSample{};
  const ConnectionStateOnSentPacket rec = *found;

  // The totals advance before any of the early returns below, so a tracked packet that gives no
  // sample still counts as delivered.
  totalBytesAcked_ += rec.size;
  totalBytesSentAtLastAckedPacket_ = rec.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = rec.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);

  if (isAppLimited_ && (endOfAppLimitedPhase_ == -1 || endOfAppLimitedPhase_ < packetNumber)) isAppLimited_ = false;

  // No earlier acknowledgement to measure from.
  if (rec.lastAckedPacketSentTime == 0) return PacketSample{};

  // Stays in force when there is no send interval to measure, which lets the ack rate win the
  // minimum below.
  uint64_t sendRate = kInfiniteBandwidth;
  if (rec.sentTime > rec.lastAckedPacketSentTime) {
    sendRate = bandwidthFromDelta(rec.sendTimeState.totalBytesSent - rec.totalBytesSentAtLastAckedPacket,
                                  rec.sentTime - rec.lastAckedPacketSentTime);
  }

  AckPoint a0;
  if (!(overestimateAvoidance_ && chooseA0Point(rec.sendTimeState.totalBytesAcked, &a0))) {
    a0 = AckPoint{rec.lastAckedPacketAckTime, rec.sendTimeState.totalBytesAcked};
  }
  // Without a positive interval there is no ack rate to compute.
  if (ackTime <= a0.ackTime) return PacketSample{};

  // For example, 30000 bytes acknowledged over 20000000 ns give 12000000 bit/s.
  uint64_t ackRate = bandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
  PacketSample sample;
  // Acknowledgements bunched together can inflate the ack rate, so the send rate caps it.
  sample.bandwidth = std::min(sendRate, ackRate);
  sample.rtt = ackTime - rec.sentTime;
  sample.sendRate = sendRate;
  sample.stateAtSend = rec.sendTimeState;
  sample.stateAtSend.isValid = true;
  return sample;
}

int64_t BandwidthSampler::onAckEventEnd(uint64_t bandwidthEstimate, bool isNewMaxBandwidth,
                                        uint64_t roundTripCount) {
  int64_t newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // With no tracked bytes newly acknowledged, the aggregation epoch is left untouched.
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  int64_t extra = maxAckHeightTracker_.Update(bandwidthEstimate, isNewMaxBandwidth, roundTripCount, lastSentPacket_,
                                              lastAckedPacket_, lastAckedPacketAckTime_, newlyAcked);
  // A new aggregation epoch began: its start is a candidate a0.
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(recentAckPoints_.LessRecentPoint());
  return extra;
}

AckEventSample BandwidthSampler::OnCongestionEvent(int64_t ackTime, std::span<const AckedPacketInfo> acked,
                                                   std::span<const LostPacketInfo> lost, uint64_t maxBandwidth,
                                                   uint64_t estBandwidthUpperBound, uint64_t roundTripCount) {
  AckEventSample event;
  SendTimeState lastLostState;
  int64_t lastLostPacket = -1;
  for (const auto& l : lost) {
    SendTimeState s = OnPacketLost(l.packetNumber, int64_t(l.bytesLost));
    if (s.isValid) {
      lastLostState = s;
      lastLostPacket = l.packetNumber;
    }
  }
  // A loss-only event ends here, with no bandwidth or RTT sample and no update of the aggregation
  // epoch.
  if (acked.empty()) {
    event.lastPacketSendState = lastLostState;
    return event;
  }

  SendTimeState lastAckedState;
  int64_t lastAckedPacket = -1;
  for (const auto& a : acked) {
    PacketSample s = onPacketAcknowledged(ackTime, a.packetNumber);
    if (!s.stateAtSend.isValid) continue;
    lastAckedState = s.stateAtSend;
    lastAckedPacket = a.packetNumber;
    // A zero would win every later minimum, so it is skipped; sampleRtt stays at kNoRtt if nothing
    // replaces it.
    if (s.rtt != 0) event.sampleRtt = std::min(event.sampleRtt, s.rtt);
    if (s.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = s.bandwidth;
      // The flag belongs to the packet that set the maximum; on a tie the earlier packet keeps it.
      event.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
  }

  if (!lastLostState.isValid) {
    event.lastPacketSendState = lastAckedState;
  } else if (!lastAckedState.isValid) {
    event.lastPacketSendState = lastLostState;
  } else {
    // The higher packet number wins: with 12 lost and 15 acknowledged, the state of 15 is
    // reported.
    event.lastPacketSendState = lastLostPacket > lastAckedPacket ? lastLostState : lastAckedState;
  }

  // Compared before the cap is applied. With a maximum of 10, a sample of 14 and an upper bound of
  // 12, the tracker is given 12 and told that the maximum is new.
  bool isNewMaxBandwidth = event.sampleMaxBandwidth > maxBandwidth;
  event.extraAcked =
      onAckEventEnd(std::min(estBandwidthUpperBound, std::max(maxBandwidth, event.sampleMaxBandwidth)),
                    isNewMaxBandwidth, roundTripCount);
  return event;
}

}  // namespace q7::quic

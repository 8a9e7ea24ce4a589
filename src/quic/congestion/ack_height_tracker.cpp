#include "quic/congestion/ack_height_tracker.h"

#include "base/mul_div.h"

namespace q7::quic {
namespace {

// Bytes the given bandwidth (bit/s) delivers in ns nanoseconds. The product
// is formed in full width so that long epochs at high rates cannot overflow.
int64_t expectedBytes(uint64_t bandwidth, int64_t ns) {
  return MulDiv(ns, bandwidth, 8 * uint64_t(1000000000));
}

}  // namespace

void MaxAckHeightTracker::startEpoch(int64_t bytesAcked, int64_t ackTime, int64_t lastSentPacket) {
  aggregationEpochBytes_ = bytesAcked;
  aggregationEpochStartTime_ = ackTime;
  lastSentPacketNumberBeforeEpoch_ = lastSentPacket;
  ++numAckAggregationEpochs_;
}

int64_t MaxAckHeightTracker::Update(uint64_t bandwidth, bool isNewMaxBandwidth, uint64_t round,
                                    int64_t lastSentPacket, int64_t /*lastAckedPacket*/, int64_t ackTime,
                                    int64_t bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // Re-judge the remembered bursts against the higher bandwidth.
    auto copies = maxAckHeightFilter_.estimates();
    maxAckHeightFilter_.Reset(ExtraAckedEvent{}, 0);
    for (const auto& c : copies) {
      int64_t expected = expectedBytes(bandwidth, c.sample.timeDelta);
      if (expected < c.sample.bytesAcked) {
        ExtraAckedEvent e = c.sample;
        e.extraAcked = c.sample.bytesAcked - expected;
        maxAckHeightFilter_.Update(e, c.round);
      }
    }
  }

  if (aggregationEpochStartTime_ == 0) {
    startEpoch(bytesAcked, ackTime, lastSentPacket);
    return 0;
  }

  int64_t elapsed = ackTime - aggregationEpochStartTime_;
  int64_t expected = expectedBytes(bandwidth, elapsed);
  if (aggregationEpochBytes_ <= ackAggregationBandwidthThreshold_.of(expected)) {
    startEpoch(bytesAcked, ackTime, lastSentPacket);
    return 0;
  }

  aggregationEpochBytes_ += bytesAcked;
  int64_t extra = aggregationEpochBytes_ - expected;
  maxAckHeightFilter_.Update(ExtraAckedEvent{extra, aggregationEpochBytes_, elapsed, 0}, round);
  return extra;
}

}  // namespace q7::quic

#pragma once
// Measures acknowledgement aggregation: bytes that arrive in a burst beyond
// what the estimated bandwidth explains since the burst (epoch) began. The
// windowed maximum of that excess widens the BBR congestion window.
#include <cstdint>

#include "quic/congestion/gain.h"
#include "quic/congestion/windowed_filter.h"

namespace q7::quic {

struct ExtraAckedEvent {
  int64_t extraAcked = 0;  // bytes beyond the estimate
  int64_t bytesAcked = 0;  // bytes of the epoch
  int64_t timeDelta = 0;   // epoch duration, ns
  uint64_t round = 0;
};

struct CompareExtraAcked {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked < b.extraAcked ? -1 : 0);
  }
};

class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(uint64_t windowRounds) : maxAckHeightFilter_(windowRounds) {}

  // One acknowledgement event: bandwidth in bit/s, whether it is a new
  // maximum, the round count, and the bytes newly acknowledged at ackTime
  // (ns). Returns the extra acked bytes of this event (0 when a new epoch
  // starts).
  int64_t Update(uint64_t bandwidth, bool isNewMaxBandwidth, uint64_t round, int64_t lastSentPacket,
                 int64_t lastAckedPacket, int64_t ackTime, int64_t bytesAcked);

  int64_t Get() const { return maxAckHeightFilter_.GetBest().extraAcked; }
  // Forgets all aggregation history: zero extra bytes recorded at round.
  void Reset(uint64_t round) { maxAckHeightFilter_.Reset(ExtraAckedEvent{0, 0, 0, round}, round); }

  void SetAckAggregationBandwidthThreshold(Gain t) { ackAggregationBandwidthThreshold_ = t; }
  Gain AckAggregationBandwidthThreshold() const { return ackAggregationBandwidthThreshold_; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduceExtraAckedOnBandwidthIncrease_ = on; }
  bool ReduceExtraAckedOnBandwidthIncrease() const { return reduceExtraAckedOnBandwidthIncrease_; }
  uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }
  const WindowedFilter<ExtraAckedEvent, CompareExtraAcked>& filter() const { return maxAckHeightFilter_; }

 private:
  void startEpoch(int64_t bytesAcked, int64_t ackTime, int64_t lastSentPacket);

  WindowedFilter<ExtraAckedEvent, CompareExtraAcked> maxAckHeightFilter_;
  int64_t aggregationEpochStartTime_ = 0;
  int64_t aggregationEpochBytes_ = 0;
  int64_t lastSentPacketNumberBeforeEpoch_ = -1;
  uint64_t numAckAggregationEpochs_ = 0;
  Gain ackAggregationBandwidthThreshold_{1, 1};
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

}  // namespace q7::quic

#pragma once
// Delivery-rate sampling for BBR. For every tracked sent packet the sampler
// keeps the connection's counters at send time; an acknowledgement turns
// them into a bandwidth sample (the smaller of the send rate and the ack rate
// over the packet's flight), an RTT sample and the send state that loss and
// application-limit decisions need. Times are nanoseconds on the monotonic
// clock (0 = unset), bandwidths bit/s, byte counts signed.
#include <cstdint>
#include <limits>
#include <span>

#include "quic/congestion/ack_height_tracker.h"
#include "quic/congestion/packet_number_indexed_queue.h"
#include "quic/congestion/ring_buffer.h"
#include "quic/congestion/send_algorithm.h"

namespace q7::quic {

constexpr uint64_t kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
constexpr int64_t kNoRtt = std::numeric_limits<int64_t>::max();

// Nanoseconds of a monotonic time point (the clock's epoch is never a real
// send time, so 0 can mean unset).
inline int64_t toNanos(Time t) { return int64_t(t.time_since_epoch().count()); }

// B bytes over D ns as bit/s: the division comes before the factor 8.
inline uint64_t bandwidthFromDelta(int64_t bytes, int64_t ns) {
  if (ns <= 0 || bytes < 0) return 0;
  return uint64_t(bytes) * 1000000000ull / uint64_t(ns) * 8;
}

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
  int64_t bytesInFlight = 0;
};

struct ConnectionStateOnSentPacket {
  int64_t sentTime = 0;
  int64_t size = 0;
  int64_t totalBytesSentAtLastAckedPacket = 0;
  int64_t lastAckedPacketSentTime = 0;
  int64_t lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct AckPoint {
  int64_t ackTime = 0;
  int64_t totalBytesAcked = 0;
};

// The two most recent acknowledgement points: [0] older, [1] newest.
class RecentAckPoints {
 public:
  void Update(int64_t ackTime, int64_t totalBytesAcked);
  void Clear() { points_[0] = points_[1] = AckPoint{}; }
  const AckPoint& MostRecentPoint() const { return points_[1]; }
  const AckPoint& LessRecentPoint() const { return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1]; }

 private:
  AckPoint points_[2];
};

struct PacketSample {
  uint64_t bandwidth = 0;
  int64_t rtt = 0;
  uint64_t sendRate = kInfiniteBandwidth;
  SendTimeState stateAtSend;
};

struct AckEventSample {
  uint64_t sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  int64_t sampleRtt = kNoRtt;
  SendTimeState lastPacketSendState;
  int64_t extraAcked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(uint64_t maxAckHeightTrackerWindowLength);

  void OnPacketSent(int64_t sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                    bool isRetransmittable);
  AckEventSample OnCongestionEvent(int64_t ackTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost, uint64_t maxBandwidth,
                                   uint64_t estBandwidthUpperBound, uint64_t roundTripCount);
  SendTimeState OnPacketLost(int64_t packetNumber, int64_t bytesLost);
  void OnAppLimited();
  void RemoveObsoletePackets(int64_t leastUnacked) { connectionStateMap_.RemoveUpTo(leastUnacked); }

  int64_t TotalBytesSent() const { return totalBytesSent_; }
  int64_t TotalBytesAcked() const { return totalBytesAcked_; }
  int64_t TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  int64_t EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  int64_t LastAckedPacket() const { return lastAckedPacket_; }
  int64_t MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  void ResetMaxAckHeightTracker(uint64_t round) { maxAckHeightTracker_.Reset(round); }
  MaxAckHeightTracker& maxAckHeightTracker() { return maxAckHeightTracker_; }
  size_t TrackedPackets() const { return size_t(connectionStateMap_.NumberOfPresentEntries()); }

  bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }
  void EnableOverestimateAvoidance();

 private:
  PacketSample onPacketAcknowledged(int64_t ackTime, int64_t packetNumber);
  bool chooseA0Point(int64_t totalBytesAcked, AckPoint* a0);
  int64_t onAckEventEnd(uint64_t bandwidthEstimate, bool isNewMaxBandwidth, uint64_t roundTripCount);

  int64_t totalBytesSent_ = 0;
  int64_t totalBytesAcked_ = 0;
  int64_t totalBytesLost_ = 0;
  int64_t totalBytesSentAtLastAckedPacket_ = 0;
  int64_t lastAckedPacketSentTime_ = 0;
  int64_t lastAckedPacketAckTime_ = 0;
  int64_t lastSentPacket_ = -1;
  int64_t lastAckedPacket_ = -1;
  bool isAppLimited_ = false;
  int64_t endOfAppLimitedPhase_ = -1;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_;
  RecentAckPoints recentAckPoints_;
  RingBuffer<AckPoint> a0Candidates_{256};
  MaxAckHeightTracker maxAckHeightTracker_;
  int64_t totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
};

}  // namespace q7::quic

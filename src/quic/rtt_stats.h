#pragma once
// RTT estimation (RFC 9002 section 5).
#include "quic/congestion/send_algorithm.h"

namespace q7::quic {

constexpr Duration kInitialRTT = std::chrono::milliseconds(333);
constexpr Duration kGranularity = std::chrono::milliseconds(1);

class RTTStats final : public RTTStatsProvider {
 public:
  Duration MinRTT() const override { return min_; }
  Duration SmoothedRTT() const override { return hasSample_ ? smoothed_ : kInitialRTT; }
  Duration LatestRTT() const override { return latest_; }
  Duration rttVar() const { return hasSample_ ? var_ : kInitialRTT / 2; }
  bool hasSample() const { return hasSample_; }

  // One RTT sample; ackDelay is the peer's reported delay, already capped
  // by max_ack_delay once the handshake is confirmed.
  void update(Duration latest, Duration ackDelay);

 private:
  bool hasSample_ = false;
  Duration latest_{}, smoothed_{}, var_{}, min_{};
};

}  // namespace q7::quic

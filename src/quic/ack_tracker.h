#pragma once
// Received packet numbers of one packet number space and the ACK frames
// that report them (RFC 9000 section 13.2): an ACK goes out after every
// second ack-eliciting packet, at once for one that arrives out of order,
// and otherwise within max_ack_delay; packets that carry only ACKs start no
// ACK of their own but are reported in the next one that goes out.
#include <cstdint>
#include <optional>
#include <vector>

#include "quic/frames.h"
#include "quic/time.h"

namespace q7::quic {

class AckTracker {
 public:
  // Ranges kept; older ones are forgotten (their packets were long acknowledged).
  static constexpr size_t kMaxRanges = 32;

  // immediate: Initial and Handshake packets are acknowledged at once.
  explicit AckTracker(bool immediate, Duration maxAckDelay = std::chrono::milliseconds(25))
      : immediate_(immediate), maxAckDelay_(maxAckDelay) {}

  bool isDuplicate(uint64_t pn) const;
  // Records a packet; returns false for a duplicate.
  bool onPacketReceived(uint64_t pn, bool ackEliciting, Time now);
  int64_t largest() const { return ranges_.empty() ? -1 : int64_t(ranges_.front().largest); }

  // When an ACK must go out; none while nothing asks for one.
  std::optional<Time> ackDeadline() const;
  bool ackPending() const { return unackedEliciting_ > 0 || (newSinceAck_ && immediate_); }
  bool newSinceAck() const { return newSinceAck_; }
  bool hasRanges() const { return !ranges_.empty(); }
  // Descending ranges for the ACK frame.
  const std::vector<AckRange>& ranges() const { return ranges_; }
  // The ACK Delay field: time since the largest packet arrived, scaled by 2^exponent.
  uint64_t encodedAckDelay(Time now, uint64_t exponent) const;
  void onAckSent();
  // The peer acknowledged a packet of ours whose ACK frame reported up to
  // `largest`: older ranges wholly at or below it need not be sent again
  // (RFC 9000 section 13.2.4). The newest range stays (packet numbers are
  // decoded against it); packets below the forgotten ranges count as
  // duplicates from then on.
  void onAckAcknowledged(uint64_t largest);

 private:
  bool immediate_;
  Duration maxAckDelay_;
  std::vector<AckRange> ranges_;  // descending
  uint64_t forgottenBelow_ = 0;   // ranges below this were dropped as known to the peer
  Time largestReceivedAt{};
  Time firstUnackedAt{};
  unsigned unackedEliciting_ = 0;
  bool outOfOrder_ = false;  // an ack-eliciting packet arrived out of order since the last ACK
  bool newSinceAck_ = false;
};

}  // namespace q7::quic

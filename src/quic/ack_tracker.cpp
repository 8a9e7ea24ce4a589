#include "quic/ack_tracker.h"

#include <algorithm>

namespace q7::quic {

bool AckTracker::isDuplicate(uint64_t pn) const {
  if (pn < forgottenBelow_) return true;
  for (const auto& r : ranges_)
    if (pn >= r.smallest && pn <= r.largest) return true;
  // Below everything we still remember: treat as already seen.
  return ranges_.size() >= kMaxRanges && pn < ranges_.back().smallest;
}

bool AckTracker::onPacketReceived(uint64_t pn, bool ackEliciting, Time now) {
  if (isDuplicate(pn)) return false;
  // Reordered, or packets missing before it: the peer hears at once, which
  // speeds up its loss detection.
  if (ackEliciting && !ranges_.empty() && (pn < ranges_.front().largest || pn > ranges_.front().largest + 1))
    outOfOrder_ = true;
  if (ranges_.empty() || pn > ranges_.front().largest) {
    largestReceivedAt = now;
    if (!ranges_.empty() && ranges_.front().largest + 1 == pn)
      ranges_.front().largest = pn;
    else
      ranges_.insert(ranges_.begin(), {pn, pn});
  } else {
    // Find the place among the descending ranges, extend or insert, then merge.
    size_t i = 0;
    while (i < ranges_.size() && ranges_[i].smallest > pn) ++i;
    // ranges_[i-1].smallest > pn > ranges_[i].largest (when they exist)
    if (i > 0 && ranges_[i - 1].smallest == pn + 1) {
      ranges_[i - 1].smallest = pn;
      if (i < ranges_.size() && ranges_[i].largest + 1 == pn) {
        ranges_[i - 1].smallest = ranges_[i].smallest;
        ranges_.erase(ranges_.begin() + long(i));
      }
    } else if (i < ranges_.size() && ranges_[i].largest + 1 == pn) {
      ranges_[i].largest = pn;
    } else {
      ranges_.insert(ranges_.begin() + long(i), {pn, pn});
    }
  }
  if (ranges_.size() > kMaxRanges) ranges_.pop_back();
  newSinceAck_ = true;
  if (ackEliciting) {
    if (unackedEliciting_ == 0) firstUnackedAt = now;
    ++unackedEliciting_;
  }
  return true;
}

std::optional<Time> AckTracker::ackDeadline() const {
  if (unackedEliciting_ == 0) return std::nullopt;
  // Every second ack-eliciting packet, one out of order, and every one in
  // the handshake spaces, at once.
  if (immediate_ || unackedEliciting_ >= 2 || outOfOrder_) return firstUnackedAt;
  return firstUnackedAt + maxAckDelay_;
}

uint64_t AckTracker::encodedAckDelay(Time now, uint64_t exponent) const {
  if (ranges_.empty() || now < largestReceivedAt) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - largestReceivedAt).count();
  return uint64_t(us) >> exponent;
}

void AckTracker::onAckAcknowledged(uint64_t largest) {
  while (ranges_.size() > 1 && ranges_.back().largest <= largest) {
    forgottenBelow_ = std::max(forgottenBelow_, ranges_.back().largest + 1);
    ranges_.pop_back();
  }
}

void AckTracker::onAckSent() {
  unackedEliciting_ = 0;
  outOfOrder_ = false;
  newSinceAck_ = false;
}

}  // namespace q7::quic

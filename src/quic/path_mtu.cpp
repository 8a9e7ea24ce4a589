#include "quic/path_mtu.h"

#include <algorithm>

namespace q7::quic {

void PathMTU::start(size_t limit, Time now) {
  limit_ = std::max(kBase, std::min(limit, cap_));
  current_ = std::min(current_, limit_);
  high_ = limit_;
  attempts_ = 0;
  outstanding_.reset();
  if (limit_ <= current_) {
    state_ = State::Done;
    return;
  }
  // The full limit first: most paths carry it, and then one probe ends the search.
  state_ = State::Searching;
  candidate_ = high_;
  (void)now;
}

// The next candidate halfway between what works and what may, or the end.
void PathMTU::next(Time now) {
  attempts_ = 0;
  outstanding_.reset();
  if (high_ < current_ + kGranularity) {
    state_ = State::Done;
    raiseAt_ = now + kRaiseInterval;
    return;
  }
  state_ = State::Searching;
  candidate_ = current_ + (high_ - current_ + 1) / 2;
}

std::optional<size_t> PathMTU::probeDue(Time now) const {
  if (state_ == State::Searching) {
    if (outstanding_) return std::nullopt;
    return candidate_;
  }
  if (state_ == State::Done && limit_ > current_ && now >= raiseAt_) return limit_;
  return std::nullopt;
}

std::optional<Time> PathMTU::nextEvent() const {
  if (state_ == State::Done && limit_ > current_) return raiseAt_;
  return std::nullopt;
}

void PathMTU::onProbeSent(uint64_t pn, size_t size) {
  if (state_ == State::Done) {
    // The raise timer: search the whole range again.
    state_ = State::Searching;
    high_ = limit_;
    attempts_ = 0;
  }
  candidate_ = size;
  outstanding_ = pn;
}

bool PathMTU::onProbeAcked(uint64_t pn, Time now) {
  if (outstanding_ != pn) return false;
  bool grew = candidate_ > current_;
  current_ = std::max(current_, candidate_);
  lastLargeAcked_ = pn;
  largeLost_ = 0;
  next(now);
  return grew;
}

void PathMTU::onProbeLost(uint64_t pn, Time now) {
  if (outstanding_ != pn) return;
  outstanding_.reset();
  if (++attempts_ < kMaxProbes) return;  // the same size again
  high_ = candidate_ - 1;
  next(now);
}

void PathMTU::onPacketAcked(uint64_t pn, size_t size) {
  if (size <= kBase) return;
  if (!lastLargeAcked_ || pn > *lastLargeAcked_) lastLargeAcked_ = pn;
  largeLost_ = 0;
}

bool PathMTU::onPacketLost(uint64_t pn, size_t size, Time now) {
  // Only packets of the size in use count: larger ones left before a fall.
  if (size <= kBase || size > current_) return false;
  if (lastLargeAcked_ && pn < *lastLargeAcked_) return false;  // a large one got through after it
  if (++largeLost_ < kBlackHoleLosses) return false;
  size_t failed = current_;
  current_ = kBase;
  largeLost_ = 0;
  lastLargeAcked_.reset();
  high_ = std::max(kBase, failed - 1);
  next(now);
  return true;
}

bool PathMTU::lowerLimit(size_t limit, Time now) {
  limit = std::max(kBase, limit);
  cap_ = std::min(cap_, limit);
  if (state_ == State::Idle) {
    bool fell = current_ > cap_;
    current_ = std::min(current_, cap_);
    return fell;
  }
  limit_ = std::min(limit_, cap_);
  high_ = std::min(high_, cap_);
  bool fell = current_ > cap_;
  current_ = std::min(current_, cap_);
  if (state_ == State::Searching && candidate_ > cap_) next(now);
  return fell;
}

}  // namespace q7::quic

#pragma once
// Flow control (RFC 9000 section 4). The receive side grows its window when
// the peer keeps it busy (updates less than two RTTs apart) up to a maximum;
// the send side tracks the peer's limit.
#include <algorithm>
#include <cstdint>

#include "quic/time.h"

namespace q7::quic {

class ReceiveWindow {
 public:
  ReceiveWindow(uint64_t initial, uint64_t maximum) : window_(initial), max_(std::max(initial, maximum)), limit_(initial) {}

  uint64_t limit() const { return limit_; }
  uint64_t window() const { return window_; }
  // Data up to offset end arrived; false when it exceeds the limit we gave.
  bool onReceived(uint64_t end) {
    if (end > limit_) return false;
    highest_ = std::max(highest_, end);
    return true;
  }
  uint64_t highest() const { return highest_; }
  // The application consumed n more bytes.
  void onConsumed(uint64_t n) { consumed_ += n; }
  // A new limit to announce, when at least half of the window was used since the last one.
  bool updateDue() const { return limit_ - consumed_ <= window_ / 2; }
  // Moves the limit forward and returns it; grows the window when updates come fast.
  uint64_t update(Time now, Duration rtt) {
    if (lastUpdate_ != Time{} && now - lastUpdate_ < 2 * rtt) window_ = std::min(window_ * 2, max_);
    lastUpdate_ = now;
    limit_ = consumed_ + window_;
    return limit_;
  }

 private:
  uint64_t window_, max_, limit_;
  uint64_t highest_ = 0, consumed_ = 0;
  Time lastUpdate_{};
};

class SendCredit {
 public:
  explicit SendCredit(uint64_t limit = 0) : limit_(limit) {}
  void raise(uint64_t limit) { limit_ = std::max(limit_, limit); }
  uint64_t available() const { return limit_ > used_ ? limit_ - used_ : 0; }
  void consume(uint64_t n) { used_ += n; }
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }

 private:
  uint64_t limit_, used_ = 0;
};

}  // namespace q7::quic

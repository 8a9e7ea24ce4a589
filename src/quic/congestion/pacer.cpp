#include "quic/congestion/pacer.h"

#include <algorithm>

#include "base/mul_div.h"

namespace q7::quic {
namespace {
constexpr int64_t kBudgetOverflow = 0x3FFFFFFFFFFFFFFF;
constexpr int64_t kMaxBurstInterval = 4000000;  // 4 ms
constexpr int64_t kMinPacingDelay = 1000000;    // 1 ms
}  // namespace

int64_t Pacer::maxBurstSize() const {
  int64_t b = int64_t(getBandwidth_());
  return std::max<int64_t>(MulDiv(b, kMaxBurstInterval, 1000000000), 10 * maxDatagramSize_);
}

int64_t Pacer::Budget(int64_t now) const {
  if (lastSentTime_ == 0) return maxBurstSize();
  // The product is formed in full width: a long idle period at a high rate
  // saturates instead of wrapping.
  int64_t b;
  if (__builtin_add_overflow(budgetAtLastSent_, MulDiv(now - lastSentTime_, getBandwidth_(), 1000000000), &b)) {
    b = kBudgetOverflow;
  }
  return std::min(b, maxBurstSize());
}

void Pacer::SentPacket(int64_t sendTime, int64_t size) {
  int64_t budget = Budget(sendTime);
  // Clamped at zero, so a packet larger than the budget leaves no debt behind.
  budgetAtLastSent_ = size > budget ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

int64_t Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  uint64_t b = std::max<uint64_t>(getBandwidth_(), 1);
  uint64_t missing = uint64_t(maxDatagramSize_ - budgetAtLastSent_);
  // Rounded up so that the wait is not too short: 1280 missing bytes at 1250000 bytes per second
  // take 1024000 ns, just above the 1 ms floor.
  uint64_t delay = (missing * 1000000000ull + b - 1) / b;
  return lastSentTime_ + std::max<int64_t>(int64_t(delay), kMinPacingDelay);
}

}  // namespace q7::quic

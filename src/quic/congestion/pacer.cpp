/*
 * Works without a timer: SentPacket settles the refill up to its send time and stores what is
 * left, and Budget and TimeUntilSend derive their answers from that stored state and the current
 * bandwidth.
 */
#include "quic/congestion/pacer.h"

#include <algorithm>

namespace q7::quic {
namespace {
constexpr int64_t kBudgetOverflow = 0x3FFFFFFFFFFFFFFF;
constexpr int64_t kMaxBurstInterval = 4000000;  // 4 ms
constexpr int64_t kMinPacingDelay = 1000000;    // 1 ms
}  // namespace

int64_t Pacer::maxBurstSize() const {
  int64_t b = int64_t(getBandwidth_());
  return std::max<int64_t>(int64_t(__int128(b) * kMaxBurstInterval / 1000000000), 10 * maxDatagramSize_);
}

int64_t Pacer::Budget(int64_t now) const {
  if (lastSentTime_ == 0) return maxBurstSize();
  // Formed in 128 bits: a long idle period at a high rate saturates instead
  // of wrapping.
  __int128 budget = __int128(budgetAtLastSent_) + __int128(now - lastSentTime_) * getBandwidth_() / 1000000000;
  int64_t b = budget > __int128(INT64_MAX) ? kBudgetOverflow : int64_t(budget);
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

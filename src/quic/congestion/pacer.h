#pragma once
// Token-bucket pacer counted in bytes: the budget grows with elapsed time at
// the current bandwidth, is capped at a burst of 4 ms (at least ten full
// packets) and shrinks by every packet sent. Times are monotonic ns.
#include <cstdint>
#include <functional>

namespace q7::quic {

class Pacer {
 public:
  // getBandwidth returns bytes per second; it is read afresh at each use.
  Pacer(std::function<uint64_t()> getBandwidth, int64_t initialBudget = 12800, int64_t maxDatagramSize = 1280)
      : budgetAtLastSent_(initialBudget), maxDatagramSize_(maxDatagramSize), getBandwidth_(std::move(getBandwidth)) {}

  int64_t Budget(int64_t now) const;
  void SentPacket(int64_t sendTime, int64_t size);
  // When the next full packet may leave; 0 means at once.
  int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }
  int64_t maxBurstSize() const;

 private:
  int64_t budgetAtLastSent_;
  int64_t maxDatagramSize_;
  int64_t lastSentTime_ = 0;
  std::function<uint64_t()> getBandwidth_;
};

}  // namespace q7::quic

#include "quic/congestion/newreno.h"

#include <algorithm>

#include "base/mul_div.h"

namespace q7::quic {
namespace {
constexpr ByteCount initialWindow(ByteCount mds) { return std::min<ByteCount>(10 * mds, std::max<ByteCount>(14720, 2 * mds)); }
// The pacing gain is 5/4 of the window per smoothed RTT.
constexpr uint64_t kPacingGainNum = 5;
constexpr uint64_t kPacingGainDen = 4;
constexpr ByteCount kBurstPackets = 10;
constexpr int kBudgetFractionBits = 16;
constexpr int64_t units(ByteCount bytes) { return int64_t(bytes) << kBudgetFractionBits; }
// Keeps the budget rate's numerator within 64 bits (cwnd x 5 x 65536).
constexpr ByteCount kMaxPacedWindow = ByteCount(1) << 40;
}  // namespace

NewReno::NewReno(ByteCount maxDatagramSize)
    : mds_(maxDatagramSize), cwnd_(initialWindow(maxDatagramSize)), budget_(units(kBurstPackets * maxDatagramSize)) {}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size <= mds_) return;
  // Tested before mds_ changes, so a window still at its initial size grows with the datagram.
  bool atInitial = cwnd_ == initialWindow(mds_);
  mds_ = size;
  if (atInitial) cwnd_ = initialWindow(mds_);
  cwnd_ = std::max(cwnd_, 2 * mds_);
}

int64_t NewReno::pacingRtt() const {
  Duration srtt = rtt_ ? rtt_->SmoothedRTT() : Duration::zero();
  return srtt <= Duration::zero() ? 0 : int64_t(srtt.count());
}

uint64_t NewReno::pacingBytesPerFourRtt() const {
  return uint64_t(units(std::min(cwnd_, kMaxPacedWindow))) * kPacingGainNum;
}

void NewReno::refill(Time now) {
  const int64_t cap = units(kBurstPackets * mds_);
  if (budgetAt_ == Time{}) {
    budgetAt_ = now;
    return;
  }
  if (now <= budgetAt_) return;
  const int64_t rtt = pacingRtt();
  if (rtt == 0) {
    budget_ = cap;
  } else {
    // elapsed x 1.25 x cwnd / srtt, formed in full width.
    int64_t credit = MulDiv((now - budgetAt_).count(), pacingBytesPerFourRtt(), uint64_t(rtt) * kPacingGainDen);
    budget_ = credit >= cap - budget_ ? cap : budget_ + credit;
  }
  budgetAt_ = now;
}

void NewReno::OnPacketSent(Time sentTime, ByteCount, PacketNumber packetNumber, ByteCount bytes,
                           bool isRetransmittable) {
  largestSent_ = std::max(largestSent_, packetNumber);
  if (!isRetransmittable) return;
  refill(sentTime);
  budget_ -= units(bytes);
}

bool NewReno::HasPacingBudget(Time now) {
  refill(now);
  return budget_ >= units(mds_) || pacingRtt() == 0;
}

Time NewReno::TimeUntilSend(ByteCount) {
  const int64_t rtt = pacingRtt();
  if (rtt == 0 || budget_ >= units(mds_)) return budgetAt_;
  // The time the missing bytes take at the pacing rate, one ns past it so
  // the refill then covers them.
  int64_t wait = MulDiv(units(mds_) - budget_, uint64_t(rtt) * kPacingGainDen, pacingBytesPerFourRtt());
  return budgetAt_ + Duration(wait + 1);
}

void NewReno::OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo> acked,
                                  std::span<const LostPacketInfo> lost) {
  PacketNumber largestLost = kInvalidPacketNumber;
  for (const auto& l : lost) largestLost = std::max(largestLost, l.packetNumber);
  if (largestLost > recoveryEnd_) {
    // A new congestion event: halve once per round trip of losses.
    recoveryEnd_ = largestSent_;
    ssthresh_ = std::max(cwnd_ / 2, 2 * mds_);
    cwnd_ = ssthresh_;
    ackedInAvoidance_ = 0;
  }
  for (const auto& a : acked) {
    largestAcked_ = std::max(largestAcked_, a.packetNumber);
    if (a.packetNumber <= recoveryEnd_) continue;  // sent before the recovery period began
    if (cwnd_ < ssthresh_) {
      cwnd_ += a.bytesAcked;
    } else {
      ackedInAvoidance_ += a.bytesAcked;
      if (ackedInAvoidance_ >= cwnd_) {
        // Carrying the remainder over keeps growth at one datagram per window acknowledged.
        ackedInAvoidance_ -= cwnd_;
        cwnd_ += mds_;
      }
    }
  }
}

void NewReno::OnPersistentCongestion() {
  cwnd_ = 2 * mds_;
  ackedInAvoidance_ = 0;
  // Later losses of packets already sent then cause no further halving.
  recoveryEnd_ = largestSent_;
}

}  // namespace q7::quic

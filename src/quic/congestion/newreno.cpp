/*
 * Grows a byte window on acknowledgements, cuts it on loss, and paces sends from a byte budget.
 * OnPacketSent charges the budget and records the highest packet number, which OnCongestionEventEx
 * uses to mark the end of a recovery period, so sends must be reported before their
 * acknowledgements. The pacing rate is derived from the current window on each use.
 */
#include "quic/congestion/newreno.h"

#include <algorithm>

namespace q7::quic {
namespace {
// Datagrams of 1200 bytes give 12000; at 1500 the 14720 limit applies instead of 15000.
constexpr ByteCount initialWindow(ByteCount mds) { return std::min<ByteCount>(10 * mds, std::max<ByteCount>(14720, 2 * mds)); }
constexpr double kPacingGain = 1.25;
constexpr ByteCount kBurstPackets = 10;
}  // namespace

NewReno::NewReno(ByteCount maxDatagramSize)
    : mds_(maxDatagramSize), cwnd_(initialWindow(maxDatagramSize)), budget_(double(kBurstPackets * maxDatagramSize)) {}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size <= mds_) return;
  // Tested before mds_ changes, so a window still at its initial size grows with the datagram.
  bool atInitial = cwnd_ == initialWindow(mds_);
  mds_ = size;
  if (atInitial) cwnd_ = initialWindow(mds_);
  cwnd_ = std::max(cwnd_, 2 * mds_);
}

double NewReno::rateBytesPerNs() const {
  Duration srtt = rtt_ ? rtt_->SmoothedRTT() : Duration::zero();
  if (srtt <= Duration::zero()) return 0;  // no estimate: no pacing
  return kPacingGain * double(cwnd_) / double(srtt.count());
}

void NewReno::refill(Time now) {
  double cap = double(kBurstPackets * mds_);
  // The first call only starts the clock, as the budget begins full.
  if (budgetAt_ == Time{}) {
    budgetAt_ = now;
    return;
  }
  if (now <= budgetAt_) return;
  double rate = rateBytesPerNs();
  budget_ = rate == 0 ? cap : std::min(cap, budget_ + rate * double((now - budgetAt_).count()));
  budgetAt_ = now;
}

void NewReno::OnPacketSent(Time sentTime, ByteCount, PacketNumber packetNumber, ByteCount bytes,
                           bool isRetransmittable) {
  largestSent_ = std::max(largestSent_, packetNumber);
  if (!isRetransmittable) return;
  refill(sentTime);
  budget_ -= double(bytes);
}

bool NewReno::HasPacingBudget(Time now) {
  refill(now);
  return budget_ >= double(mds_) || rateBytesPerNs() == 0;
}

Time NewReno::TimeUntilSend(ByteCount) {
  double rate = rateBytesPerNs();
  if (rate == 0 || budget_ >= double(mds_)) return budgetAt_;
  // The extra nanosecond makes up for the truncated division, which could otherwise wake the
  // sender just short of a datagram.
  return budgetAt_ + Duration(int64_t((double(mds_) - budget_) / rate) + 1);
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

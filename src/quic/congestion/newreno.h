#pragma once
// NewReno congestion control (RFC 9002 section 7), the connection's default
// controller, with pacing at 1.25 x cwnd / smoothed RTT (section 7.7).
// Recovery periods are tracked by packet number: an acknowledgement or loss
// of a packet sent before the period began does not start another.
#include "quic/congestion/send_algorithm.h"

namespace q7::quic {

class NewReno final : public SendAlgorithm {
 public:
  explicit NewReno(ByteCount maxDatagramSize = 1200);

  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rtt_ = provider; }
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < cwnd_; }
  bool HasPacingBudget(Time now) override;
  Time TimeUntilSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override { return cwnd_; }
  void SetMaxDatagramSize(ByteCount size) override;
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  bool InRecovery() override { return largestSent_ >= 0 && recoveryEnd_ >= 0 && largestAcked_ <= recoveryEnd_; }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void OnRetransmissionTimeout(bool) override {}

  // Persistent congestion (RFC 9002 section 7.6): the window collapses to the minimum.
  void OnPersistentCongestion();
  ByteCount slowStartThreshold() const { return ssthresh_; }

 private:
  void refill(Time now);
  // The smoothed RTT in ns; 0 while there is none, which means no pacing.
  int64_t pacingRtt() const;
  // Bytes per (4 x smoothed RTT) in budget units: 1.25 x cwnd per RTT.
  uint64_t pacingBytesPerFourRtt() const;
  const RTTStatsProvider* rtt_ = nullptr;
  ByteCount mds_;
  ByteCount cwnd_;
  ByteCount ssthresh_ = ~ByteCount(0);
  ByteCount ackedInAvoidance_ = 0;
  PacketNumber largestSent_ = kInvalidPacketNumber;
  PacketNumber largestAcked_ = kInvalidPacketNumber;
  PacketNumber recoveryEnd_ = kInvalidPacketNumber;  // packets up to here belong to the current recovery period
  // Pacer: a byte budget refilled at the pacing rate, capped at a burst. It
  // is held in 1/65536 bytes, in integers: refills between sends are often a
  // fraction of a byte, and truncating each of them would starve the pacer.
  int64_t budget_;
  Time budgetAt_{};
};

}  // namespace q7::quic

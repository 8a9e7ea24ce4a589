#pragma once
// The congestion controller seam of the QUIC client. The connection owns one
// SendAlgorithm (NewReno by default); the transport replaces it right after
// the handshake with its own (BBR) through Connection::setCongestionController.
//
// How the connection calls the hooks:
//   - SetRTTStatsProvider once, when the controller is installed; the provider
//     lives as long as the connection.
//   - OnPacketSent for every packet sent (ack-only packets too, flagged not
//     retransmittable); bytesInFlight is the value before the packet.
//   - CanSend(bytesInFlight) before building an ack-eliciting packet;
//     HasPacingBudget(now) and TimeUntilSend(bytesInFlight) pace them: when
//     there is no budget the connection waits until TimeUntilSend.
//   - For each processed ACK frame that acknowledges or declares lost at least
//     one packet, in this order: MaybeExitSlowStart(); OnPacketAcked for each
//     acknowledged packet; OnCongestionEvent for each lost one; then
//     OnCongestionEventEx once with the whole event. A controller acts on one
//     of the two forms (NewReno and BBR use OnCongestionEventEx). Packets
//     declared lost by the loss timer (no ACK in hand) come as an
//     OnCongestionEventEx with an empty acked list.
//   - SetMaxDatagramSize when the usable packet size grows (never shrinks).
//   - InRecovery, InSlowStart, OnRetransmissionTimeout: for tests and
//     diagnostics; the connection never calls them.
// Times are monotonic, sizes in bytes, packet numbers signed 64-bit with -1
// meaning none. All calls come from the thread that drives the connection.
#include <cstdint>
#include <span>

#include "quic/time.h"

namespace q7::quic {

using PacketNumber = int64_t;
constexpr PacketNumber kInvalidPacketNumber = -1;
using ByteCount = uint64_t;

struct AckedPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesAcked = 0;
  Time receivedTime{};  // when the acknowledgement that covered it arrived
};

struct LostPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesLost = 0;
};

// What a controller may read of the connection's RTT estimate.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  // The smallest RTT sample seen; zero while there is none.
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration LatestRTT() const = 0;
};

class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;

  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
  virtual void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  // The earliest time the next packet may leave.
  virtual Time TimeUntilSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;

  virtual void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;

  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                             Time eventTime) = 0;
  virtual void OnCongestionEvent(PacketNumber packetNumber, ByteCount lostBytes, ByteCount priorInFlight) = 0;

  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
};

}  // namespace q7::quic

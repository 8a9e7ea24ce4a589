#pragma once
// Loss detection (RFC 9002 section 6 and appendix A): the packets in flight
// per packet number space, acknowledgement processing with RTT samples,
// packet and time thresholds, and the probe timeout with exponential backoff.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/frames.h"
#include "quic/rtt_stats.h"

namespace q7::quic {

enum class PNSpace : uint8_t { Initial = 0, Handshake = 1, Application = 2 };
constexpr size_t kPNSpaces = 3;

// What a sent packet carried that must be sent again if it is lost.
struct SentFrame {
  enum Kind : uint8_t { Crypto, Stream, MaxData, MaxStreamData, ResetStream, StopSending, HandshakeDone };
  Kind kind = Crypto;
  bool fin = false;
  int64_t id = 0;  // stream id; for Crypto the encryption level
  uint64_t offset = 0, length = 0;
};

struct SentPacket {
  uint64_t pn = 0;
  Time sentTime{};
  uint32_t bytes = 0;
  bool ackEliciting = false;
  bool inFlight = false;
  bool mtuProbe = false;  // a path-MTU probe: its fate is no congestion signal
  int64_t ackLargest = -1;  // largest packet number its ACK frame reported; -1 = no ACK frame
  std::vector<SentFrame> frames;  // empty for ACK-only and datagram-only packets
};

class LossRecovery {
 public:
  static constexpr uint64_t kPacketThreshold = 3;

  explicit LossRecovery(RTTStats& rtt) : rtt_(rtt) {}

  void onPacketSent(PNSpace space, SentPacket p);
  // Processes one ACK frame. Fills acked (newly acknowledged, ascending) and
  // lost; returns false for an ACK of a packet never sent (a protocol violation).
  bool onAckReceived(PNSpace space, std::span<const AckRange> ranges, Duration ackDelay, Time now,
                     std::vector<SentPacket>& acked, std::vector<SentPacket>& lost);
  // When the loss detection timer fires; none when there is nothing to wait for.
  std::optional<Time> timerDeadline(Time now) const;
  enum class Timeout { None, Lost, Probe };
  // The timer fired: either packets of space were declared lost (filled into
  // lost) or a probe is due in space (ptoCount is already incremented).
  Timeout onTimeout(Time now, std::vector<SentPacket>& lost, PNSpace& space);
  // Keys of a space were discarded: its packets leave the flight.
  void discardSpace(PNSpace space);

  uint64_t bytesInFlight() const { return bytesInFlight_; }
  uint64_t bytesInFlight(PNSpace s) const { return spaces_[size_t(s)].bytesInFlight; }
  unsigned ptoCount() const { return ptoCount_; }
  int64_t largestAcked(PNSpace s) const { return spaces_[size_t(s)].largestAcked; }
  Duration ptoBase() const;  // one PTO period without backoff or max_ack_delay
  const std::vector<SentPacket>& inFlight(PNSpace s) const { return spaces_[size_t(s)].sent; }

  void setHandshakeConfirmed() { confirmed_ = true; }
  void setHasHandshakeKeys() { hasHandshakeKeys_ = true; }
  void setPeerMaxAckDelay(Duration d) { maxAckDelay_ = d; }
  // A client with nothing in flight keeps a PTO armed until the handshake is
  // confirmed, so that a lost server flight cannot deadlock it.
  void setLastActivity(Time t) { lastActivity_ = t; }

 private:
  struct Space {
    // Ascending packet numbers. A vector: acknowledgements compact it in
    // place and it keeps its storage, so sending allocates nothing.
    std::vector<SentPacket> sent;
    int64_t largestAcked = -1;
    std::optional<Time> lossTime;
    std::optional<Time> lastAckElicitingSent;
    unsigned ackElicitingInFlight = 0;
    uint64_t bytesInFlight = 0;
  };
  void detectLost(Space& s, Time now, std::vector<SentPacket>& lost);
  void removeFromFlight(Space& s, const SentPacket& p);
  std::optional<std::pair<Time, PNSpace>> ptoDeadline() const;

  RTTStats& rtt_;
  std::array<Space, kPNSpaces> spaces_;
  uint64_t bytesInFlight_ = 0;
  unsigned ptoCount_ = 0;
  bool confirmed_ = false;
  bool hasHandshakeKeys_ = false;
  Duration maxAckDelay_ = std::chrono::milliseconds(25);
  Time lastActivity_{};
};

}  // namespace q7::quic

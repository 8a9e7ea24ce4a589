/*
 * Runs a QUIC version 1 client connection as a state machine: the caller hands in datagrams and
 * the current time, then asks for datagrams to send and for the next deadline. Input passes
 * through receive, onProtected, processFrames and onFrame, which change state and queue replies;
 * send later turns queued work into packets through buildPacket. Recovery remembers the frames
 * that packets carried, so an ACK releases their data and a loss queues them again. Input and
 * timers both create work, so the caller needs to call send and nextTimeout after receive and
 * onTimeout.
 */
#include "quic/connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>

#include "quic/ack_tracker.h"
#include "quic/congestion/newreno.h"
#include "quic/datagram.h"
#include "quic/frames.h"
#include "quic/loss_recovery.h"
#include "quic/packet.h"
#include "quic/packet_protection.h"
#include "quic/path_mtu.h"
#include "quic/rtt_stats.h"
#include "quic/stream.h"
#include "quic/tls_handshake.h"
#include "quic/transport_params.h"

namespace q7::quic {
namespace {

// Transport error codes (RFC 9000 section 20.1).
enum : uint64_t {
  kNoError = 0x00, kInternalError = 0x01, kFlowControlError = 0x03, kStreamLimitError = 0x04,
  kStreamStateError = 0x05, kFinalSizeError = 0x06, kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08, kProtocolViolation = 0x0a, kApplicationError = 0x0c,
  // kCryptoError is a base to which the TLS alert number is added: alert 40 goes out as 0x128.
  kCryptoBufferExceeded = 0x0d, kCryptoError = 0x100,
};

// Length of the ids this client picks for itself. Short packet headers carry no id length, so
// receive has to tell the parser how many bytes to expect.
constexpr size_t kConnIDLen = 8;
constexpr size_t kDatagramQueueCap = 256;
constexpr size_t kStreamSendBuffer = 4u << 20;
// Measured from the read offset, so it bounds both the data waiting behind a gap and how far ahead
// a frame may point.
constexpr uint64_t kMaxCryptoBuffered = 64 * 1024;

// Converts by value, so both enums must number their members alike.
PNSpace spaceOf(EncryptionLevel l) { return PNSpace(uint8_t(l)); }
// Version negotiation, Retry and 0-RTT packets are handled in receive and do not come here, so
// what is neither Initial nor Handshake is a 1-RTT packet.
EncryptionLevel levelOf(PacketType t) {
  return t == PacketType::Initial ? EncryptionLevel::Initial
         : t == PacketType::Handshake ? EncryptionLevel::Handshake
                                      : EncryptionLevel::Application;
}

std::string hexOf(uint64_t v) {
  // The longest result is 2 characters of prefix, 16 digits and the terminator, 19 bytes in all.
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

// All state of one connection. The arrays of three are indexed by encryption level: 0 is Initial,
// 1 is Handshake and 2 is 1-RTT. A null entry in rx or tx means that the level has no keys, either
// not yet or no longer, and the code tests for that before it uses a level.
struct Connection::Impl {
  Config cfg;
  // scid is our own id and dcid the one we address the server by. dcid changes during the
  // connection, while originalDcid keeps the first random value, which the Retry tag and the
  // server's transport parameters are checked against.
  std::vector<uint8_t> scid, dcid, originalDcid, retryScid, retryToken;
  bool retried = false, receivedFromServer = false, dcidFromServer = false;

  std::unique_ptr<TlsHandshake> tls;
  std::array<std::unique_ptr<PacketProtection>, 3> rx, tx;
  // rxNext is derived ahead of time so that a packet with a flipped phase bit can be tried at
  // once. rxPrev still opens packets that were sent before an update but arrive after it.
  std::unique_ptr<PacketProtection> rxNext, rxPrev;  // 1-RTT key phases
  uint8_t keyPhase = 0;
  bool initialDiscarded = false, handshakeDiscarded = false;

  std::array<SendBuffer, 3> cryptoSend;
  std::array<RecvBuffer, 3> cryptoRecv;
  std::array<AckTracker, 3> acks{AckTracker(true), AckTracker(true), AckTracker(false)};
  std::array<uint64_t, 3> nextPN{0, 0, 0};
  // Probe packets still owed at each level. onTimeout sets the count to 2 and buildPacket lowers
  // it for each probe that asks for an ACK; while it is above zero, 1-RTT packets pass the
  // congestion controller's limits.
  std::array<unsigned, 3> probes{0, 0, 0};

  RTTStats rtt;
  LossRecovery recovery{rtt};
  PathMTU pmtu;
  size_t ccDatagramSize = 0;  // the largest size the controller was told of
  std::unique_ptr<SendAlgorithm> cc;

  TransportParams peer;
  bool peerParamsApplied = false;
  bool handshakeDone = false, handshakeConfirmed = false;

  // Streams (only the client's own bidirectional ones).
  std::map<int64_t, Stream> streams;
  uint64_t nextStreamIndex = 0;
  uint64_t peerMaxStreamsBidi = 0;
  SendCredit connSend;
  ReceiveWindow connRecv{0, 0};
  // Sum of the growth of the streams' highest received offsets. Connection flow control works on
  // this sum and not on bytes arrived, so data received twice counts once.
  uint64_t connRecvHighestSum = 0;
  struct PendingReset {
    int64_t id;
    uint64_t code, finalSize;
  };
  std::vector<PendingReset> resets;
  std::vector<std::array<uint8_t, 8>> pathResponses;
  std::vector<uint64_t> retireCids;
  struct PeerCid {
    std::vector<uint8_t> cid;
    std::array<uint8_t, 16> token;
  };
  std::map<uint64_t, PeerCid> peerCids;  // by sequence number
  // Sequence number of the id now in dcid. The id from the handshake is number 0 and is not held
  // in peerCids.
  uint64_t activeCidSeq = 0;
  // A flag without a value: the limit is read when the frame is written, so a delayed or repeated
  // frame carries the newest one.
  bool maxDataDue = false;

  DatagramQueue dgOut{kDatagramQueueCap}, dgIn{kDatagramQueueCap};

  // Lifecycle.
  enum class State { Open, Closing, Closed } state = State::Open;
  // Text for the local caller. What the server is told is held apart, in closeCode, closeFrameType
  // and closeWireReason.
  std::string closeText;
  bool peerClosed = false;
  bool closeApplication = false;
  uint64_t closeCode = 0, closeFrameType = 0;
  std::string closeWireReason;

  Time started{}, lastActivity{}, lastAckElicitingSent{};
  bool pingDue = false;
  bool elicitingSinceReceive = false;  // restarts the idle timer once per received packet

  ConnectionStats st;
  // Members and not locals, so that their storage is reused from one ACK or timeout to the next.
  // Their contents hold only until the next such call.
  std::vector<SentPacket> ackedPkts, lostPkts;
  std::vector<AckedPacketInfo> ackedInfo;
  std::vector<LostPacketInfo> lostInfo;
  Frame frame;
  // Packets are copied here and decrypted in place, since the caller's datagram is read-only.
  std::vector<uint8_t> scratch = std::vector<uint8_t>(65536);

  void log(const std::string& line) const { emit(cfg.log, line); }

  // ---- keys ----
  Status installInitialKeys() {
    // Both Initial keys come from dcid, so this has to run again when a Retry replaces it. The
    // client reads with the server's secret and writes with its own.
    auto s = initialSecrets(dcid);
    auto r = PacketProtection::fromSecret(CipherSuite::Aes128Gcm, s.server);
    auto w = PacketProtection::fromSecret(CipherSuite::Aes128Gcm, s.client);
    if (!r) return fail(r.error());
    if (!w) return fail(w.error());
    rx[0] = std::move(*r);
    tx[0] = std::move(*w);
    return {};
  }

  // Called back by the TLS handshake when it has secrets for a level. Either span may be empty, in
  // which case only the other direction gets a key.
  void onSecrets(EncryptionLevel level, CipherSuite suite, std::span<const uint8_t> rd, std::span<const uint8_t> wr) {
    size_t i = size_t(level);
    if (!rd.empty()) {
      auto r = PacketProtection::fromSecret(suite, rd);
      if (r) {
        rx[i] = std::move(*r);
        if (level == EncryptionLevel::Application) {
          // A key update changes the packet key but not the header protection key, so the present
          // one is handed on to the next phase.
          auto n = rx[i]->nextPhase(rx[i]->hpKey());
          if (n) rxNext = std::move(*n);
        }
      }
    }
    if (!wr.empty()) {
      auto w = PacketProtection::fromSecret(suite, wr);
      if (w) tx[i] = std::move(*w);
    }
    if (level == EncryptionLevel::Handshake) recovery.setHasHandshakeKeys();
  }

  // Runs when the first Handshake packet has been built. With the keys gone, onProtected rejects
  // further packets of this level and levelHasWork reports nothing for it; owed probes are cleared
  // because they could no longer be sent. Repeated calls do nothing.
  void discardInitial() {
    if (initialDiscarded) return;
    initialDiscarded = true;
    rx[0].reset();
    tx[0].reset();
    recovery.discardSpace(PNSpace::Initial);
    probes[0] = 0;
  }
  // The counterpart for the Handshake level, run on HANDSHAKE_DONE, when the server needs nothing
  // more from that level.
  void discardHandshake() {
    if (handshakeDiscarded) return;
    handshakeDiscarded = true;
    rx[1].reset();
    tx[1].reset();
    recovery.discardSpace(PNSpace::Handshake);
    probes[1] = 0;
  }

  // ---- closing ----
  void closeWithError(uint64_t code, std::string text, uint64_t frameType = 0) {
    // The first error wins and later ones are ignored. Closing is a short stage in which send
    // still has one CONNECTION_CLOSE datagram to build, and nextTimeout reports a time already
    // past so that the caller gets to it at once. The text stays local: the server receives the
    // code and the frame type.
    if (state != State::Open) return;
    log("quic: closing: " + text);
    closeText = std::move(text);
    closeApplication = false;
    closeCode = code;
    closeFrameType = frameType;
    closeWireReason.clear();
    state = State::Closing;
  }
  // Ends the connection without telling the server, for cases where it has closed already, has
  // lost its state, or cannot be reached. Datagrams waiting to be sent are discarded, but those
  // already received can still be read.
  void closeSilently(std::string text) {
    if (state == State::Closed) return;
    if (closeText.empty()) closeText = std::move(text);
    state = State::Closed;
    dgOut.clear();
  }

  // ---- receiving ----
  void receive(std::span<const uint8_t> datagram, Time now) {
    if (state != State::Open) return;
    st.bytesReceived += datagram.size();
    size_t off = 0;
    bool first = true;
    // A datagram may hold several packets back to back, and each header tells where its packet
    // ends. The loop stops as soon as a packet has closed the connection.
    while (off < datagram.size() && state == State::Open) {
      auto rest = datagram.subspan(off);
      auto h = parsePacketHeader(rest, scid.size());
      if (!h) {
        // A stateless reset is made to look like an ordinary short-header packet, so it shows only
        // as a first packet that cannot be parsed or opened. The token sits at the end of the
        // datagram, hence the whole datagram is passed.
        if (first) checkStatelessReset(datagram);
        ++st.packetsDropped;
        return;
      }
      auto pkt = rest.first(h->length);
      // Advanced before the switch, so that a skipped packet does not stop the ones behind it from
      // being read.
      off += h->length;
      bool wasFirst = first;
      first = false;
      switch (h->type) {
        // Version negotiation and Retry packets have no length field and take up the rest of the
        // datagram, so nothing can follow them.
        case PacketType::VersionNegotiation: onVersionNegotiation(*h); return;
        case PacketType::Retry: onRetry(*h, pkt); return;
        case PacketType::ZeroRTT: ++st.packetsDropped; continue;
        default: break;
      }
      // A packet that does not open is dropped without closing the connection, since it may be
      // damaged, forged, or simply ahead of its keys. Packets behind it still get their turn.
      if (!onProtected(*h, pkt, now)) {
        ++st.packetsDropped;
        if (wasFirst && h->type == PacketType::OneRTT) checkStatelessReset(datagram);
      }
    }
  }

  void checkStatelessReset(std::span<const uint8_t> datagram) {
    // The smallest stateless reset has 5 bytes that resemble a packet start, followed by the
    // 16-byte token.
    if (datagram.size() < 21) return;
    auto tail = datagram.last(16).data();
    auto matches = [&](const std::array<uint8_t, 16>& t) { return CRYPTO_memcmp(t.data(), tail, 16) == 0; };
    bool hit = peer.statelessResetToken && matches(*peer.statelessResetToken);
    // The server may use the token of an id other than the active one, so the tokens of the ids
    // held are compared too.
    for (const auto& [seq, c] : peerCids) hit = hit || matches(c.token);
    if (hit) closeSilently("quic: connection reset by the server (stateless reset)");
  }

  void onVersionNegotiation(const PacketHeader& h) {
    // Only before anything else came from the server, and only for our own packets.
    if (receivedFromServer || retried) return;
    if (!std::equal(h.dcid.begin(), h.dcid.end(), scid.begin(), scid.end())) return;
    std::string offered;
    // Versions are 4-byte big-endian numbers; a shorter piece at the end is ignored.
    for (size_t i = 0; i + 4 <= h.versions.size(); i += 4) {
      uint32_t v = uint32_t(h.versions[i]) << 24 | uint32_t(h.versions[i + 1]) << 16 |
                   uint32_t(h.versions[i + 2]) << 8 | h.versions[i + 3];
      if (v == kVersion1) return;  // a forged or confused packet: it names our version
      offered += (offered.empty() ? "" : ", ") + hexOf(v);
    }
    // No packet is sent in reply, because there is no version in which the server would understand
    // one.
    closeSilently("quic: no common version with the server (it offers " + offered + ")");
  }

  void onRetry(const PacketHeader& h, std::span<const uint8_t> pkt) {
    // A Retry counts once, only before a packet from the server has been authenticated, and only
    // with a token, since the token is its whole purpose.
    if (receivedFromServer || retried || h.token.empty()) return;
    if (!std::equal(h.dcid.begin(), h.dcid.end(), scid.begin(), scid.end())) return;
    // A Retry has to bring a new server id. One that repeats the id we already use is ignored.
    if (std::equal(h.scid.begin(), h.scid.end(), dcid.begin(), dcid.end())) return;
    // The tag is computed over the id of our first Initial packet, which ties the Retry to that
    // packet. It must be checked before any state below changes.
    if (!retryTagValid(originalDcid, pkt)) return;
    retried = true;
    retryToken.assign(h.token.begin(), h.token.end());
    retryScid.assign(h.scid.begin(), h.scid.end());
    dcid = retryScid;
    // The Initial keys depend on dcid, so they are derived anew between the change of id and the
    // next packet.
    if (!installInitialKeys()) {
      closeSilently("quic: cannot derive keys after retry");
      return;
    }
    // The ClientHello goes again, under the new keys, with the token.
    cryptoSend[0].onLost(0, cryptoSend[0].sentEnd(), false);
    // Packets sent before the Retry will not be acknowledged, so recovery drops them. nextPN is
    // left alone on purpose: packet numbers continue across a Retry.
    recovery.discardSpace(PNSpace::Initial);
    log("quic: server asked for a retry");
  }

  // Opens one encrypted packet and processes its frames. False means that it could not be opened,
  // and receive counts it as dropped. True means that it was authentic, even when it turned out to
  // be a duplicate or made the connection close.
  bool onProtected(const PacketHeader& h, std::span<const uint8_t> pkt, Time now) {
    EncryptionLevel level = levelOf(h.type);
    size_t li = size_t(level);
    PacketProtection* key = rx[li].get();
    if (!key) return false;
    if (h.type != PacketType::OneRTT && !std::equal(h.dcid.begin(), h.dcid.end(), scid.begin(), scid.end()))
      return false;
    // The header protection sample starts 4 bytes after the start of the packet number, whatever
    // the number's real length, so a shorter packet cannot be unmasked.
    if (pkt.size() < h.pnOffset + 4 + HeaderProtection::kSampleSize) return false;
    uint8_t* p = scratch.data();
    std::copy(pkt.begin(), pkt.end(), p);
    std::span<uint8_t> buf(p, pkt.size());
    if (!applyHeaderProtection(key->headerProtection(), buf, h.pnOffset, true)) return false;
    // The length bits are masked by header protection too, so they can be read only after the step
    // above.
    size_t pnLen = (p[0] & 3) + 1;
    uint64_t truncated = 0;
    for (size_t i = 0; i < pnLen; ++i) truncated = truncated << 8 | p[h.pnOffset + i];
    // The header carries only the low bytes; the full number is the candidate closest to the one
    // expected next. With 0x1fe as the largest seen, a single byte 0x05 stands for 0x205.
    uint64_t pn = decodePacketNumber(acks[li].largest(), truncated, pnLen);
    size_t hdrLen = h.pnOffset + pnLen;
    std::span<const uint8_t> header(p, hdrLen);
    uint8_t* payload = p + hdrLen;
    size_t sealedLen = pkt.size() - hdrLen;
    bool phaseChanged = false;
    // A differing phase bit means either a key update or a late packet from before the last one.
    // The next key is tried first and then the previous one.
    if (level == EncryptionLevel::Application && ((p[0] >> 2) & 1) != keyPhase) {
      if (rxNext && rxNext->open(pn, header, payload, sealedLen)) {
        phaseChanged = true;
      } else {
        // Undo the failed attempt's damage: reload the ciphertext.
        std::copy(pkt.begin() + long(hdrLen), pkt.end(), payload);
        if (!rxPrev || !rxPrev->open(pn, header, payload, sealedLen)) return false;
      }
    } else if (!key->open(pn, header, payload, sealedLen)) {
      return false;
    }
    // Keys move on only after a packet has opened with the next one, so a damaged or forged phase
    // bit cannot cause an update.
    if (phaseChanged) rotateKeys();
    size_t payloadLen = sealedLen - kAEADTagSize;
    ++st.packetsReceived;
    // These bits are hidden by header protection and covered by the packet's authentication, so
    // they mean something only once the packet has opened. Short and long headers keep them in
    // different positions.
    uint8_t reserved = h.type == PacketType::OneRTT ? (p[0] & 0x18) : (p[0] & 0x0c);
    if (reserved) {
      closeWithError(kProtocolViolation, "quic: reserved header bits set");
      return true;
    }
    // The frames of a repeated packet have had their effect already and must not be applied a
    // second time.
    if (acks[li].isDuplicate(pn)) return true;
    // The server picks its own id in its first Initial packet, and later packets must be addressed
    // to that id. onHandshakeComplete compares it with the transport parameters.
    if (h.type == PacketType::Initial && !dcidFromServer) {
      dcid.assign(h.scid.begin(), h.scid.end());
      dcidFromServer = true;
    }
    // From here on version negotiation and Retry packets are ignored, because the server has
    // proved that it speaks our version.
    receivedFromServer = true;
    lastActivity = now;
    elicitingSinceReceive = false;
    recovery.setLastActivity(now);
    bool eliciting = false;
    if (!processFrames(level, {payload, payloadLen}, now, eliciting)) return true;
    // Recorded only after the frames were processed, so that an ACK is not promised for a packet
    // whose contents closed the connection.
    acks[li].onPacketReceived(pn, eliciting, now);
    return true;
  }

  void rotateKeys() {
    // The order matters: the current key is kept as the previous one before the next takes its
    // place, and the phase after that is derived from the new current key. The sending key moves
    // in the same step, because keyPhase also goes into our own headers and the server expects an
    // answer in the new phase.
    rxPrev = std::move(rx[2]);
    rx[2] = std::move(rxNext);
    auto n = rx[2]->nextPhase(rx[2]->hpKey());
    if (n) rxNext = std::move(*n);
    auto t = tx[2]->nextPhase(tx[2]->hpKey());
    if (t) tx[2] = std::move(*t);
    keyPhase ^= 1;
    log("quic: the server updated the keys");
  }

  // Tells whether a frame kind may appear at a level; before 1-RTT that is only what the handshake
  // itself needs. The close variant is read from the frame member, so this is valid only for the
  // frame just parsed.
  bool allowedAt(EncryptionLevel level, FrameKind k) const {
    if (level == EncryptionLevel::Application) return true;
    return k == FrameKind::Padding || k == FrameKind::Ping || k == FrameKind::Ack || k == FrameKind::Crypto ||
           (k == FrameKind::ConnectionClose && !frame.applicationClose);
  }

  bool processFrames(EncryptionLevel level, std::span<const uint8_t> payload, Time now, bool& eliciting) {
    // A packet must hold at least one frame, so an authentic but empty one is a protocol error.
    if (payload.empty()) {
      closeWithError(kProtocolViolation, "quic: packet without frames");
      return false;
    }
    WireReader r(payload);
    while (!r.empty() && state == State::Open) {
      Frame& f = frame;
      FrameParse res = parseFrame(r, f);
      if (res == FrameParse::UnknownType) {
        closeWithError(kFrameEncodingError, "quic: unknown frame type " + hexOf(f.type), f.type);
        return false;
      }
      if (res == FrameParse::Malformed) {
        closeWithError(kFrameEncodingError, "quic: malformed frame of type " + hexOf(f.type), f.type);
        return false;
      }
      if (!allowedAt(level, f.kind)) {
        closeWithError(kProtocolViolation, "quic: frame type " + hexOf(f.type) + " not allowed at this level", f.type);
        return false;
      }
      // One frame that asks for an acknowledgement is enough to make the whole packet ask for one.
      if (ackEliciting(f.kind)) eliciting = true;
      if (!onFrame(level, f, now)) return false;
    }
    return state == State::Open;
  }

  // Applies one frame. False stops the rest of the packet, which happens when the frame has closed
  // the connection.
  bool onFrame(EncryptionLevel level, const Frame& f, Time now) {
    switch (f.kind) {
      // These need no action. A PING has its effect through the acknowledgement that processFrames
      // arranges for.
      case FrameKind::Padding:
      case FrameKind::Ping:
      case FrameKind::NewToken:
      case FrameKind::PathResponse:
      case FrameKind::DataBlocked:
      case FrameKind::StreamDataBlocked:
      case FrameKind::StreamsBlocked:
        return true;
      case FrameKind::Ack: return onAck(level, f, now);
      case FrameKind::Crypto: return onCrypto(level, f, now);
      case FrameKind::Stream: return onStream(f);
      case FrameKind::ResetStream: {
        Stream* s = streamFor(f.streamId, f.type);
        // A null stream is either one of ours that is gone already, where the frame is ignored, or
        // a violation for which streamFor has begun closing. The state tells which.
        if (!s) return state == State::Open;
        // For this frame the offset field holds the final size. It must lie within the stream's
        // window, and inserting an empty range with the end mark makes it agree with an end
        // learned earlier.
        if (!s->recvWindow.onReceived(f.offset) || !s->recv.insert(f.offset, {}, true)) {
          closeWithError(kFinalSizeError, "quic: bad final size in RESET_STREAM", f.type);
          return false;
        }
        s->resetByPeer = true;
        return true;
      }
      case FrameKind::StopSending: {
        Stream* s = streamFor(f.streamId, f.type);
        if (s) resets.push_back({s->id, f.errorCode, s->send.writtenEnd()});
        return state == State::Open;
      }
      case FrameKind::MaxData: connSend.raise(f.value); return true;
      case FrameKind::MaxStreamData: {
        Stream* s = streamFor(f.streamId, f.type);
        if (s) s->sendCredit.raise(f.value);
        return state == State::Open;
      }
      case FrameKind::MaxStreams:
        // The limit only rises, since frames can arrive out of order and an older one may carry a
        // smaller value.
        if (f.bidi) peerMaxStreamsBidi = std::max(peerMaxStreamsBidi, f.value);
        return true;
      case FrameKind::NewConnectionID: return onNewConnectionID(f);
      case FrameKind::RetireConnectionID: return true;  // we never issue more than one id
      case FrameKind::PathChallenge: {
        std::array<uint8_t, 8> d;
        std::copy(f.data.begin(), f.data.end(), d.begin());
        // At most eight answers wait at a time; further challenges go unanswered, which bounds the
        // memory a flood of them can take.
        if (pathResponses.size() < 8) pathResponses.push_back(d);
        return true;
      }
      case FrameKind::ConnectionClose: {
        std::string reason(f.reason.begin(), f.reason.end());
        // Set before closing so that closedByPeer can tell this ending from a local one. No close
        // is sent back.
        peerClosed = true;
        if (f.applicationClose)
          closeSilently("quic: closed by the server (code " + std::to_string(f.errorCode) + "): " + reason);
        else
          closeSilently("quic: closed by the server with transport error " + hexOf(f.errorCode) +
                        (reason.empty() ? "" : ": " + reason));
        return false;
      }
      case FrameKind::HandshakeDone:
        // The server confirms the handshake only after it is complete on both sides, so an earlier
        // frame is an error. Confirmation also allows path-MTU probes and ends the need for the
        // Handshake keys.
        if (!handshakeDone) {
          closeWithError(kProtocolViolation, "quic: HANDSHAKE_DONE before the handshake completed", f.type);
          return false;
        }
        handshakeConfirmed = true;
        recovery.setHandshakeConfirmed();
        discardHandshake();
        return true;
      case FrameKind::Datagram: {
        // A DATAGRAM frame larger than we announced is a violation (RFC 9221 section 3).
        size_t frameSize = 1 + f.data.size() + (f.type == frame_type::kDatagramWithLength ? varintSize(f.data.size()) : 0);
        // The announced limit covers the whole frame: a 1200-byte payload with a length field
        // counts as 1203, with one byte of type and two of length.
        if (!cfg.enableDatagrams || frameSize > cfg.maxDatagramFrameSize) {
          closeWithError(kProtocolViolation, "quic: unexpected DATAGRAM frame", f.type);
          return false;
        }
        // A full queue costs the datagram and not the connection, as datagrams carry no promise of
        // delivery.
        if (!dgIn.push(f.data)) ++st.datagramsDropped;
        else ++st.datagramsReceived;
        return true;
      }
    }
    return true;
  }

  bool onAck(EncryptionLevel level, const Frame& f, Time now) {
    PNSpace space = spaceOf(level);
    size_t si = size_t(space);
    // The first range holds the highest number acknowledged. nextPN is the first number not yet
    // used, so reaching it means that the server acknowledges something it cannot have seen.
    if (f.ackRanges.front().largest >= nextPN[si]) {
      closeWithError(kProtocolViolation, "quic: ACK of a packet never sent", f.type);
      return false;
    }
    Duration delay{};
    if (level == EncryptionLevel::Application) {
      // The delay is sent scaled down by a power of two. Until the server's parameters are known
      // the protocol default of 3 applies, so a raw value of 100 stands for 800 microseconds.
      uint64_t exp = peerParamsApplied ? peer.ackDelayExponent : 3;
      delay = std::chrono::microseconds(std::min<uint64_t>(f.ackDelay, 1ull << 36) << exp);
    }
    // Must be read before recovery processes the ACK, because that takes the acknowledged and lost
    // packets out of the count, and the controller needs the value from before the event.
    uint64_t priorAppInFlight = recovery.bytesInFlight(PNSpace::Application);
    recovery.onAckReceived(space, f.ackRanges, delay, now, ackedPkts, lostPkts);
    if (level == EncryptionLevel::Handshake) recovery.setHandshakeConfirmed();  // the server has our handshake packets
    for (auto& p : ackedPkts) {
      // This packet carried an ACK of ours, and now the server has it. The tracker is told up to
      // which number our acknowledgements have arrived.
      if (p.ackLargest >= 0) acks[si].onAckAcknowledged(uint64_t(p.ackLargest));
      onPacketAcked(p, now);
    }
    onPacketsLost(lostPkts, now);
    if (space == PNSpace::Application && (!ackedPkts.empty() || !lostPkts.empty())) {
      // Path-MTU probes never went to the controller.
      ackedInfo.clear();
      lostInfo.clear();
      for (auto& p : ackedPkts)
        if (!p.mtuProbe) ackedInfo.push_back({int64_t(p.pn), p.bytes, now});
      for (auto& p : lostPkts)
        if (!p.mtuProbe) lostInfo.push_back({int64_t(p.pn), p.bytes});
      // When the event concerned nothing but path-MTU probes, the controller hears nothing of it.
      if (ackedInfo.empty() && lostInfo.empty()) return true;
      cc->MaybeExitSlowStart();
      for (auto& a : ackedInfo) cc->OnPacketAcked(a.packetNumber, a.bytesAcked, priorAppInFlight, now);
      for (auto& l : lostInfo) cc->OnCongestionEvent(l.packetNumber, l.bytesLost, priorAppInFlight);
      cc->OnCongestionEventEx(priorAppInFlight, now, ackedInfo, lostInfo);
    }
    return true;
  }

  // Settles one acknowledged packet. CRYPTO and STREAM ranges are released from their send
  // buffers; the other recorded frames need no follow-up once they have arrived.
  void onPacketAcked(const SentPacket& p, Time now) {
    if (p.mtuProbe) {
      if (pmtu.onProbeAcked(p.pn, now)) {
        // The controller's datagram size only grows (after a fall it keeps the larger one).
        if (pmtu.current() > ccDatagramSize) {
          ccDatagramSize = pmtu.current();
          cc->SetMaxDatagramSize(ccDatagramSize);
        }
        log("quic: the path carries packets of " + std::to_string(pmtu.current()) + " bytes");
      }
      return;
    }
    pmtu.onPacketAcked(p.pn, p.bytes);
    for (const auto& fr : p.frames) {
      switch (fr.kind) {
        case SentFrame::Crypto: cryptoSend[size_t(fr.id)].onAcked(fr.offset, fr.length, false); break;
        case SentFrame::Stream: {
          // The stream may be gone, since streamReset erases it while its packets are still in
          // flight.
          auto it = streams.find(fr.id);
          if (it != streams.end()) it->second.send.onAcked(fr.offset, fr.length, fr.fin);
          break;
        }
        default: break;
      }
    }
  }

  void onPacketsLost(std::vector<SentPacket>& lost, Time now) {
    // A lost path-MTU probe is a normal outcome of the search and carried no data, so it is
    // counted apart and nothing is queued again.
    for (auto& p : lost) {
      if (p.mtuProbe) {
        ++st.mtuProbesLost;
        pmtu.onProbeLost(p.pn, now);
        continue;
      }
      ++st.packetsLost;
      if (pmtu.onPacketLost(p.pn, p.bytes, now))
        log("quic: packets larger than " + std::to_string(PathMTU::kBase) +
            " bytes stopped getting through; back to " + std::to_string(pmtu.current()));
      requeue(p);
    }
  }

  // Puts the contents of a packet back into the queues. Data returns as byte ranges and window
  // updates as flags, so they go out with the current limit. onTimeout also calls this for packets
  // that are still in flight; the same bytes may then arrive twice, and the receiver sorts that
  // out by offset.
  void requeue(const SentPacket& p) {
    for (const auto& fr : p.frames) {
      switch (fr.kind) {
        case SentFrame::Crypto:
          // Once the level's keys are gone its CRYPTO data can no longer be sent, so it is left
          // alone.
          if (tx[size_t(fr.id)]) cryptoSend[size_t(fr.id)].onLost(fr.offset, fr.length, false);
          break;
        case SentFrame::Stream: {
          auto it = streams.find(fr.id);
          if (it != streams.end()) it->second.send.onLost(fr.offset, fr.length, fr.fin);
          break;
        }
        case SentFrame::MaxData: maxDataDue = true; break;
        case SentFrame::MaxStreamData: {
          auto it = streams.find(fr.id);
          if (it != streams.end()) it->second.maxStreamDataDue = true;
          break;
        }
        // A ResetStream record reuses the generic fields: offset holds the error code and length
        // the final size. writeAppFrames fills them in the same order.
        case SentFrame::ResetStream: resets.push_back({fr.id, fr.offset, fr.length}); break;
        default: break;
      }
    }
  }

  bool onCrypto(EncryptionLevel level, const Frame& f, Time now) {
    size_t li = size_t(level);
    RecvBuffer& rb = cryptoRecv[li];
    if (f.offset + f.data.size() > rb.readOffset() + kMaxCryptoBuffered) {
      closeWithError(kCryptoBufferExceeded, "quic: too much CRYPTO data buffered", f.type);
      return false;
    }
    rb.insert(f.offset, f.data, false);
    // The data lies behind a gap and stays buffered until the missing part arrives, as TLS needs
    // its bytes in order.
    if (rb.readable() == 0) return true;
    auto data = rb.takeAll();
    // Remembered before TLS gets the data, so that the change to complete is seen exactly when it
    // happens. CRYPTO data that arrives after the handshake does not run onHandshakeComplete
    // again.
    bool wasDone = tls->complete();
    auto res = tls->receive(level, data);
    if (!res) {
      closeWithError(kCryptoError + tls->alert(), res.error().message(), f.type);
      return false;
    }
    if (!wasDone && tls->complete()) return onHandshakeComplete(now);
    return true;
  }

  // Checks the server's transport parameters and puts them into force. It fails when they are
  // absent, do not decode, or contradict the connection ids seen on the wire, and then the
  // connection closes before any application data is sent.
  bool onHandshakeComplete(Time now) {
    if (!tls->peerSentTransportParams()) {
      closeWithError(kTransportParameterError, "quic: the server sent no transport parameters");
      return false;
    }
    auto p = decodeTransportParams(tls->peerTransportParams());
    if (!p) {
      closeWithError(kTransportParameterError, p.error().message());
      return false;
    }
    peer = *p;
    auto same = [](const std::optional<std::vector<uint8_t>>& a, const std::vector<uint8_t>& b) {
      return a && *a == b;
    };
    // The ids in packet headers were taken over before the server had proved its identity. The
    // parameters are covered by the handshake, so comparing the two exposes tampering on the way.
    // A Retry id must be present exactly when there was a Retry.
    if (!same(peer.originalDcid, originalDcid) || !same(peer.initialScid, dcid) ||
        (retried != peer.retryScid.has_value()) || (retried && !same(peer.retryScid, retryScid))) {
      closeWithError(kTransportParameterError, "quic: the server's connection ids do not match its parameters");
      return false;
    }
    peerParamsApplied = true;
    connSend.raise(peer.initialMaxData);
    peerMaxStreamsBidi = peer.initialMaxStreamsBidi;
    recovery.setPeerMaxAckDelay(std::chrono::milliseconds(peer.maxAckDelayMs));
    // With discovery on, probes may raise the size up to our maximum or the server's, whichever is
    // smaller. Without it the initial size becomes the ceiling, or less when the server accepts
    // less.
    if (cfg.pathMTUDiscovery)
      pmtu.start(std::min<uint64_t>(cfg.maxPacketSize, peer.maxUdpPayloadSize), now);
    else
      pmtu.lowerLimit(std::min<uint64_t>(cfg.initialPacketSize, peer.maxUdpPayloadSize), now);
    // From here on openStream and sendDatagram are allowed and writeAppFrames takes part in
    // building packets.
    handshakeDone = true;
    lastActivity = now;
    log("quic: handshake complete, alpn " + tls->alpn() + ", datagrams " +
        (peer.maxDatagramFrameSize > 0 ? "on" : "off"));
    return true;
  }

  bool onNewConnectionID(const Frame& f) {
    // A server that chose an empty id cannot replace it later.
    if (dcid.empty()) {
      closeWithError(kProtocolViolation, "quic: NEW_CONNECTION_ID with a zero-length connection id", f.type);
      return false;
    }
    // The frame may be a retransmission, so a number already held is left as it is.
    if (!peerCids.count(f.value) && f.value >= activeCidSeq) {
      PeerCid c;
      c.cid.assign(f.data.begin(), f.data.end());
      std::copy(f.resetToken.begin(), f.resetToken.end(), c.token.begin());
      peerCids.emplace(f.value, std::move(c));
    }
    // For example, with id 0 active, ids 1 and 2 held and a limit of 2, ids 0 and 1 are retired
    // and 2 becomes active. The frame's own id was stored above, so it can be the replacement.
    if (f.retirePriorTo > activeCidSeq) {
      // Switch to the oldest id still allowed and retire the ones before it.
      for (uint64_t s = activeCidSeq; s < f.retirePriorTo; ++s) {
        retireCids.push_back(s);
        peerCids.erase(s);
      }
      auto it = peerCids.lower_bound(f.retirePriorTo);
      if (it == peerCids.end()) {
        closeWithError(kProtocolViolation, "quic: all connection ids retired", f.type);
        return false;
      }
      activeCidSeq = it->first;
      dcid = it->second.cid;
    }
    if (peerCids.size() > 8) {
      closeWithError(0x09, "quic: too many connection ids", f.type);  // CONNECTION_ID_LIMIT_ERROR
      return false;
    }
    return true;
  }

  // Finds a stream or judges the frame that names it. The lowest bit of an id tells who opened the
  // stream, and the id shifted right by two is its index: id 8 is index 2, valid once three
  // streams have been opened. Null comes with a closing connection for ids we never used and for
  // server streams, and without one for a stream of ours that no longer exists.
  Stream* streamFor(int64_t id, uint64_t frameType) {
    auto it = streams.find(id);
    if (it != streams.end()) return &it->second;
    bool ours = (id & 1) == 0;
    if (ours && uint64_t(id >> 2) >= nextStreamIndex) {
      closeWithError(kStreamStateError, "quic: frame for a stream we never opened", frameType);
    } else if (!ours) {
      closeWithError(kStreamLimitError, "quic: the server opened a stream", frameType);
    }
    return nullptr;  // one of ours, already finished
  }

  bool onStream(const Frame& f) {
    Stream* s = streamFor(int64_t(f.streamId), f.type);
    if (!s) return state == State::Open;
    uint64_t end = f.offset + f.data.size();
    uint64_t before = s->recvWindow.highest();
    if (!s->recvWindow.onReceived(end)) {
      closeWithError(kFlowControlError, "quic: stream data beyond the window", f.type);
      return false;
    }
    // Only the growth counts for the connection: with 1000 as the highest offset so far, a frame
    // of 500 bytes at 800 ends at 1300 and adds 300.
    uint64_t grown = s->recvWindow.highest() - before;
    connRecvHighestSum += grown;
    if (!connRecv.onReceived(connRecvHighestSum)) {
      closeWithError(kFlowControlError, "quic: data beyond the connection window", f.type);
      return false;
    }
    // Stored only after both windows have accepted the range, so the windows bound what can be
    // buffered.
    if (!s->recv.insert(f.offset, f.data, f.fin)) {
      closeWithError(kFinalSizeError, "quic: stream final size changed", f.type);
      return false;
    }
    return true;
  }

  // ---- sending ----
  bool canSendAppData(Time now) {
    // The controller governs 1-RTT packets alone: it is told only of those, so only their bytes
    // are counted here.
    uint64_t inflight = recovery.bytesInFlight(PNSpace::Application);
    return cc->CanSend(inflight) && cc->HasPacingBudget(now);
  }

  bool hasAppDataPending() const {
    if (!dgOut.empty() || pingDue || maxDataDue || !resets.empty() || !pathResponses.empty() || !retireCids.empty())
      return true;
    // Asking the send buffer for its next range takes nothing out. The credit is included so that
    // data blocked by flow control does not count as pending.
    for (const auto& [id, s] : streams)
      if (s.maxStreamDataDue || s.send.next(kMaxUDPPayload, std::min(s.sendCredit.available(), connSend.available())))
        return true;
    return false;
  }

  // Tells whether a level is worth trying. True does not promise a packet, because buildPacket may
  // still return 0 when the controller holds the data back.
  bool levelHasWork(size_t li, Time now) const {
    if (!tx[li]) return false;
    const AckTracker& a = acks[li];
    auto dl = a.ackDeadline();
    if (dl && *dl <= now) return true;
    if (probes[li]) return true;
    if (cryptoSend[li].hasPending()) return true;
    if (li == 2 && handshakeDone && hasAppDataPending()) return true;
    return false;
  }

  // mtuProbe: PING and PADDING up to out's size, nothing else (an ACK in a
  // probe that the path drops would be lost with it).
  size_t buildPacket(size_t li, Time now, std::span<uint8_t> out, size_t padTo, bool mtuProbe = false,
                     bool withAck = true) {
    // Writes one packet at the start of out and returns its size, or 0 when there is no room or
    // nothing to say. The level must have a sending key. Frames are written straight to the place
    // where they are then encrypted, behind a header whose size is settled first.
    EncryptionLevel level = EncryptionLevel(li);
    PNSpace space = spaceOf(level);
    PacketProtection& key = *tx[li];
    uint64_t pn = nextPN[li];
    // The further the number is ahead of the last one acknowledged, the more of its bytes the
    // receiver needs to restore it.
    size_t pnLen = packetNumberLength(pn, recovery.largestAcked(space));
    WireWriter w(out);
    size_t lengthAt = 0;
    if (level == EncryptionLevel::Application) {
      w.u8(uint8_t(0x40 | (keyPhase << 2) | (pnLen - 1)));
      w.bytes(dcid);
    } else {
      uint8_t type = level == EncryptionLevel::Initial ? 0 : 2;
      w.u8(uint8_t(0xc0 | (type << 4) | (pnLen - 1)));
      w.uint(kVersion1, 4);
      w.u8(uint8_t(dcid.size()));
      w.bytes(dcid);
      w.u8(uint8_t(scid.size()));
      w.bytes(scid);
      if (level == EncryptionLevel::Initial) {
        // The token from a Retry goes into every later Initial packet. Before a Retry it is empty
        // and its length is written as 0.
        w.varint(retryToken.size());
        w.bytes(retryToken);
      }
      // The length is not known yet, so a varint of fixed two-byte width is reserved. It holds
      // values up to 16383, more than a packet here needs.
      lengthAt = w.size();
      w.varintN(0, 2);  // patched below
    }
    size_t pnOffset = w.size();
    w.uint(pn & 0xffffffffu, pnLen);
    if (w.failed() || w.remaining() < kAEADTagSize + 8) return 0;
    size_t hdrLen = w.size();
    size_t payloadCap = out.size() - hdrLen - kAEADTagSize;
    std::span<uint8_t> payloadBuf = out.subspan(hdrLen, payloadCap);
    WireWriter pw(payloadBuf);

    SentPacket sp;
    sp.pn = pn;
    sp.sentTime = now;
    bool eliciting = false;
    bool isProbe = probes[li] > 0 && !mtuProbe;

    // ACK first.
    AckTracker& at = acks[li];
    auto ackDeadline = at.ackDeadline();
    const bool ackDue = ackDeadline && *ackDeadline <= now;
    bool ackSent = false;
    // An ACK is added when there is something new to report. A probe repeats the ranges even
    // without news, in case the earlier ACK was lost.
    if (withAck && !mtuProbe && at.hasRanges() && (at.newSinceAck() || isProbe)) {
      uint64_t exp = 3;
      if (writeAckFrame(pw, at.ranges(), level == EncryptionLevel::Application ? at.encodedAckDelay(now, exp) : 0)) {
        ackSent = true;
        sp.ackLargest = int64_t(at.ranges().front().largest);
      }
    }
    // The controller is asked after the ACK is written, so ACKs are not held back by it. Probes
    // pass as well: with a full window, waiting for room would also stop the packets that are
    // meant to free it.
    bool ccOK = level != EncryptionLevel::Application || isProbe || canSendAppData(now);
    if (mtuProbe) {
      pw.u8(uint8_t(frame_type::kPing));
      eliciting = true;
    } else if (ccOK && state == State::Open) {
      // CRYPTO.
      SendBuffer& cs = cryptoSend[li];
      // The 16 bytes kept back leave room for the frame's type, offset and length in front of the
      // data.
      while (pw.remaining() > 16) {
        auto c = cs.next(pw.remaining() - 16, UINT64_MAX);
        if (!c || c->length == 0) break;
        uint8_t tmp[1500];
        cs.copy(c->offset, c->length, tmp);
        if (!writeCryptoFrame(pw, c->offset, {tmp, size_t(c->length)})) break;
        cs.onSent(*c);
        sp.frames.push_back({SentFrame::Crypto, false, int64_t(li), c->offset, c->length});
        eliciting = true;
      }
      if (level == EncryptionLevel::Application && handshakeDone) eliciting |= writeAppFrames(pw, sp);
      // A probe or keep-alive is pointless unless the server answers it, so a PING goes in when no
      // other frame asks for an acknowledgement.
      if (!eliciting && (isProbe || (level == EncryptionLevel::Application && pingDue))) {
        pw.u8(uint8_t(frame_type::kPing));
        eliciting = true;
      }
      // Any 1-RTT packet that asks for an acknowledgement does the work of a keep-alive.
      if (level == EncryptionLevel::Application && eliciting) pingDue = false;
    }
    if (pw.size() == 0) return 0;
    // An ACK that is not due rides only on other frames: alone it would
    // answer packets that asked for none (the peer's ACKs while the
    // controller holds our data back). When it left no room for a full-size
    // datagram, the packet goes without it.
    if (ackSent && !eliciting && !ackDue && padTo == 0) return buildPacket(li, now, out, padTo, mtuProbe, false);
    // Only a packet that asks for an answer uses up a probe.
    if (isProbe && eliciting) --probes[li];
    // Padding: to the requested datagram size, and enough for the header protection sample.
    size_t minPayload = pnLen >= 4 ? 0 : 4 - pnLen;
    // With a 1-byte number at least 3 payload bytes are needed: number, payload and 16-byte tag
    // then make the 20 bytes that the header protection sample reaches into. When padding to 1200
    // bytes with a 40-byte header, the payload becomes 1200 - 40 - 16 = 1144.
    size_t want = std::max(minPayload, padTo > hdrLen + kAEADTagSize ? padTo - hdrLen - kAEADTagSize : 0);
    bool padded = false;
    if (pw.size() < want) {
      size_t n = std::min(want, payloadCap) - pw.size();
      pw.zeros(n);
      padded = true;
    }
    size_t payloadLen = pw.size();
    if (lengthAt) {
      // The length counts number, payload and tag: 2 + 1000 + 16 gives 1018. It has to be in place
      // before sealing, because the header is authenticated together with the payload.
      WireWriter lw(out.subspan(lengthAt, 2));
      lw.varintN(pnLen + payloadLen + kAEADTagSize, 2);
    }
    if (!key.seal(pn, out.first(hdrLen), out.data() + hdrLen, payloadLen)) return 0;
    size_t total = hdrLen + payloadLen + kAEADTagSize;
    // Comes after sealing, since the mask for the header is computed from a sample of the
    // encrypted payload.
    if (!applyHeaderProtection(key.headerProtection(), out.first(total), pnOffset, false)) return 0;

    // The number is used up only now, so a call that returned early leaves no gap and the attempt
    // without an ACK takes the same number.
    ++nextPN[li];
    if (ackSent) at.onAckSent();
    sp.bytes = uint32_t(total);
    sp.ackEliciting = eliciting;
    // A padded packet counts as in flight even when it asks for no acknowledgement, as QUIC
    // prescribes.
    sp.inFlight = eliciting || padded;
    sp.mtuProbe = mtuProbe;
    if (!eliciting) ++st.ackOnlySent;
    // Read before recovery records this packet, because the controller expects the amount without
    // it.
    uint64_t appInFlight = recovery.bytesInFlight(PNSpace::Application);
    if (eliciting) {
      lastAckElicitingSent = now;
      if (!elicitingSinceReceive) lastActivity = std::max(lastActivity, now);
      elicitingSinceReceive = true;
    }
    recovery.setLastActivity(now);
    if (mtuProbe) {
      pmtu.onProbeSent(pn, total);
      ++st.mtuProbesSent;
    } else if (level == EncryptionLevel::Application) {
      cc->OnPacketSent(now, appInFlight, int64_t(pn), total, eliciting);
    }
    recovery.onPacketSent(space, std::move(sp));
    ++st.packetsSent;
    st.bytesSent += total;
    return total;
  }

  // Control frames, datagrams and stream data; true when anything went in.
  bool writeAppFrames(WireWriter& pw, SentPacket& sp) {
    bool any = false;
    // The limits in these loops are the largest sizes of their frames: 9 bytes for a type and one
    // 8-byte value, 17 with two values and 25 with three. Path responses are not recorded in sp,
    // so a lost one is not repeated.
    while (!pathResponses.empty() && pw.remaining() >= 9) {
      writePathResponseFrame(pw, pathResponses.back());
      pathResponses.pop_back();
      any = true;
    }
    while (!retireCids.empty() && pw.remaining() >= 9) {
      writeVarintFrame(pw, frame_type::kRetireConnectionID, retireCids.back());
      retireCids.pop_back();
      any = true;
    }
    while (!resets.empty() && pw.remaining() >= 25) {
      auto r = resets.back();
      resets.pop_back();
      writeResetStreamFrame(pw, uint64_t(r.id), r.code, r.finalSize);
      sp.frames.push_back({SentFrame::ResetStream, false, r.id, r.code, r.finalSize});
      any = true;
    }
    if (maxDataDue && pw.remaining() >= 9) {
      writeVarintFrame(pw, frame_type::kMaxData, connRecv.limit());
      sp.frames.push_back({SentFrame::MaxData, false, 0, 0, 0});
      maxDataDue = false;
      any = true;
    }
    for (auto& [id, s] : streams)
      if (s.maxStreamDataDue && pw.remaining() >= 17) {
        writeVarint2Frame(pw, frame_type::kMaxStreamData, uint64_t(id), s.recvWindow.limit());
        sp.frames.push_back({SentFrame::MaxStreamData, false, id, 0, 0});
        s.maxStreamDataDue = false;
        any = true;
      }
    // Datagrams: as many as fit; one that does not fit waits for the next
    // packet, and one that no packet fits any more (the size fell) is dropped.
    while (!dgOut.empty()) {
      const auto& d = dgOut.front();
      if (d.size() > datagramRoom()) {
        dgOut.pop();
        ++st.datagramsDropped;
        continue;
      }
      size_t need = 1 + varintSize(d.size()) + d.size();
      if (need > pw.remaining()) break;
      // Not recorded in sp either, because a lost datagram is not sent again.
      writeDatagramFrame(pw, d, true);
      dgOut.pop();
      ++st.datagramsSent;
      any = true;
    }
    // Stream data within the stream's and the connection's credit.
    for (auto& [id, s] : streams) {
      // Streams are served in the order of their ids, so a lower one with enough data and credit
      // can fill the packet before a higher one gets a turn.
      while (pw.remaining() > 24) {
        // Worked out again in each round, because the frame just written may have used up credit
        // of both kinds.
        uint64_t credit = std::min(s.sendCredit.available(), connSend.available());
        size_t room = pw.remaining() - streamFrameOverhead(uint64_t(id), s.send.sentEnd() + 1, pw.remaining());
        auto c = s.send.next(room, credit);
        if (!c) break;
        uint8_t tmp[1500];
        s.send.copy(c->offset, c->length, tmp);
        if (!writeStreamFrame(pw, uint64_t(id), c->offset, {tmp, size_t(c->length)}, c->fin)) break;
        s.send.onSent(*c);
        // Only bytes sent for the first time use up credit. A retransmission covers offsets that
        // were charged before.
        if (c->isNew) {
          s.sendCredit.consume(c->length);
          connSend.consume(c->length);
        }
        sp.frames.push_back({SentFrame::Stream, c->fin, id, c->offset, c->length});
        any = true;
        // An empty range carries just the end of the stream, so there is nothing more to fetch.
        if (c->length == 0) break;
      }
    }
    return any;
  }

  // Builds one close packet for each level that has a sending key and puts them into one datagram,
  // as the server may not have the later keys yet. 1-RTT is left out until the handshake is
  // complete. The packets are not given to recovery, so a lost close is not repeated.
  size_t buildClose(std::span<uint8_t> out) {
    size_t off = 0;
    for (size_t li = 0; li < 3; ++li) {
      if (!tx[li]) continue;
      if (li == 2 && !handshakeDone) continue;
      EncryptionLevel level = EncryptionLevel(li);
      uint64_t pn = nextPN[li];
      // A full 4-byte number already gives the header protection sample its room, so no padding is
      // needed however short the frame is.
      size_t pnLen = 4;
      std::span<uint8_t> o = out.subspan(off);
      WireWriter w(o);
      size_t lengthAt = 0;
      if (level == EncryptionLevel::Application) {
        w.u8(uint8_t(0x40 | (keyPhase << 2) | (pnLen - 1)));
        w.bytes(dcid);
      } else {
        w.u8(uint8_t(0xc0 | ((level == EncryptionLevel::Initial ? 0 : 2) << 4) | (pnLen - 1)));
        w.uint(kVersion1, 4);
        w.u8(uint8_t(dcid.size()));
        w.bytes(dcid);
        w.u8(uint8_t(scid.size()));
        w.bytes(scid);
        if (level == EncryptionLevel::Initial) {
          w.varint(retryToken.size());
          w.bytes(retryToken);
        }
        lengthAt = w.size();
        w.varintN(0, 2);
      }
      size_t pnOffset = w.size();
      w.uint(pn & 0xffffffffu, pnLen);
      size_t hdrLen = w.size();
      // Too little space for a further packet ends the loop, but the packets already built still
      // go out.
      if (w.failed() || o.size() < hdrLen + kAEADTagSize + 64) break;
      WireWriter pw(o.subspan(hdrLen, std::min<size_t>(o.size() - hdrLen - kAEADTagSize, 1100)));
      // Before 1-RTT an application close goes out as a transport APPLICATION_ERROR without reason.
      if (closeApplication && level != EncryptionLevel::Application)
        writeConnectionCloseFrame(pw, false, kApplicationError, 0, "");
      else
        writeConnectionCloseFrame(pw, closeApplication, closeCode, closeFrameType, closeWireReason);
      if (pw.failed()) break;
      size_t payloadLen = pw.size();
      if (lengthAt) {
        WireWriter lw(o.subspan(lengthAt, 2));
        lw.varintN(pnLen + payloadLen + kAEADTagSize, 2);
      }
      if (!tx[li]->seal(pn, o.first(hdrLen), o.data() + hdrLen, payloadLen)) break;
      size_t total = hdrLen + payloadLen + kAEADTagSize;
      applyHeaderProtection(tx[li]->headerProtection(), o.first(total), pnOffset, false);
      ++nextPN[li];
      off += total;
    }
    return off;
  }

  size_t send(Time now, std::span<uint8_t> out) {
    if (state == State::Closed) return 0;
    // The close is built once and the connection counts as closed afterwards, whether or not a
    // packet came out.
    if (state == State::Closing) {
      size_t n = buildClose(out);
      state = State::Closed;
      dgOut.clear();
      return n;
    }
    size_t limit = std::min(out.size(), packetSize());
    // A path-MTU probe is larger than the current packet size on purpose, so it is held against
    // the caller's buffer and not against limit. If none gets built, normal sending goes on.
    if (auto probe = mtuProbeDue(now); probe && *probe <= out.size()) {
      if (size_t n = buildPacket(2, now, out.first(*probe), *probe, true)) return n;
    }
    // The levels are collected first because padding belongs to the last packet of the datagram,
    // and the loop must know which one that is.
    std::array<size_t, 3> levels{};
    size_t nLevels = 0;
    for (size_t li = 0; li < 3; ++li)
      if (levelHasWork(li, now)) levels[nLevels++] = li;
    if (nLevels == 0) return 0;
    bool hasInitial = levels[0] == 0;
    size_t off = 0;
    for (size_t i = 0; i < nLevels; ++i) {
      size_t li = levels[i];
      if (!tx[li] || limit - off < 64) break;
      // A datagram carrying an Initial packet is padded to the full initial size.
      size_t padTo = (hasInitial && i == nLevels - 1) ? limit - off : 0;
      size_t n = buildPacket(li, now, out.subspan(off, limit - off), padTo);
      off += n;
      // Sending at the Handshake level shows that the server's Initial packets have done their
      // part, and QUIC has the client drop the Initial keys at this point.
      if (li == 1 && n > 0) discardInitial();
    }
    if (hasInitial && off > 0 && off < 1200) {
      // The last packet could not take the padding: the datagram must still reach 1200 bytes.
      std::fill(out.begin() + long(off), out.begin() + long(limit), 0);
      off = limit;
    }
    return off;
  }

  size_t packetSize() const {
    // The discovered size applies only after the handshake. The server's own limit applies as soon
    // as its parameters are known.
    size_t n = handshakeDone ? pmtu.current() : cfg.initialPacketSize;
    if (peerParamsApplied) n = std::min<size_t>(n, peer.maxUdpPayloadSize);
    return n;
  }
  // The largest DATAGRAM payload a packet of the current size carries.
  size_t datagramRoom() const {
    if (!peerParamsApplied || peer.maxDatagramFrameSize == 0) return 0;
    return maxDatagramPayloadFor(packetSize(), dcid.size(), peer.maxDatagramFrameSize);
  }
  // A path-MTU probe goes out once the handshake is confirmed and the
  // controller has room for it.
  std::optional<size_t> mtuProbeDue(Time now) const {
    if (state != State::Open || !handshakeConfirmed || !tx[2]) return std::nullopt;
    auto size = pmtu.probeDue(now);
    if (!size || !cc->CanSend(recovery.bytesInFlight(PNSpace::Application))) return std::nullopt;
    return size;
  }

  // ---- timers ----
  Duration idleTimeout() const {
    if (!handshakeDone) return cfg.handshakeIdleTimeout;
    Duration d = cfg.idleTimeout;
    // A value of 0 from the server means that it sets no limit. With 30 seconds on our side and
    // 10000 ms on the server's, the shorter 10 seconds apply.
    if (peerParamsApplied && peer.maxIdleTimeoutMs)
      d = std::min<Duration>(d, std::chrono::milliseconds(peer.maxIdleTimeoutMs));
    // Never shorter than three PTOs (RFC 9000 section 10.1).
    return std::max<Duration>(d, 3 * recovery.ptoBase());
  }

  // Returns the earliest moment at which onTimeout or send has something to do, or nothing once
  // the connection is closed. A default Time lies in the past and means at once. The result is out
  // of date after any call that changes state.
  std::optional<Time> nextTimeout() const {
    if (state == State::Closed) return std::nullopt;
    if (state == State::Closing) return Time{};
    std::optional<Time> t = lastActivity + idleTimeout();
    auto take = [&](std::optional<Time> c) {
      if (c && (!t || *c < *t)) t = c;
    };
    take(recovery.timerDeadline(Time{}));
    // A level without a sending key cannot send its ACK, so its deadline would wake the caller in
    // vain.
    for (size_t li = 0; li < 3; ++li)
      if (tx[li]) take(acks[li].ackDeadline());
    if (handshakeDone && cfg.keepAlivePeriod > Duration::zero())
      take(std::max(lastAckElicitingSent, lastActivity) + cfg.keepAlivePeriod);
    // Data held back by pacing needs a timer to get going again. When the window itself is full no
    // timer is set for it, because room comes from an arriving ACK or a detected loss, and those
    // have their own wake-ups.
    if (handshakeDone && hasAppDataPending()) {
      uint64_t inflight = recovery.bytesInFlight(PNSpace::Application);
      if (cc->CanSend(inflight)) take(cc->TimeUntilSend(inflight));
    }
    if (pmtu.searching()) {
      if (mtuProbeDue(Time{})) take(Time{});  // now
    } else if (handshakeConfirmed) {
      take(pmtu.nextEvent());
    }
    return t;
  }

  // Handles whatever has come due but sends nothing itself: it queues data, probes or a PING that
  // the next send picks up.
  void onTimeout(Time now) {
    if (state != State::Open) return;
    // Checked first, since a connection that has timed out must not start probing again.
    if (now >= lastActivity + idleTimeout()) {
      closeSilently(handshakeDone ? "quic: idle timeout (no network activity)"
                                  : "quic: handshake did not complete in time");
      return;
    }
    PNSpace probeSpace = PNSpace::Initial;
    auto r = recovery.onTimeout(now, lostPkts, probeSpace);
    if (r == LossRecovery::Timeout::Lost) {
      uint64_t lostBytes = 0;
      // Recovery has already taken the lost packets out of its count, so their bytes are added
      // back to give the controller the amount before the loss.
      for (auto& p : lostPkts) lostBytes += p.bytes;
      onPacketsLost(lostPkts, now);
      lostInfo.clear();
      for (auto& p : lostPkts)
        if (!p.mtuProbe) lostInfo.push_back({int64_t(p.pn), p.bytes});
      if (probeSpace == PNSpace::Application && !lostInfo.empty()) {
        uint64_t prior = recovery.bytesInFlight(PNSpace::Application) + lostBytes;
        for (auto& l : lostInfo) cc->OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
        cc->OnCongestionEventEx(prior, now, {}, lostInfo);
      }
    } else if (r == LossRecovery::Timeout::Probe) {
      size_t si = size_t(probeSpace);
      if (!tx[si]) {
        // Keys of that space are gone: probe at the level we have.
        si = tx[2] && handshakeDone ? 2 : tx[1] ? 1 : 0;
      }
      // Two packets and not one, so that a single further loss does not cost another full timeout.
      probes[si] = 2;
      // Send the oldest unacknowledged data again inside the probes.
      const auto& inflight = recovery.inFlight(PNSpace(si));
      // During the handshake everything outstanding at the level is queued again, since the
      // handshake cannot go on without it. At 1-RTT the oldest packet is enough to draw an ACK
      // that shows what else is missing.
      if (si < 2) {
        for (const auto& p : inflight) requeue(p);
      } else if (!inflight.empty()) {
        requeue(inflight.front());
      }
    }
    if (handshakeDone && cfg.keepAlivePeriod > Duration::zero() &&
        now >= std::max(lastAckElicitingSent, lastActivity) + cfg.keepAlivePeriod)
      pingDue = true;
  }

};

// ---- public API ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this file, and destroying the unique_ptr
// needs that.
Connection::~Connection() = default;

// Creates a connection with its ClientHello already queued; nothing leaves until the first send. A
// failure at any step returns the error and frees what was built so far.
Result<std::unique_ptr<Connection>> Connection::client(const Config& cfg, Time now) {
  // Datagrams with an Initial packet must reach 1200 bytes, so no smaller size can be used.
  if (cfg.initialPacketSize < 1200 || cfg.initialPacketSize > kMaxUDPPayload)
    return fail("quic: the initial packet size must be between 1200 and 1500 bytes");
  if (cfg.maxPacketSize < 1200 || cfg.maxPacketSize > kMaxUDPPayload)
    return fail("quic: the largest packet size must be between 1200 and 1500 bytes");
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  c.cfg = cfg;
  c.pmtu = PathMTU(cfg.initialPacketSize);
  c.ccDatagramSize = cfg.initialPacketSize;
  c.pmtu.lowerLimit(cfg.maxPacketSize, now);
  c.connRecv = ReceiveWindow(cfg.connectionWindowInitial, cfg.connectionWindowMax);
  c.scid.resize(kConnIDLen);
  c.dcid.resize(kConnIDLen);
  // The server's id is a random guess until the server names its own. The Initial keys are derived
  // from it as well.
  if (RAND_bytes(c.scid.data(), int(c.scid.size())) != 1 || RAND_bytes(c.dcid.data(), int(c.dcid.size())) != 1)
    return fail("quic: no randomness for connection ids");
  c.originalDcid = c.dcid;
  c.cc = std::make_unique<NewReno>(cfg.initialPacketSize);
  c.cc->SetRTTStatsProvider(&c.rtt);
  c.started = c.lastActivity = now;
  c.recovery.setLastActivity(now);
  if (auto s = c.installInitialKeys(); !s) return fail(s.error());

  // What the client announces to the server. The limits for streams opened by the server are 0, in
  // line with streamFor, which treats such a stream as an error.
  TransportParams tp;
  tp.initialScid = c.scid;
  tp.maxIdleTimeoutMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.idleTimeout).count());
  tp.maxUdpPayloadSize = 1500;
  tp.initialMaxData = cfg.connectionWindowInitial;
  tp.initialMaxStreamDataBidiLocal = cfg.streamWindowInitial;
  tp.initialMaxStreamDataBidiRemote = 0;
  tp.initialMaxStreamDataUni = 0;
  tp.initialMaxStreamsBidi = 0;  // the server never opens streams here
  tp.initialMaxStreamsUni = 0;
  tp.activeConnectionIdLimit = 2;
  tp.maxDatagramFrameSize = cfg.enableDatagrams ? cfg.maxDatagramFrameSize : 0;

  // A plain pointer is enough: the Impl stays at its heap address when the unique_ptr moves, and
  // it owns the TLS object that holds these callbacks.
  Impl* self = impl.get();
  TlsHandshake::Callbacks cb;
  cb.sendCrypto = [self](EncryptionLevel l, std::span<const uint8_t> d) { self->cryptoSend[size_t(l)].write(d); };
  cb.secrets = [self](EncryptionLevel l, CipherSuite s, std::span<const uint8_t> r, std::span<const uint8_t> w) {
    self->onSecrets(l, s, r, w);
  };
  auto tls = TlsHandshake::client(cfg.serverName, cfg.alpn, encodeTransportParams(tp), std::move(cb));
  if (!tls) return fail(tls.error());
  c.tls = std::move(*tls);
  if (auto s = c.tls->start(); !s) return fail(s.error());
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

void Connection::receive(std::span<const uint8_t> datagram, Time now) { impl_->receive(datagram, now); }
size_t Connection::send(Time now, std::span<uint8_t> out) { return impl_->send(now, out); }
std::optional<Time> Connection::nextTimeout() const { return impl_->nextTimeout(); }
void Connection::onTimeout(Time now) { impl_->onTimeout(now); }

bool Connection::handshakeComplete() const { return impl_->handshakeDone; }
bool Connection::localSupportsDatagrams() const { return impl_->cfg.enableDatagrams; }
bool Connection::peerSupportsDatagrams() const {
  return impl_->peerParamsApplied && impl_->peer.maxDatagramFrameSize > 0;
}

size_t Connection::maxDatagramPayload() const { return impl_->datagramRoom(); }
size_t Connection::packetSize() const { return impl_->packetSize(); }

// For a size limit learned locally. The packet size falls at once, while the controller keeps the
// size it was last told, since that one does not shrink.
void Connection::onPacketTooBig(size_t limit, Time now) {
  Impl& c = *impl_;
  if (c.pmtu.lowerLimit(limit, now))
    c.log("quic: the local path carries at most " + std::to_string(c.pmtu.current()) + " bytes");
}

// Queues a datagram without sending it. Before the handshake is complete the answer is Blocked, as
// trying later can succeed, while NotSupported is final. TooLarge comes with the size that fits
// now. Ok is no guarantee: if the packet size falls before the datagram goes out, it may still be
// dropped.
DatagramResult Connection::sendDatagram(std::span<const uint8_t> payload) {
  Impl& c = *impl_;
  if (c.state != Impl::State::Open) return {DatagramStatus::Closed, 0};
  if (!c.handshakeDone) return {DatagramStatus::Blocked, 0};
  if (!c.cfg.enableDatagrams || !peerSupportsDatagrams()) return {DatagramStatus::NotSupported, 0};
  size_t max = maxDatagramPayload();
  if (payload.size() > max) return {DatagramStatus::TooLarge, max};
  if (!c.dgOut.push(payload)) return {DatagramStatus::Blocked, 0};
  return {DatagramStatus::Ok, 0};
}

// Returns the datagram's full size even when out is smaller. The rest is then lost, because the
// datagram leaves the queue either way, so a result larger than out means truncation. This keeps
// working after the connection has closed.
std::optional<size_t> Connection::receiveDatagram(std::span<uint8_t> out) {
  Impl& c = *impl_;
  if (c.dgIn.empty()) return std::nullopt;
  const auto& d = c.dgIn.front();
  size_t n = d.size();
  std::copy(d.begin(), d.begin() + long(std::min(n, out.size())), out.begin());
  c.dgIn.pop();
  return n;
}
bool Connection::hasDatagram() const { return !impl_->dgIn.empty(); }

std::optional<int64_t> Connection::openStream() {
  Impl& c = *impl_;
  if (c.state != Impl::State::Open || !c.handshakeDone) return std::nullopt;
  if (c.nextStreamIndex >= c.peerMaxStreamsBidi) return std::nullopt;
  // Ids of client streams open to both directions have their two lowest bits clear, so successive
  // streams get 0, 4, 8 and so on.
  int64_t id = int64_t(c.nextStreamIndex++ << 2);
  c.streams.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                    std::forward_as_tuple(id, c.peer.initialMaxStreamDataBidiRemote, c.cfg.streamWindowInitial,
                                          c.cfg.streamWindowMax));
  return id;
}

// Returns how many bytes were accepted, which can be fewer than given when the buffer is full. The
// end mark is then not taken either, so the caller must pass fin again with the remaining bytes.
size_t Connection::streamWrite(int64_t id, std::span<const uint8_t> data, bool fin) {
  Impl& c = *impl_;
  auto it = c.streams.find(id);
  if (it == c.streams.end() || c.state != Impl::State::Open) return 0;
  size_t n = it->second.send.write(data, kStreamSendBuffer);
  if (fin && n == data.size()) it->second.send.finish();
  return n;
}

// Returns the bytes read and whether the stream has ended. An unknown stream and one reset by the
// server both count as ended, and after a reset the data still buffered is not handed out.
StreamReadResult Connection::streamRead(int64_t id, std::span<uint8_t> out) {
  Impl& c = *impl_;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return {0, true};
  Stream& s = it->second;
  if (s.resetByPeer) return {0, true};
  size_t n = s.recv.read(out);
  if (n) {
    // The windows open as the caller reads and not as data arrives, so a slow reader slows the
    // server down.
    s.recvWindow.onConsumed(n);
    c.connRecv.onConsumed(n);
    Duration rtt = c.rtt.SmoothedRTT();
    // The window update time is only used to judge how busy the peer keeps us.
    Time now = c.lastActivity;
    // Once the final size is known the server needs no more room on this stream. The connection's
    // window is shared with the others and still has to move.
    if (!s.recv.finalSize() && s.recvWindow.updateDue()) {
      s.recvWindow.update(now, rtt);
      s.maxStreamDataDue = true;
    }
    if (c.connRecv.updateDue()) {
      c.connRecv.update(now, rtt);
      c.maxDataDue = true;
    }
  }
  return {n, s.recv.finished()};
}

// Also true at the end of a stream and after a reset, so that the caller goes on to streamRead and
// learns of it there.
bool Connection::streamReadable(int64_t id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return false;
  return it->second.recv.readable() > 0 || it->second.recv.finished() || it->second.resetByPeer;
}

bool Connection::streamWritable(int64_t id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || impl_->state != Impl::State::Open) return false;
  return !it->second.send.finQueued() && it->second.send.buffered() < kStreamSendBuffer;
}

void Connection::streamReset(int64_t id, uint64_t errorCode) {
  Impl& c = *impl_;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  // The final size is what has been sent and not what was written, since the server must account
  // for exactly those bytes. It is read before the stream is erased; afterwards lost frames of the
  // stream are not queued again and late frames from the server are ignored.
  c.resets.push_back({id, errorCode, it->second.send.sentEnd()});
  c.streams.erase(it);
}

// An application close, unlike closeWithError. The reason reaches the server only in a 1-RTT
// packet; earlier levels carry a general code without it. The caller still has to call send once.
void Connection::close(uint64_t code, std::string_view reason) {
  Impl& c = *impl_;
  if (c.state != Impl::State::Open) return;
  c.closeText = "quic: closed locally: " + std::string(reason);
  c.closeApplication = true;
  c.closeCode = code;
  c.closeWireReason = std::string(reason);
  c.state = Impl::State::Closing;
}

// Already true while closing, when one call of send is still needed to get the close datagram out.
bool Connection::isClosed() const { return impl_->state != Impl::State::Open; }
const std::string& Connection::closeReason() const { return impl_->closeText; }
bool Connection::closedByPeer() const { return impl_->peerClosed; }

// Replaces the controller in mid-connection; null is ignored. Packets in flight stay with
// recovery, so the new controller can hear of acknowledged or lost packets whose sending it was
// not told about.
void Connection::setCongestionController(std::unique_ptr<SendAlgorithm> cc) {
  if (!cc) return;
  Impl& c = *impl_;
  c.cc = std::move(cc);
  c.cc->SetRTTStatsProvider(&c.rtt);
  // A controller starts at the initial packet size; the path may already carry more.
  c.ccDatagramSize = c.cfg.initialPacketSize;
  if (c.handshakeDone && c.pmtu.current() > c.ccDatagramSize) {
    c.ccDatagramSize = c.pmtu.current();
    c.cc->SetMaxDatagramSize(c.ccDatagramSize);
  }
}
SendAlgorithm& Connection::congestionController() { return *impl_->cc; }
const RTTStatsProvider& Connection::rttStats() const { return impl_->rtt; }

ConnectionStats Connection::stats() const {
  // Counters are copied from the running totals; round-trip times, window and sizes are read at
  // the moment of the call.
  ConnectionStats s = impl_->st;
  s.smoothedRTT = impl_->rtt.SmoothedRTT();
  s.minRTT = impl_->rtt.MinRTT();
  s.latestRTT = impl_->rtt.LatestRTT();
  s.bytesInFlight = impl_->recovery.bytesInFlight();
  s.congestionWindow = impl_->cc->GetCongestionWindow();
  s.packetSize = impl_->packetSize();
  return s;
}

std::string Connection::negotiatedALPN() const { return impl_->tls->alpn(); }

}  // namespace q7::quic

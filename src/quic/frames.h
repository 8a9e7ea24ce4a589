#pragma once
// QUIC frames (RFC 9000 section 19, DATAGRAM of RFC 9221): one parser that
// fills a reusable Frame, and writers for the frames the client sends.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quic/varint.h"

namespace q7::quic {

enum class FrameKind : uint8_t {
  Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData, MaxStreamData,
  MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked, NewConnectionID, RetireConnectionID,
  PathChallenge, PathResponse, ConnectionClose, HandshakeDone, Datagram,
};

// An inclusive range of packet numbers.
struct AckRange {
  uint64_t smallest = 0, largest = 0;
  bool operator==(const AckRange&) const = default;
};

struct Frame {
  FrameKind kind = FrameKind::Padding;
  uint64_t type = 0;  // the frame type as sent
  // ACK: ranges from the largest down; ackDelay as encoded (before the exponent).
  std::vector<AckRange> ackRanges;
  uint64_t ackDelay = 0;
  // STREAM, RESET_STREAM, STOP_SENDING, MAX_STREAM_DATA, STREAM_DATA_BLOCKED
  uint64_t streamId = 0;
  uint64_t offset = 0;  // STREAM and CRYPTO offset; RESET_STREAM final size
  bool fin = false;
  std::span<const uint8_t> data;  // STREAM, CRYPTO, DATAGRAM, NEW_TOKEN, PATH_*, NEW_CONNECTION_ID id
  // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, *_BLOCKED limits; NEW/RETIRE_CONNECTION_ID sequence
  uint64_t value = 0;
  bool bidi = true;  // MAX_STREAMS / STREAMS_BLOCKED
  uint64_t retirePriorTo = 0;
  std::span<const uint8_t> resetToken;  // NEW_CONNECTION_ID
  // CONNECTION_CLOSE (errorCode also RESET_STREAM / STOP_SENDING)
  uint64_t errorCode = 0;
  uint64_t frameType = 0;
  bool applicationClose = false;
  std::span<const uint8_t> reason;
};

enum class FrameParse { Ok, Malformed, UnknownType };
// Reads one frame; data spans point into the reader's buffer.
FrameParse parseFrame(WireReader& r, Frame& f);

// True for frames that make the receiver acknowledge the packet.
constexpr bool ackEliciting(FrameKind k) {
  return k != FrameKind::Padding && k != FrameKind::Ack && k != FrameKind::ConnectionClose;
}

// Writers. Each returns false when the frame did not fit (nothing useful written).
// ranges: descending, non-overlapping, at least one.
bool writeAckFrame(WireWriter& w, std::span<const AckRange> ranges, uint64_t ackDelayEncoded);
bool writeCryptoFrame(WireWriter& w, uint64_t offset, std::span<const uint8_t> data);
// A STREAM frame with an explicit length.
bool writeStreamFrame(WireWriter& w, uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin);
// A DATAGRAM frame; with length unless it fills the rest of the packet.
bool writeDatagramFrame(WireWriter& w, std::span<const uint8_t> data, bool withLength);
bool writeConnectionCloseFrame(WireWriter& w, bool application, uint64_t code, uint64_t frameType,
                               std::string_view reason);
// Single-value frames: MAX_DATA, MAX_STREAMS, DATA_BLOCKED, RETIRE_CONNECTION_ID...
bool writeVarintFrame(WireWriter& w, uint64_t type, uint64_t value);
// Two-value frames: MAX_STREAM_DATA, STREAM_DATA_BLOCKED, STOP_SENDING.
bool writeVarint2Frame(WireWriter& w, uint64_t type, uint64_t a, uint64_t b);
bool writeResetStreamFrame(WireWriter& w, uint64_t id, uint64_t code, uint64_t finalSize);
bool writePathResponseFrame(WireWriter& w, std::span<const uint8_t> data8);

// Bytes a STREAM frame header takes with these fields.
constexpr size_t streamFrameOverhead(uint64_t id, uint64_t offset, size_t len) {
  return 1 + varintSize(id) + (offset ? varintSize(offset) : 0) + varintSize(len);
}

namespace frame_type {
constexpr uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckECN = 0x03, kResetStream = 0x04,
                   kStopSending = 0x05, kCrypto = 0x06, kNewToken = 0x07, kStream = 0x08, kMaxData = 0x10,
                   kMaxStreamData = 0x11, kMaxStreamsBidi = 0x12, kMaxStreamsUni = 0x13, kDataBlocked = 0x14,
                   kStreamDataBlocked = 0x15, kStreamsBlockedBidi = 0x16, kStreamsBlockedUni = 0x17,
                   kNewConnectionID = 0x18, kRetireConnectionID = 0x19, kPathChallenge = 0x1a,
                   kPathResponse = 0x1b, kConnectionCloseTransport = 0x1c, kConnectionCloseApp = 0x1d,
                   kHandshakeDone = 0x1e, kDatagram = 0x30, kDatagramWithLength = 0x31;
}

}  // namespace q7::quic

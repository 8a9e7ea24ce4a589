/*
 * Converts between packet bytes and frames, one frame per call in each direction. parseFrame reads
 * the type, and the branch for that type consumes exactly its own fields, so after Ok the reader
 * stands at the next frame. Reads are mostly made in a row and the reader's failure state is
 * checked afterwards, before a value is relied on. The writers work the same way: they append
 * fields in wire order and test the writer once at the end.
 */
#include "quic/frames.h"

namespace q7::quic {

using namespace frame_type;

// Only the fields belonging to the parsed kind are assigned. Since the Frame is reused, the others
// keep values from earlier calls and must not be read without looking at kind first.
FrameParse parseFrame(WireReader& r, Frame& f) {
  f.type = r.varint();
  if (r.failed()) return FrameParse::Malformed;
  uint64_t t = f.type;
  auto done = [&]() { return r.failed() ? FrameParse::Malformed : FrameParse::Ok; };
  auto takeData = [&](uint64_t n) {
    // The length comes from the peer, so it is compared as 64 bits before the narrowing to size_t.
    if (n > r.remaining()) {
      r.skip(r.remaining() + 1);  // marks the reader failed
      return;
    }
    f.data = r.bytes(size_t(n));
  };
  if (t == kPadding) {
    f.kind = FrameKind::Padding;
    // Swallow the run of padding in one go.
    auto rest = r.rest();
    // The type byte is already consumed, so n counts only the zeros after it: four zero bytes in a
    // row give n = 3 and one Padding frame.
    size_t n = 0;
    while (n < rest.size() && rest[n] == 0) ++n;
    r.skip(n);
    return FrameParse::Ok;
  }
  if (t == kPing) {
    f.kind = FrameKind::Ping;
    return FrameParse::Ok;
  }
  if (t == kAck || t == kAckECN) {
    f.kind = FrameKind::Ack;
    f.ackRanges.clear();
    uint64_t largest = r.varint();
    f.ackDelay = r.varint();
    uint64_t count = r.varint();
    uint64_t first = r.varint();
    // first counts the packets below largest in the top range; a larger value would wrap smallest
    // below zero.
    if (r.failed() || first > largest) return FrameParse::Malformed;
    uint64_t smallest = largest - first;
    f.ackRanges.push_back({smallest, largest});
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t gap = r.varint(), len = r.varint();
      if (r.failed()) return FrameParse::Malformed;
      // The next range ends gap + 2 below the current smallest.
      if (smallest < gap + 2) return FrameParse::Malformed;
      // With largest 100 and first 2 the top range is 98 to 100. A gap of 1 and len of 4 then give
      // hi = 98 - 1 - 2 = 95 and smallest = 91, leaving 96 and 97 unacknowledged.
      uint64_t hi = smallest - gap - 2;
      if (hi < len) return FrameParse::Malformed;
      smallest = hi - len;
      // Ranges beyond the cap are still read and checked, because the reader has to end up behind
      // the whole frame.
      if (f.ackRanges.size() < 256) f.ackRanges.push_back({smallest, hi});  // older ranges add little
    }
    if (t == kAckECN) {
      // The three ECN counts are read only to move past them; their values are dropped.
      r.varint();
      r.varint();
      r.varint();
    }
    return done();
  }
  if (t == kResetStream) {
    f.kind = FrameKind::ResetStream;
    f.streamId = r.varint();
    f.errorCode = r.varint();
    f.offset = r.varint();
    return done();
  }
  if (t == kStopSending) {
    f.kind = FrameKind::StopSending;
    f.streamId = r.varint();
    f.errorCode = r.varint();
    return done();
  }
  if (t == kCrypto) {
    f.kind = FrameKind::Crypto;
    f.offset = r.varint();
    uint64_t len = r.varint();
    if (r.failed()) return FrameParse::Malformed;
    takeData(len);
    // The end offset must itself be encodable as a varint. Both operands are below 2^62, so the
    // sum cannot wrap.
    if (!r.failed() && f.offset + len > kMaxVarint) return FrameParse::Malformed;
    return done();
  }
  if (t == kNewToken) {
    f.kind = FrameKind::NewToken;
    uint64_t len = r.varint();
    if (r.failed() || len == 0) return FrameParse::Malformed;
    takeData(len);
    return done();
  }
  // The low three bits are flags: 0x04 means an offset follows, 0x02 a length, 0x01 the end of the
  // stream. Type 0x0d thus has an offset and fin but no length, so its data runs to the end of the
  // packet.
  if (t >= 0x08 && t <= 0x0f) {
    f.kind = FrameKind::Stream;
    f.streamId = r.varint();
    f.offset = (t & 0x04) ? r.varint() : 0;
    f.fin = t & 0x01;
    if (r.failed()) return FrameParse::Malformed;
    uint64_t len = (t & 0x02) ? r.varint() : r.remaining();
    if (r.failed()) return FrameParse::Malformed;
    takeData(len);
    if (!r.failed() && f.offset + len > kMaxVarint) return FrameParse::Malformed;
    return done();
  }
  if (t == kMaxData || t == kDataBlocked) {
    f.kind = t == kMaxData ? FrameKind::MaxData : FrameKind::DataBlocked;
    f.value = r.varint();
    return done();
  }
  if (t == kMaxStreamData || t == kStreamDataBlocked) {
    f.kind = t == kMaxStreamData ? FrameKind::MaxStreamData : FrameKind::StreamDataBlocked;
    f.streamId = r.varint();
    f.value = r.varint();
    return done();
  }
  // The range also spans 0x14 and 0x15, which the two branches above have already taken, so this
  // test must stay after them. Even types are the bidirectional ones.
  if (t >= kMaxStreamsBidi && t <= kStreamsBlockedUni) {
    f.kind = t <= kMaxStreamsUni ? FrameKind::MaxStreams : FrameKind::StreamsBlocked;
    f.bidi = (t & 1) == 0;
    f.value = r.varint();
    // Stream ids spend two bits on the stream's type, so more than 2^60 streams of one type could
    // not be numbered within a varint.
    if (!r.failed() && f.value > (1ull << 60)) return FrameParse::Malformed;
    return done();
  }
  if (t == kNewConnectionID) {
    f.kind = FrameKind::NewConnectionID;
    f.value = r.varint();
    f.retirePriorTo = r.varint();
    size_t len = r.u8();
    // The id length is a single byte, and it is checked before it is used to slice the id from the
    // buffer.
    if (r.failed() || len < 1 || len > 20 || f.retirePriorTo > f.value) return FrameParse::Malformed;
    f.data = r.bytes(len);
    f.resetToken = r.bytes(16);
    return done();
  }
  if (t == kRetireConnectionID) {
    f.kind = FrameKind::RetireConnectionID;
    f.value = r.varint();
    return done();
  }
  if (t == kPathChallenge || t == kPathResponse) {
    f.kind = t == kPathChallenge ? FrameKind::PathChallenge : FrameKind::PathResponse;
    f.data = r.bytes(8);
    return done();
  }
  if (t == kConnectionCloseTransport || t == kConnectionCloseApp) {
    f.kind = FrameKind::ConnectionClose;
    f.applicationClose = t == kConnectionCloseApp;
    f.errorCode = r.varint();
    // An application close has no frame type field on the wire; reading one would shift every
    // later field.
    f.frameType = f.applicationClose ? 0 : r.varint();
    uint64_t len = r.varint();
    if (r.failed()) return FrameParse::Malformed;
    takeData(len);
    f.reason = f.data;
    return done();
  }
  if (t == kHandshakeDone) {
    f.kind = FrameKind::HandshakeDone;
    return FrameParse::Ok;
  }
  if (t == kDatagram || t == kDatagramWithLength) {
    f.kind = FrameKind::Datagram;
    uint64_t len = t == kDatagramWithLength ? r.varint() : r.remaining();
    if (r.failed()) return FrameParse::Malformed;
    takeData(len);
    return done();
  }
  // Without knowing the type, the frame's length is unknown too, so parsing cannot continue behind
  // it. f.type holds the type, while f.kind is left from before.
  return FrameParse::UnknownType;
}

// Writes the layout parseFrame reads back, with the first range given separately and not included
// in the count.
bool writeAckFrame(WireWriter& w, std::span<const AckRange> ranges, uint64_t ackDelayEncoded) {
  if (ranges.empty()) return false;
  w.u8(uint8_t(kAck));
  w.varint(ranges[0].largest);
  w.varint(ackDelayEncoded);
  w.varint(ranges.size() - 1);
  w.varint(ranges[0].largest - ranges[0].smallest);
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Neighbouring ranges need at least one missing packet between them, or this subtraction
    // wraps. For 98 to 100 followed by 91 to 95 it writes 98 - 95 - 2 = 1, then 4.
    w.varint(ranges[i - 1].smallest - ranges[i].largest - 2);
    w.varint(ranges[i].largest - ranges[i].smallest);
  }
  return !w.failed();
}

bool writeCryptoFrame(WireWriter& w, uint64_t offset, std::span<const uint8_t> data) {
  w.u8(uint8_t(kCrypto));
  w.varint(offset);
  w.varint(data.size());
  w.bytes(data);
  return !w.failed();
}

bool writeStreamFrame(WireWriter& w, uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin) {
  // A zero offset is left out and its flag stays clear, which streamFrameOverhead also assumes;
  // change both together. A final frame at offset 0 gets type 0x0b, one at offset 1200 gets 0x0f.
  uint8_t type = uint8_t(kStream | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0));
  w.u8(type);
  w.varint(id);
  if (offset) w.varint(offset);
  w.varint(data.size());
  w.bytes(data);
  return !w.failed();
}

// Without a length the parser takes everything that remains as data, so nothing may be written
// after such a frame.
bool writeDatagramFrame(WireWriter& w, std::span<const uint8_t> data, bool withLength) {
  w.u8(uint8_t(withLength ? kDatagramWithLength : kDatagram));
  if (withLength) w.varint(data.size());
  w.bytes(data);
  return !w.failed();
}

bool writeConnectionCloseFrame(WireWriter& w, bool application, uint64_t code, uint64_t frameType,
                               std::string_view reason) {
  w.u8(uint8_t(application ? kConnectionCloseApp : kConnectionCloseTransport));
  w.varint(code);
  // Must mirror the parser, which expects this field only in the transport variant.
  if (!application) w.varint(frameType);
  w.varint(reason.size());
  w.bytes({reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
  return !w.failed();
}

bool writeVarintFrame(WireWriter& w, uint64_t type, uint64_t value) {
  w.varint(type);
  w.varint(value);
  return !w.failed();
}

// The order of a and b is the wire order, for example stream id and then limit for
// MAX_STREAM_DATA.
bool writeVarint2Frame(WireWriter& w, uint64_t type, uint64_t a, uint64_t b) {
  w.varint(type);
  w.varint(a);
  w.varint(b);
  return !w.failed();
}

bool writeResetStreamFrame(WireWriter& w, uint64_t id, uint64_t code, uint64_t finalSize) {
  w.u8(uint8_t(kResetStream));
  w.varint(id);
  w.varint(code);
  w.varint(finalSize);
  return !w.failed();
}

// data8 is written as given and must hold exactly 8 bytes, since the parser reads a fixed 8.
bool writePathResponseFrame(WireWriter& w, std::span<const uint8_t> data8) {
  w.u8(uint8_t(kPathResponse));
  w.bytes(data8);
  return !w.failed();
}

}  // namespace q7::quic

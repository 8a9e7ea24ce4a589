// Varints, frames and transport parameters: encodings and round trips.
#include <gtest/gtest.h>

#include "quic/frames.h"
#include "quic/transport_params.h"
#include "unit/quic/hex.h"

namespace q7::quic {
namespace {
using test::hex;
using test::unhex;

// Each wire string is read back, then written again and compared as hex. The top two bits of the
// first byte give the length: 7bbd starts with 01, so it takes two bytes, and the remaining 14
// bits, 3bbd, are 15293. The table covers both sides of two size steps: 63 and 64, then 2^30 - 1
// and 2^30.
TEST(QuicVarint, EncodesAndDecodesTheRFCExamples) {
  struct Case {
    const char* wire;
    uint64_t value;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull}, {"9d7f3e7d", 494878333}, {"7bbd", 15293}, {"25", 37},
      {"3f", 63}, {"4040", 64}, {"bfffffff", (1u << 30) - 1}, {"c000000040000000", 1u << 30},
  };
  for (const auto& c : cases) {
    auto wire = unhex(c.wire);
    WireReader r(wire);
    EXPECT_EQ(r.varint(), c.value) << c.wire;
    EXPECT_FALSE(r.failed());
    std::array<uint8_t, 8> buf;
    WireWriter w(buf);
    // The writer has no choice of length, so a row can be compared byte for byte just when its
    // wire form has the size varintSize picks. A longer form such as 4025 could still be added to
    // the table; it would be read but not rewritten.
    if (wire.size() == varintSize(c.value)) {
      w.varint(c.value);
      EXPECT_EQ(hex(buf.data(), w.size()), c.wire);
    }
  }
  // The non-minimal two-byte form of 37 reads the same.
  auto two = unhex("4025");
  WireReader r(two);
  EXPECT_EQ(r.varint(), 37u);
}

TEST(QuicVarint, TruncatedInputFailsWithoutReadingPastTheEnd) {
  // Each input stops one byte before its value is complete: 40 announces two bytes, 80ffff has
  // three of four, and the last has seven of eight. The empty string lacks even the length bits.
  for (const char* w : {"", "40", "80ffff", "c0000000000000"}) {
    auto b = unhex(w);
    WireReader r(b);
    // The returned value is ignored because failure is reported through the reader's own flag,
    // which the caller has to ask for.
    r.varint();
    EXPECT_TRUE(r.failed()) << w;
  }
}

// All frames go into one buffer back to back and are parsed in the same order with one reader. A
// frame that consumed a byte too many or too few would therefore upset the checks of those after
// it. The order of the writes and of the expectations must be kept in step.
TEST(QuicFrames, RoundTripThroughWriterAndParser) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // Ranges are inclusive pairs of smallest and largest, newest first, with real gaps between them.
  // On the wire a gap is stored as the distance minus two: from 90 down to 60 it is 90 - 60 - 2 =
  // 28.
  std::vector<AckRange> ranges = {{90, 100}, {50, 60}, {0, 10}};
  std::array<uint8_t, 256> buf;
  WireWriter w(buf);
  ASSERT_TRUE(writeAckFrame(w, ranges, 1234));
  ASSERT_TRUE(writeCryptoFrame(w, 77, data));
  ASSERT_TRUE(writeStreamFrame(w, 4, 0, data, false));
  // Offset 70000 needs a four-byte varint, while the frame before starts at offset 0, so both a
  // zero and a large offset are covered.
  ASSERT_TRUE(writeStreamFrame(w, 8, 70000, data, true));
  ASSERT_TRUE(writeDatagramFrame(w, data, true));
  ASSERT_TRUE(writeConnectionCloseFrame(w, true, 0, 0, "session closed"));
  // The transport form of the close also carries the type of the frame that caused it, here 0x08;
  // the application form above has no such field on the wire.
  ASSERT_TRUE(writeConnectionCloseFrame(w, false, 0x0a, 0x08, "bad"));
  // 2^33 does not fit in 30 bits, which forces the eight-byte varint.
  ASSERT_TRUE(writeVarintFrame(w, frame_type::kMaxData, 1ull << 33));
  ASSERT_TRUE(writeVarint2Frame(w, frame_type::kMaxStreamData, 4, 99));
  ASSERT_TRUE(writeResetStreamFrame(w, 4, 7, 500));
  // This one must stay last: it has no length field, so anything written after it would be read as
  // its payload.
  ASSERT_TRUE(writeDatagramFrame(w, data, false));  // runs to the end

  // The reader gets just the bytes written, not all 256. Otherwise the last DATAGRAM would swallow
  // the unused rest of the buffer.
  WireReader r({buf.data(), w.size()});
  Frame f;
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::Ack);
  EXPECT_EQ(f.ackRanges, ranges);
  EXPECT_EQ(f.ackDelay, 1234u);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::Crypto);
  EXPECT_EQ(f.offset, 77u);
  EXPECT_EQ(std::vector<uint8_t>(f.data.begin(), f.data.end()), data);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::Stream);
  EXPECT_EQ(f.streamId, 4u);
  EXPECT_EQ(f.offset, 0u);
  EXPECT_FALSE(f.fin);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.streamId, 8u);
  EXPECT_EQ(f.offset, 70000u);
  EXPECT_TRUE(f.fin);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::Datagram);
  EXPECT_EQ(f.data.size(), 5u);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::ConnectionClose);
  EXPECT_TRUE(f.applicationClose);
  EXPECT_EQ(std::string(f.reason.begin(), f.reason.end()), "session closed");
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_FALSE(f.applicationClose);
  EXPECT_EQ(f.errorCode, 0x0au);
  EXPECT_EQ(f.frameType, 0x08u);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::MaxData);
  EXPECT_EQ(f.value, 1ull << 33);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::MaxStreamData);
  EXPECT_EQ(f.value, 99u);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::ResetStream);
  // For RESET_STREAM the parser reports the final size in the offset field.
  EXPECT_EQ(f.offset, 500u);
  ASSERT_EQ(parseFrame(r, f), FrameParse::Ok);
  EXPECT_EQ(f.kind, FrameKind::Datagram);
  EXPECT_EQ(f.data.size(), 5u);
  EXPECT_TRUE(r.empty());
}

// Two ACK rows show the arithmetic. In 020a00000b the largest is 10 and the first range 11, which
// would reach below packet 0. In 020a0001000a00 the first range ends at 10 and the gap is 10, so
// the next range would start at 10 - 10 - 2 = -2. The last row spells type 0x21 as a two-byte
// varint.
TEST(QuicFrames, MalformedAndUnknownFramesAreReported) {
  struct Case {
    const char* wire;
    FrameParse want;
  } cases[] = {
      {"02", FrameParse::Malformed},                  // ACK cut short
      {"020a00000b", FrameParse::Malformed},          // first range larger than the largest
      {"020a0001000a00", FrameParse::Malformed},      // a gap below packet 0
      {"0600050102", FrameParse::Malformed},          // CRYPTO longer than the packet
      {"0a0405aa", FrameParse::Malformed},            // STREAM with length beyond the data
      {"310a0102", FrameParse::Malformed},            // DATAGRAM with length beyond the data
      {"1c0a", FrameParse::Malformed},                // CONNECTION_CLOSE cut short
      {"1800000108", FrameParse::Malformed},          // NEW_CONNECTION_ID cut short
      {"1f", FrameParse::UnknownType},
      {"4021", FrameParse::UnknownType},
  };
  for (const auto& c : cases) {
    auto b = unhex(c.wire);
    WireReader r(b);
    Frame f;
    EXPECT_EQ(parseFrame(r, f), c.want) << c.wire;
  }
}

TEST(QuicTransportParams, RoundTripAndValidation) {
  TransportParams p;
  p.originalDcid = std::vector<uint8_t>{1, 2, 3};
  p.initialScid = std::vector<uint8_t>{4, 5};
  // The first byte is 9 and the other fifteen are zero; the comparison below covers all sixteen.
  p.statelessResetToken = std::array<uint8_t, 16>{9};
  p.maxIdleTimeoutMs = 600000;
  p.initialMaxData = 8 << 20;
  p.initialMaxStreamDataBidiLocal = 4 << 20;
  p.initialMaxStreamsBidi = 3;
  p.maxDatagramFrameSize = 1400;
  p.maxAckDelayMs = 20;
  auto d = decodeTransportParams(encodeTransportParams(p));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d->originalDcid, *p.originalDcid);
  EXPECT_EQ(*d->initialScid, *p.initialScid);
  EXPECT_EQ(*d->statelessResetToken, *p.statelessResetToken);
  EXPECT_EQ(d->maxIdleTimeoutMs, 600000u);
  EXPECT_EQ(d->initialMaxData, 8u << 20);
  EXPECT_EQ(d->initialMaxStreamsBidi, 3u);
  EXPECT_EQ(d->maxDatagramFrameSize, 1400u);
  EXPECT_EQ(d->maxAckDelayMs, 20u);

  for (const char* bad : {"0302" "4000",      // max_udp_payload_size below 1200
                          "0a0115",           // ack_delay_exponent 21
                          "0201aa",           // reset token of one byte
                          "0401050401",       // a parameter twice
                          "0e0101",           // active_connection_id_limit 1
                          "0405"}) {          // cut short
    // Entries are a parameter id, a length and a value: 0a0115 is id 0x0a, one byte, value 0x15 =
    // 21, where 20 is the highest allowed. 0405 promises five bytes and has none.
    auto b = unhex(bad);
    EXPECT_FALSE(decodeTransportParams(b)) << bad;
  }
  // Unknown (and grease) parameters are skipped.
  auto g = unhex("5ab10201020401");
  // This byte completes the entry 04 01 07. The unknown id 5ab1 comes first with two bytes of
  // value, so decoding succeeds if the skip lands exactly on the known entry behind it.
  g.push_back(0x07);
  EXPECT_TRUE(decodeTransportParams(g));
}

}  // namespace
}  // namespace q7::quic

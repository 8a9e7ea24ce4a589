/*
 * Converts TransportParams to and from the wire form, a plain sequence of id, length and value in
 * which id and length are varints. Encoding leaves out some values that equal the struct's
 * defaults, and decoding starts from those same defaults, so an absent parameter and a default one
 * read back alike. Decoding takes parameters in whatever order they come, skips unknown ids, and
 * returns an error instead of a partly filled result at the first bad entry.
 */
#include "quic/transport_params.h"

#include "quic/varint.h"

namespace q7::quic {
namespace {

// All of these lie below 0x40, the range in which decodeTransportParams looks for duplicates. A
// new id above it would escape that check.
enum : uint64_t {
  kOriginalDcid = 0x00, kMaxIdleTimeout = 0x01, kStatelessResetToken = 0x02, kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04, kMaxStreamDataBidiLocal = 0x05, kMaxStreamDataBidiRemote = 0x06,
  kMaxStreamDataUni = 0x07, kMaxStreamsBidi = 0x08, kMaxStreamsUni = 0x09, kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b, kDisableActiveMigration = 0x0c, kPreferredAddress = 0x0d, kActiveConnIdLimit = 0x0e,
  kInitialScid = 0x0f, kRetryScid = 0x10, kMaxDatagramFrameSize = 0x20,
};

// The length field is the size of the encoded value: id 0x03 with 65527 gives 03 04 80 00 ff f7.
// The buffer fits three varints of 8 bytes. v must not exceed kMaxVarint, since the writer
// overwrites the top two bits.
void putInt(std::vector<uint8_t>& out, uint64_t id, uint64_t v) {
  uint8_t buf[24];
  WireWriter w(buf);
  w.varint(id);
  w.varint(varintSize(v));
  w.varint(v);
  out.insert(out.end(), buf, buf + w.size());
}

// An empty b still writes the id and a zero length, which is how a flag such as
// kDisableActiveMigration is sent.
void putBytes(std::vector<uint8_t>& out, uint64_t id, std::span<const uint8_t> b) {
  uint8_t buf[16];
  WireWriter w(buf);
  w.varint(id);
  w.varint(b.size());
  out.insert(out.end(), buf, buf + w.size());
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::vector<uint8_t> encodeTransportParams(const TransportParams& p) {
  std::vector<uint8_t> out;
  if (p.originalDcid) putBytes(out, kOriginalDcid, *p.originalDcid);
  if (p.initialScid) putBytes(out, kInitialScid, *p.initialScid);
  if (p.retryScid) putBytes(out, kRetryScid, *p.retryScid);
  if (p.statelessResetToken) putBytes(out, kStatelessResetToken, *p.statelessResetToken);
  // Zero is what a receiver assumes when this is absent, so it is not sent.
  if (p.maxIdleTimeoutMs) putInt(out, kMaxIdleTimeout, p.maxIdleTimeoutMs);
  putInt(out, kMaxUdpPayloadSize, p.maxUdpPayloadSize);
  putInt(out, kInitialMaxData, p.initialMaxData);
  putInt(out, kMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  putInt(out, kMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  putInt(out, kMaxStreamDataUni, p.initialMaxStreamDataUni);
  putInt(out, kMaxStreamsBidi, p.initialMaxStreamsBidi);
  putInt(out, kMaxStreamsUni, p.initialMaxStreamsUni);
  // 3 and 25 must stay equal to the defaults in TransportParams; otherwise an omitted value would
  // decode as something else.
  if (p.ackDelayExponent != 3) putInt(out, kAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelayMs != 25) putInt(out, kMaxAckDelay, p.maxAckDelayMs);
  if (p.disableActiveMigration) putBytes(out, kDisableActiveMigration, {});
  putInt(out, kActiveConnIdLimit, p.activeConnectionIdLimit);
  if (p.maxDatagramFrameSize) putInt(out, kMaxDatagramFrameSize, p.maxDatagramFrameSize);
  return out;
}

Result<TransportParams> decodeTransportParams(std::span<const uint8_t> data) {
  TransportParams p;
  WireReader r(data);
  std::vector<uint64_t> seen;
  while (!r.empty()) {
    uint64_t id = r.varint();
    uint64_t len = r.varint();
    // A truncated varint sets the failed flag. The length is compared as 64 bits before the cast
    // to size_t, so a huge one cannot wrap to a small one.
    if (r.failed() || len > r.remaining()) return fail("quic: malformed transport parameters");
    auto body = r.bytes(size_t(len));
    // Limiting the check to ids below 0x40 keeps the list to 64 entries at most, so the linear
    // search stays cheap however many parameters arrive.
    if (id < 0x40) {
      for (uint64_t s : seen)
        if (s == id) return fail("quic: duplicate transport parameter");
      seen.push_back(id);
    }
    WireReader v(body);
    // The varint must fill the body exactly: 40 05 reads as 5, while 05 00 leaves a byte over and
    // is rejected.
    auto intValue = [&]() -> std::optional<uint64_t> {
      uint64_t x = v.varint();
      if (v.failed() || !v.empty()) return std::nullopt;
      return x;
    };
    std::optional<uint64_t> x;
    // Byte strings, flags and ignored ids finish here with continue. Only integers go on to the
    // second switch, so x always holds a value there. A new integer parameter needs a case in
    // both.
    switch (id) {
      case kOriginalDcid: p.originalDcid.emplace(body.begin(), body.end()); continue;
      case kInitialScid: p.initialScid.emplace(body.begin(), body.end()); continue;
      case kRetryScid: p.retryScid.emplace(body.begin(), body.end()); continue;
      case kStatelessResetToken:
        // The target array holds 16 bytes, so the size must be checked before the copy.
        if (body.size() != 16) return fail("quic: invalid stateless reset token");
        p.statelessResetToken.emplace();
        std::copy(body.begin(), body.end(), p.statelessResetToken->begin());
        continue;
      case kDisableActiveMigration:
        if (!body.empty()) return fail("quic: invalid disable_active_migration");
        p.disableActiveMigration = true;
        continue;
      case kPreferredAddress: continue;  // the client does not migrate
      case kMaxIdleTimeout: case kMaxUdpPayloadSize: case kInitialMaxData: case kMaxStreamDataBidiLocal:
      case kMaxStreamDataBidiRemote: case kMaxStreamDataUni: case kMaxStreamsBidi: case kMaxStreamsUni:
      case kAckDelayExponent: case kMaxAckDelay: case kActiveConnIdLimit: case kMaxDatagramFrameSize:
        x = intValue();
        if (!x) return fail("quic: malformed transport parameter value");
        break;
      default: continue;  // unknown parameters are ignored
    }
    switch (id) {
      case kMaxIdleTimeout: p.maxIdleTimeoutMs = *x; break;
      case kMaxUdpPayloadSize:
        if (*x < 1200) return fail("quic: invalid max_udp_payload_size");
        p.maxUdpPayloadSize = *x;
        break;
      case kInitialMaxData: p.initialMaxData = *x; break;
      case kMaxStreamDataBidiLocal: p.initialMaxStreamDataBidiLocal = *x; break;
      case kMaxStreamDataBidiRemote: p.initialMaxStreamDataBidiRemote = *x; break;
      case kMaxStreamDataUni: p.initialMaxStreamDataUni = *x; break;
      case kMaxStreamsBidi:
        // Stream ids have 62 bits and two of them give the type, which leaves room for 2^60
        // streams of each type.
        if (*x > (1ull << 60)) return fail("quic: invalid initial_max_streams_bidi");
        p.initialMaxStreamsBidi = *x;
        break;
      case kMaxStreamsUni:
        if (*x > (1ull << 60)) return fail("quic: invalid initial_max_streams_uni");
        p.initialMaxStreamsUni = *x;
        break;
      case kAckDelayExponent:
        if (*x > 20) return fail("quic: invalid ack_delay_exponent");
        p.ackDelayExponent = *x;
        break;
      case kMaxAckDelay:
        // 2^14 itself is rejected, so 16383 ms is the largest delay accepted.
        if (*x >= (1u << 14)) return fail("quic: invalid max_ack_delay");
        p.maxAckDelayMs = *x;
        break;
      case kActiveConnIdLimit:
        if (*x < 2) return fail("quic: invalid active_connection_id_limit");
        p.activeConnectionIdLimit = *x;
        break;
      case kMaxDatagramFrameSize: p.maxDatagramFrameSize = *x; break;
    }
  }
  return p;
}

}  // namespace q7::quic

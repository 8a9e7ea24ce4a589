/*
 * Turns a byte stream into separate packets and back: the write path sends a 4-byte length and
 * then the body, and the read path loops over short reads until exactly that many bytes are in.
 * Both paths apply the same size limits, before a body is sent or a buffer sized for one. Nothing
 * here resynchronises, so after a failure inside a frame the stream no longer stands on a frame
 * boundary.
 */
#include "protocol/stream_framing.h"
#include "base/bytes.h"

#include <fmt/format.h>

namespace q7 {
namespace {

Error invalidSize(uint64_t n) { return Error(fmt::format("invalid data frame size {}", n)); }

// Reads exactly n bytes; a stream that ends part-way is an unexpected end.
Status readFullStream(DataStream& r, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k) {
      // An end before the first byte passes through unchanged, as between two frames; after 2 of 4
      // prefix bytes it becomes "unexpected EOF". Both keep the EndOfStream kind.
      if (got > 0 && k.error().kind() == ErrorKind::EndOfStream)
        return fail(Error("unexpected EOF", ErrorKind::EndOfStream));
      return fail(k.error());
    }
    got += *k;
  }
  return {};
}

}  // namespace

Status writeAllStream(DataStream& w, std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    auto n = w.write(bytes.data() + off, bytes.size() - off);
    if (!n) return fail(n.error());
    // Without progress off would never move and the loop would spin.
    if (*n == 0) return fail("short write");
    off += *n;
  }
  return {};
}

Status writeStreamDataFrame(DataStream& w, std::span<const uint8_t> sealed) {
  if (sealed.empty() || sealed.size() > kMaxStreamFrame) return fail(invalidSize(sealed.size()));
  uint32_t n = static_cast<uint32_t>(sealed.size());
  uint8_t prefix[4];
  storeBE32(prefix, n);
  if (auto st = writeAllStream(w, prefix); !st) return st;
  return writeAllStream(w, sealed);
}

namespace {

// Reads the length prefix and checks it.
Result<uint32_t> readStreamLength(DataStream& r) {
  uint8_t prefix[4];
  if (auto st = readFullStream(r, prefix, 4); !st) return fail(st.error());
  uint32_t n = loadBE32(prefix);
  if (n == 0 || n > kMaxStreamFrame) return fail(invalidSize(n));
  return n;
}

}  // namespace

Result<std::vector<uint8_t>> readStreamDataFrame(DataStream& r) {
  auto n = readStreamLength(r);
  if (!n) return fail(n.error());
  std::vector<uint8_t> out(*n);
  if (auto st = readFullStream(r, out.data(), *n); !st) return fail(st.error());
  return out;
}

Result<std::span<const uint8_t>> readStreamDataFrameInto(DataStream& r, std::vector<uint8_t>& buf) {
  auto n = readStreamLength(r);
  if (!n) return fail(n.error());
  // The buffer only grows, so the span carries the real length: a 100-byte frame after a 900-byte
  // one leaves buf at 900 and returns 100.
  if (buf.size() < *n) buf.resize(*n);
  if (auto st = readFullStream(r, buf.data(), *n); !st) return fail(st.error());
  return std::span<const uint8_t>(buf.data(), *n);
}

}  // namespace q7

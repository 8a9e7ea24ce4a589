#pragma once
// QUIC variable-length integers (RFC 9000 section 16) and the cursor types
// the packet and frame code read and write with. Readers never throw and
// never read past their span: a short read sets the failed flag and yields 0.
#include <cstdint>
#include <cstring>
#include <span>

namespace q7::quic {

constexpr uint64_t kMaxVarint = (1ull << 62) - 1;

constexpr size_t varintSize(uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
}

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> b) : b_(b) {}
  bool failed() const { return failed_; }
  size_t remaining() const { return b_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

  uint8_t u8() {
    if (!need(1)) return 0;
    return b_[pos_++];
  }
  uint64_t uint(size_t n) {  // n-byte big-endian integer
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  uint64_t varint() {
    if (!need(1)) return 0;
    size_t n = size_t(1) << (b_[pos_] >> 6);
    if (!need(n)) return 0;
    uint64_t v = b_[pos_++] & 0x3f;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::span<const uint8_t> bytes(size_t n) {
    if (!need(n)) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void skip(size_t n) { bytes(n); }

 private:
  bool need(size_t n) {
    if (failed_ || remaining() < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Writes into a fixed buffer; an overflow sets the failed flag and writes nothing more.
class WireWriter {
 public:
  explicit WireWriter(std::span<uint8_t> b) : b_(b) {}
  bool failed() const { return failed_; }
  size_t size() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }
  uint8_t* data() { return b_.data(); }
  uint8_t* cursor() { return b_.data() + pos_; }

  void u8(uint8_t v) {
    if (need(1)) b_[pos_++] = v;
  }
  void uint(uint64_t v, size_t n) {
    if (!need(n)) return;
    for (size_t i = 0; i < n; ++i) b_[pos_ + i] = uint8_t(v >> (8 * (n - 1 - i)));
    pos_ += n;
  }
  void varint(uint64_t v) { varintN(v, varintSize(v)); }
  // v in exactly n bytes (n = 1, 2, 4 or 8), for lengths patched in later.
  void varintN(uint64_t v, size_t n) {
    if (!need(n)) return;
    static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    for (size_t i = 0; i < n; ++i) b_[pos_ + i] = uint8_t(v >> (8 * (n - 1 - i)));
    b_[pos_] = uint8_t((b_[pos_] & 0x3f) | kPrefix[n]);
    pos_ += n;
  }
  void bytes(std::span<const uint8_t> s) {
    if (!need(s.size())) return;
    if (!s.empty()) std::memcpy(b_.data() + pos_, s.data(), s.size());
    pos_ += s.size();
  }
  void zeros(size_t n) {
    if (!need(n)) return;
    std::memset(b_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  bool need(size_t n) {
    if (failed_ || remaining() < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::span<uint8_t> b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace q7::quic

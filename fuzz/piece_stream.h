#pragma once
// A stream that hands out the fuzz input in pieces, so parsers meet every
// split of their input: read k takes one byte or a 4 KiB piece as bit
// firstBit + k % bits of `pattern` says. Writes are swallowed.
#include <algorithm>
#include <cstring>
#include <span>

#include "protocol/stream_framing.h"

namespace q7fuzz {

class PieceStream final : public q7::DataStream {
 public:
  PieceStream(std::span<const uint8_t> bytes, uint8_t pattern, unsigned firstBit = 0, unsigned bits = 8)
      : bytes_(bytes), pattern_(pattern), firstBit_(firstBit), bits_(bits) {}
  q7::Result<size_t> read(uint8_t* buf, size_t n) override {
    if (off_ >= bytes_.size()) return q7::fail(q7::Error("EOF", q7::ErrorKind::EndOfStream));
    size_t piece = 1 + ((pattern_ >> (firstBit_ + reads_++ % bits_)) & 1) * 4096;
    size_t k = std::min({n, piece, bytes_.size() - off_});
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }
  q7::Result<size_t> write(const uint8_t*, size_t n) override { return n; }
  void setDeadline(q7::SteadyTime) override {}
  q7::Status close() override { return {}; }
  size_t offset() const { return off_; }

 private:
  std::span<const uint8_t> bytes_;
  uint8_t pattern_;
  unsigned firstBit_, bits_;
  size_t off_ = 0;
  unsigned reads_ = 0;
};

}  // namespace q7fuzz

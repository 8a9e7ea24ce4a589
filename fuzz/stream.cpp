// Length-prefixed sealed packets on a byte stream (TCP lanes, WebSocket,
// QUIC stream): readStreamDataFrame over a stream that hands out the input in
// pieces. Input: one byte that sets the piece sizes, then the stream bytes.
// Every frame read must be exactly the bytes its prefix announced.
#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "fuzz_target.h"
#include "protocol/stream_framing.h"

namespace {

class PieceStream final : public q7::DataStream {
 public:
  PieceStream(std::span<const uint8_t> bytes, uint8_t pattern) : bytes_(bytes), pattern_(pattern) {}
  q7::Result<size_t> read(uint8_t* buf, size_t n) override {
    if (off_ >= bytes_.size()) return q7::fail(q7::Error("EOF", q7::ErrorKind::EndOfStream));
    size_t piece = 1 + ((pattern_ >> (reads_++ % 8)) & 1) * 4096;  // one byte or a large piece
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
  size_t off_ = 0;
  unsigned reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  uint8_t pattern = in.u8();
  auto stream = in.rest();
  PieceStream s(stream, pattern);
  for (;;) {
    size_t at = s.offset();
    auto frame = q7::readStreamDataFrame(s);
    if (!frame) {
      FUZZ_CHECK(!frame.error().message().empty());
      break;
    }
    FUZZ_CHECK(stream.size() - at >= 4);
    const uint8_t* p = stream.data() + at;
    size_t n = q7::loadBE32(p);
    FUZZ_CHECK(n >= 1 && n <= q7::kMaxStreamFrame && frame->size() == n);
    FUZZ_CHECK(std::memcmp(frame->data(), p + 4, n) == 0);
    FUZZ_CHECK(s.offset() == at + 4 + n);
  }
  return 0;
}

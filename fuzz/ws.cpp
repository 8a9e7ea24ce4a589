// The WebSocket client's parsers: the upgrade response head (wsUpgrade) and
// the frame reader (WSClientConn::read) over a stream that hands out the
// input in pieces. Input: one byte choosing the parser (low bit) and the
// piece sizes, then the server's bytes. Reads must return at most what was
// asked for, and nothing may be read past the input.
#include <algorithm>
#include <cstring>

#include "fuzz_target.h"
#include "protocol/ws_client.h"

namespace {

class PieceStream final : public q7::DataStream {
 public:
  PieceStream(std::span<const uint8_t> bytes, uint8_t pattern) : bytes_(bytes), pattern_(pattern) {}
  q7::Result<size_t> read(uint8_t* buf, size_t n) override {
    if (off_ >= bytes_.size()) return q7::fail(q7::Error("EOF", q7::ErrorKind::EndOfStream));
    size_t piece = 1 + ((pattern_ >> (reads_++ % 7 + 1)) & 1) * 4096;
    size_t k = std::min({n, piece, bytes_.size() - off_});
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }
  q7::Result<size_t> write(const uint8_t*, size_t n) override { return n; }
  void setDeadline(q7::SteadyTime) override {}
  q7::Status close() override { return {}; }

 private:
  std::span<const uint8_t> bytes_;
  uint8_t pattern_;
  size_t off_ = 0;
  unsigned reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  uint8_t mode = in.u8();
  auto bytes = in.rest();
  auto stream = std::make_unique<PieceStream>(bytes, mode);
  if (mode & 1) {
    auto c = q7::wsUpgrade(std::move(stream), "node.example", q7::kWSDataPath, std::chrono::seconds(1));
    FUZZ_CHECK(c || !c.error().message().empty());
    return 0;
  }
  q7::WSClientConn c(std::move(stream), {});
  uint8_t buf[700];
  size_t total = 0;
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    if (!r) {
      FUZZ_CHECK(!r.error().message().empty());
      break;
    }
    FUZZ_CHECK(*r >= 1 && *r <= sizeof buf);
    total += *r;
    FUZZ_CHECK(total <= bytes.size());
  }
  return 0;
}

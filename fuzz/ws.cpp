// The WebSocket client's parsers: the upgrade response head (wsUpgrade) and
// the frame reader (WSClientConn::read) over a stream that hands out the
// input in pieces. Input: one byte choosing the parser (low bit) and the
// piece sizes, then the server's bytes. Reads must return at most what was
// asked for, and nothing may be read past the input.
#include <algorithm>
#include <cstring>

#include "fuzz_target.h"
#include "piece_stream.h"
#include "protocol/ws_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  uint8_t mode = in.u8();
  auto bytes = in.rest();
  auto stream = std::make_unique<q7fuzz::PieceStream>(bytes, mode, 1, 7);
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

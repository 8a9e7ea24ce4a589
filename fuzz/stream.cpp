// Length-prefixed sealed packets on a byte stream (TCP lanes, WebSocket,
// QUIC stream): readStreamDataFrame over a stream that hands out the input in
// pieces. Input: one byte that sets the piece sizes, then the stream bytes.
// Every frame read must be exactly the bytes its prefix announced.
#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "fuzz_target.h"
#include "piece_stream.h"
#include "protocol/stream_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  uint8_t pattern = in.u8();
  auto stream = in.rest();
  q7fuzz::PieceStream s(stream, pattern);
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

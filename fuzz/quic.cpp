// The QUIC client's parsers on arbitrary bytes. The first input byte picks
// the parser: packet headers over a datagram of coalesced packets, frames of
// a packet payload, transport parameters, or a whole datagram handed to a
// fresh client connection.
#include <memory>

#include "fuzz_target.h"
#include "quic/connection.h"
#include "quic/frames.h"
#include "quic/packet.h"
#include "quic/transport_params.h"

using namespace q7::quic;

namespace {

void headers(std::span<const uint8_t> d) {
  size_t off = 0;
  while (off < d.size()) {
    auto rest = d.subspan(off);
    auto h = parsePacketHeader(rest, 8);
    if (!h) return;
    FUZZ_CHECK(h->length > 0 && h->length <= rest.size());
    FUZZ_CHECK(h->pnOffset <= h->length);
    auto inside = [&](std::span<const uint8_t> s) {
      return s.empty() || (s.data() >= rest.data() && s.data() + s.size() <= rest.data() + h->length);
    };
    FUZZ_CHECK(inside(h->dcid) && inside(h->scid) && inside(h->token) && inside(h->retryTag) && inside(h->versions));
    FUZZ_CHECK(h->dcid.size() <= 255 && h->scid.size() <= 255);
    off += h->length;
  }
}

void frames(std::span<const uint8_t> d) {
  WireReader r(d);
  Frame f;
  while (!r.empty()) {
    size_t before = r.remaining();
    if (parseFrame(r, f) != FrameParse::Ok) return;
    FUZZ_CHECK(r.remaining() < before);  // every frame consumes input
    if (f.kind == FrameKind::Ack) {
      FUZZ_CHECK(!f.ackRanges.empty());
      for (size_t i = 0; i < f.ackRanges.size(); ++i) {
        FUZZ_CHECK(f.ackRanges[i].smallest <= f.ackRanges[i].largest);
        if (i) FUZZ_CHECK(f.ackRanges[i].largest + 1 < f.ackRanges[i - 1].smallest);
      }
    }
    FUZZ_CHECK(f.data.empty() || (f.data.data() >= d.data() && f.data.data() + f.data.size() <= d.data() + d.size()));
  }
}

void params(std::span<const uint8_t> d) {
  auto p = decodeTransportParams(d);
  if (!p) return;
  FUZZ_CHECK(p->ackDelayExponent <= 20);
  // What we decode, we encode and decode to the same values.
  auto again = decodeTransportParams(encodeTransportParams(*p));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->initialMaxData == p->initialMaxData && again->maxDatagramFrameSize == p->maxDatagramFrameSize);
}

void connection(std::span<const uint8_t> d) {
  Config cfg;
  cfg.serverName = "fuzz.q7.test";
  Time now(std::chrono::seconds(1));
  auto c = Connection::client(cfg, now);
  FUZZ_CHECK(c.has_value());
  std::vector<uint8_t> out(kMaxUDPPayload);
  FUZZ_CHECK((*c)->send(now, out) >= 1200);
  (*c)->receive(d, now);
  while (size_t n = (*c)->send(now, out)) FUZZ_CHECK(n <= kMaxUDPPayload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  uint8_t mode = in.u8();
  // Copy the rest into an exact-size buffer so a read past it is caught.
  auto rest = in.rest();
  std::vector<uint8_t> body(rest.begin(), rest.end());
  switch (mode & 3) {
    case 0: headers(body); break;
    case 1: frames(body); break;
    case 2: params(body); break;
    case 3: connection(body); break;
  }
  return 0;
}

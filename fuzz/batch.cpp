// IPv4 batch payloads: ForEachIPv4BatchPacket must either hand out packets that
// tile the payload exactly or fail, and never read outside it.
#include <vector>

#include "base/bytes.h"
#include "fuzz_target.h"
#include "protocol/data_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  size_t items = 0, covered = 2;
  const uint8_t* expect = data + 2;
  auto st = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> pkt) -> q7::Status {
    FUZZ_CHECK(!pkt.empty());
    FUZZ_CHECK(pkt.data() == expect + 2);  // right after its length field
    FUZZ_CHECK(pkt.data() + pkt.size() <= data + size);
    size_t declared = q7::loadBE16(expect);
    FUZZ_CHECK(declared == pkt.size());
    volatile uint8_t sink = pkt[0] ^ pkt[pkt.size() - 1];  // touch both ends
    (void)sink;
    expect = pkt.data() + pkt.size();
    covered += 2 + pkt.size();
    ++items;
    return {};
  });
  if (st) {
    FUZZ_CHECK(size >= 2);
    size_t count = q7::loadBE16(data);
    FUZZ_CHECK(items == count && count >= 1 && count <= 64);
    FUZZ_CHECK(covered == size);
  } else {
    FUZZ_CHECK(!st.error().message().empty());
  }

  // A callback error stops the walk at once and comes back unchanged.
  size_t seen = 0;
  auto stopped = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t>) -> q7::Status {
    ++seen;
    return q7::fail("stop here");
  });
  FUZZ_CHECK(seen <= 1);
  if (seen == 1) FUZZ_CHECK(!stopped && stopped.error().message() == "stop here");
  return 0;
}

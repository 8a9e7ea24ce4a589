// The BitTorrent detector on arbitrary IPv4 packets.
#include <string_view>

#include "base/netaddr.h"
#include "fuzz_target.h"
#include "tunnel/torrent_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7::TorrentMatch m = q7::torrentBypassMatchFromIPv4(data, size);
  // Must come first: both outcomes build a string_view from reason, which is undefined for a null
  // pointer.
  FUZZ_CHECK(m.reason != nullptr);
  if (!m.matched) {
    FUZZ_CHECK(m.destination.empty() && std::string_view(m.reason).empty());
    return 0;
  }
  // Twenty bytes cover the reads below: the protocol at offset 9 and the destination address at 16
  // to 19.
  FUZZ_CHECK(size >= 20 && (data[0] >> 4) == 4);
  FUZZ_CHECK(!std::string_view(m.reason).empty());
  FUZZ_CHECK(m.destination == q7::ipv4String(data + 16));
  // 6 is TCP, 17 is UDP.
  FUZZ_CHECK(data[9] == 6 || data[9] == 17);
  return 0;
}

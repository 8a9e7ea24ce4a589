#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace q7 {

struct TorrentMatch {
  bool matched = false;
  std::string destination;  // dotted quad
  const char* reason = "";  // one of the five reason texts
};

// Pure function of one IPv4 packet: does it look like BitTorrent traffic?
TorrentMatch torrentBypassMatchFromIPv4(const uint8_t* pkt, size_t len);

}  // namespace q7

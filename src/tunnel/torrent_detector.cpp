/*
 * Classifies one IPv4 packet without keeping state between packets. The entry point checks the IP
 * header, drops fragments and unsuitable destinations, then passes the packet to the TCP or UDP
 * check by protocol number. Those return a constant reason text or nullptr, and test the payload
 * before the ports so that the more specific reason wins.
 */
#include "tunnel/torrent_detector.h"
#include "base/bytes.h"

#include <cstring>
#include <string_view>

#include "base/netaddr.h"

namespace q7 {

namespace {

constexpr const char* kReasonHandshake = "BitTorrent TCP handshake";
constexpr const char* kReasonTCPPort = "common torrent TCP port";
constexpr const char* kReasonTracker = "BitTorrent UDP tracker";
constexpr const char* kReasonDHT = "BitTorrent DHT";
constexpr const char* kReasonUDPPort = "common torrent UDP port";


bool isTorrentPort(uint16_t port) {
  return (port >= 6881 && port <= 6999) || port == 6969 || port == 8999 || port == 16881 || port == 51413;
}

bool globalUnicast(const uint8_t* a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  if (a[0] == 127) return false;
  if ((a[0] & 0xF0) == 224) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A KRPC message of the mainline DHT; a cheap look, no bencode parsing.
bool hasDHTBencode(const uint8_t* payload, size_t len) {
  if (len < 8 || payload[0] != 'd') return false;
  std::string_view s(reinterpret_cast<const char*>(payload), len);
  if (!contains(s, "1:t")) return false;
  // "1:y1:q", "1:y1:r" or "1:y1:e" in one pass over the payload.
  for (size_t at = s.find("1:y1:"); at != std::string_view::npos; at = s.find("1:y1:", at + 1)) {
    // The type letter follows the five bytes of the key and length. A payload ending right there
    // has no letter, and no later match can exist.
    if (at + 5 >= s.size()) return false;
    const char t = s[at + 5];
    if (t == 'q' || t == 'r' || t == 'e') return true;
  }
  return false;
}

const char* torrentBypassTCP(const uint8_t* p, size_t tl, size_t h) {
  if (tl < h + 20) return nullptr;
  const uint8_t* tcp = p + h;
  const uint16_t sport = loadBE16(tcp), dport = loadBE16(tcp + 2);
  const uint8_t flags = tcp[13];
  const size_t d = static_cast<size_t>(tcp[12] >> 4) * 4;
  // Must precede the subtraction for plen, which would wrap if the header ran past the packet. An
  // offset nibble of 5 means 20 bytes, the minimum.
  if (d < 20 || h + d > tl) return nullptr;
  const uint8_t* payload = p + h + d;
  const size_t plen = tl - h - d;

  static constexpr char kProto[] = "BitTorrent protocol";
  // One length byte of 19, then the 19 characters; kProto's closing NUL is not compared.
  if (plen >= 20 && payload[0] == 19 && std::memcmp(payload + 1, kProto, 19) == 0) return kReasonHandshake;
  // A port match alone also needs payload or an opening SYN: flags 0x02 count, while a SYN-ACK
  // (0x12) or a bare ACK does not.
  const bool initialSyn = (flags & 0x02) && !(flags & 0x10);
  if ((isTorrentPort(sport) || isTorrentPort(dport)) && (plen > 0 || initialSyn)) return kReasonTCPPort;
  return nullptr;
}

const char* torrentBypassUDP(const uint8_t* p, size_t tl, size_t h) {
  if (tl < h + 8) return nullptr;
  const uint8_t* udp = p + h;
  const uint16_t sport = loadBE16(udp), dport = loadBE16(udp + 2);
  const size_t ulen = loadBE16(udp + 4);
  // The UDP length includes its 8-byte header, so 8 means an empty payload.
  if (ulen < 8 || h + ulen > tl) return nullptr;
  const uint8_t* payload = udp + 8;
  const size_t plen = ulen - 8;

  static constexpr uint8_t kTrackerID[8] = {0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80};
  if (plen >= 8 && std::memcmp(payload, kTrackerID, 8) == 0) return kReasonTracker;
  if (hasDHTBencode(payload, plen)) return kReasonDHT;
  if (plen > 0 && (isTorrentPort(sport) || isTorrentPort(dport))) return kReasonUDPPort;
  return nullptr;
}

}  // namespace

TorrentMatch torrentBypassMatchFromIPv4(const uint8_t* pkt, size_t len) {
  TorrentMatch m;
  if (pkt == nullptr || len < 20 || (pkt[0] >> 4) != 4) return m;
  const size_t h = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (h < 20 || h > len) return m;
  const size_t tl = loadBE16(pkt + 2);
  // From here on the header's total length is the bound, not len: with 60 in a 64-byte buffer, the
  // last 4 bytes are ignored.
  if (tl < h || tl > len) return m;
  // The mask covers the more-fragments bit and the offset but leaves out don't-fragment, so 0x4000
  // passes and 0x2000 does not.
  if ((loadBE16(pkt + 6) & 0x3FFF) != 0) return m;  // any fragment
  if (!globalUnicast(pkt + 16)) return m;

  const char* reason = nullptr;
  if (pkt[9] == 6)
    reason = torrentBypassTCP(pkt, tl, h);
  else if (pkt[9] == 17)
    reason = torrentBypassUDP(pkt, tl, h);
  if (reason == nullptr) return m;
  m.matched = true;
  m.reason = reason;
  m.destination = ipv4String(pkt + 16);
  return m;
}

}  // namespace q7

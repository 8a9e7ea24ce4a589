#include "tunnel/torrent_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q7 {
namespace {

constexpr uint8_t SYN = 0x02, ACK = 0x10;

struct Pkt {
  uint8_t proto = 17;
  const char* dst = "198.51.100.7";
  uint16_t sport = 40000, dport = 443;
  uint8_t tcpFlags = ACK;
  std::string payload;
  uint16_t fragField = 0x4000;  // don't fragment
};

std::vector<uint8_t> build(const Pkt& k) {
  const size_t th = k.proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + th + k.payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  p[6] = static_cast<uint8_t>(k.fragField >> 8), p[7] = static_cast<uint8_t>(k.fragField);
  p[8] = 64, p[9] = k.proto;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 20;
  unsigned a, b, c, d;
  sscanf(k.dst, "%u.%u.%u.%u", &a, &b, &c, &d);
  p[16] = static_cast<uint8_t>(a), p[17] = static_cast<uint8_t>(b), p[18] = static_cast<uint8_t>(c),
  p[19] = static_cast<uint8_t>(d);
  p[20] = static_cast<uint8_t>(k.sport >> 8), p[21] = static_cast<uint8_t>(k.sport);
  p[22] = static_cast<uint8_t>(k.dport >> 8), p[23] = static_cast<uint8_t>(k.dport);
  if (k.proto == 6) {
    p[32] = 5 << 4;
    p[33] = k.tcpFlags;
  } else {
    const size_t ulen = 8 + k.payload.size();
    p[24] = static_cast<uint8_t>(ulen >> 8), p[25] = static_cast<uint8_t>(ulen);
  }
  std::copy(k.payload.begin(), k.payload.end(), p.begin() + 20 + th);
  return p;
}

const std::string kHandshake = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
const std::string kTracker("\x00\x00\x04\x17\x27\x10\x19\x80\x00\x00\x00\x00\x12\x34\x56\x78", 16);
const std::string kDHTQuery = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";

TEST(TorrentDetector, Reasons) {
  struct Case {
    const char* name;
    Pkt pkt;
    const char* reason;  // nullptr: no match
  } cases[] = {
      {"SYN to 51413", {6, "198.51.100.7", 40000, 51413, SYN, ""}, "common torrent TCP port"},
      {"SYN-ACK from 51413, no payload", {6, "198.51.100.7", 51413, 40000, SYN | ACK, ""}, nullptr},
      {"bare ACK to 6881", {6, "198.51.100.7", 40000, 6881, ACK, ""}, nullptr},
      {"data from 6881", {6, "198.51.100.7", 6881, 40000, ACK, "x"}, "common torrent TCP port"},
      {"data to 16881", {6, "198.51.100.7", 40000, 16881, ACK, "x"}, "common torrent TCP port"},
      {"data to 6880", {6, "198.51.100.7", 40000, 6880, ACK, "x"}, nullptr},
      {"data to 7000", {6, "198.51.100.7", 40000, 7000, ACK, "x"}, nullptr},
      {"handshake to 443", {6, "198.51.100.7", 40000, 443, ACK, kHandshake}, "BitTorrent TCP handshake"},
      {"handshake on a torrent port", {6, "198.51.100.7", 40000, 6999, ACK, kHandshake}, "BitTorrent TCP handshake"},
      {"handshake cut to 19 bytes", {6, "198.51.100.7", 40000, 443, ACK, kHandshake.substr(0, 19)}, nullptr},
      {"tracker connect to 80", {17, "198.51.100.7", 40000, 80, 0, kTracker}, "BitTorrent UDP tracker"},
      {"tracker id cut to 7 bytes", {17, "198.51.100.7", 40000, 80, 0, kTracker.substr(0, 7)}, nullptr},
      {"DHT query on port 53000", {17, "198.51.100.7", 40000, 53000, 0, kDHTQuery}, "BitTorrent DHT"},
      {"DHT response", {17, "198.51.100.7", 40000, 53000, 0, "d1:rd2:id3:abce1:t2:aa1:y1:re"}, "BitTorrent DHT"},
      {"DHT without 1:t", {17, "198.51.100.7", 40000, 53000, 0, "d1:ad2:id3:abce1:q4:ping1:y1:qe"}, nullptr},
      {"DHT shape, too short", {17, "198.51.100.7", 40000, 53000, 0, "d1:t1:y1:q"}, "BitTorrent DHT"},
      {"DHT y followed by other", {17, "198.51.100.7", 40000, 53000, 0, "d1:t2:aa1:y1:xe"}, nullptr},
      {"UDP payload on 6881", {17, "198.51.100.7", 40000, 6881, 0, "abc"}, "common torrent UDP port"},
      {"UDP from 8999", {17, "198.51.100.7", 8999, 40000, 0, "abc"}, "common torrent UDP port"},
      {"UDP empty on 6881", {17, "198.51.100.7", 40000, 6881, 0, ""}, nullptr},
      {"private destination", {17, "10.1.2.3", 40000, 6969, 0, "abc"}, "common torrent UDP port"},
      {"broadcast", {17, "255.255.255.255", 40000, 6881, 0, kTracker}, nullptr},
      {"multicast", {17, "224.0.0.251", 40000, 6881, 0, kTracker}, nullptr},
      {"loopback", {17, "127.0.0.1", 40000, 6881, 0, kTracker}, nullptr},
      {"link-local", {17, "169.254.1.1", 40000, 6881, 0, kTracker}, nullptr},
      {"unspecified", {17, "0.0.0.0", 40000, 6881, 0, kTracker}, nullptr},
      {"ICMP", {1, "198.51.100.7", 40000, 6881, 0, "abcdefgh"}, nullptr},
      {"second fragment", {17, "198.51.100.7", 40000, 6881, 0, "abc", 0x0010}, nullptr},
      {"first fragment", {17, "198.51.100.7", 40000, 6881, 0, "abc", 0x2000}, nullptr},
  };
  for (const auto& c : cases) {
    auto p = build(c.pkt);
    TorrentMatch m = torrentBypassMatchFromIPv4(p.data(), p.size());
    if (c.reason == nullptr) {
      EXPECT_FALSE(m.matched) << c.name << " matched as " << m.reason;
      continue;
    }
    ASSERT_TRUE(m.matched) << c.name;
    EXPECT_STREQ(m.reason, c.reason) << c.name;
    EXPECT_EQ(m.destination, c.pkt.dst) << c.name;
  }
}

TEST(TorrentDetector, LengthsBoundTheLook) {
  // The UDP length hides trailing bytes: the tracker id after it is not seen.
  Pkt k{17, "198.51.100.7", 40000, 80, 0, kTracker};
  auto p = build(k);
  p[24] = 0, p[25] = 8 + 4;
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);

  // A UDP length past the IP total length, or below 8.
  p = build(k);
  p[25] = static_cast<uint8_t>(p[25] + 1);
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);
  p[24] = 0, p[25] = 7;
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);

  // Total length beyond the buffer, or below the header.
  p = build(k);
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size() - 1).matched);
  p[2] = 0, p[3] = 19;
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);

  // Bytes past the total length are ignored: the handshake lies outside it.
  Pkt t{6, "198.51.100.7", 40000, 443, ACK, kHandshake};
  p = build(t);
  p[2] = 0, p[3] = 40;
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);

  // A TCP data offset past the total length.
  p = build(t);
  p[32] = 0xF0;
  p[2] = 0, p[3] = 60;
  p.resize(60);
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);

  // Too short for the headers, not IPv4, a short IP header.
  p = build(k);
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), 19).matched);
  p[0] = 0x65;
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);
  p[0] = 0x44;
  EXPECT_FALSE(torrentBypassMatchFromIPv4(p.data(), p.size()).matched);
}

}  // namespace
}  // namespace q7

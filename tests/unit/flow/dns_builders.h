/*
 * Assembles byte-exact protocol messages for parser tests, with arguments that let a caller bend
 * single fields. Nested lengths are worked out from the inside outwards, and checksums are filled
 * in last, once the bytes they cover are final. Each builder returns a new vector, so a test can
 * patch or cut its copy freely. Inputs are not validated, which is what allows malformed messages
 * to be built on purpose.
 */
#pragma once
// Hand-built DNS queries, TLS ClientHellos and IPv4 packets for the flow tests.
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/inet_checksum.h"

namespace q7::flow::testing {

inline std::vector<uint8_t> dnsQuery(const std::string& name, uint16_t qtype, uint16_t qclass = 1, uint8_t flags2 = 0x01,
                                     uint16_t id = 0x1234) {
  // The 12-byte header: id, two flag bytes of which the caller sets the first, a question count of
  // 1 at bytes 4 and 5, and three zero record counts.
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flags2, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each pass writes one length byte and its label: "mail.ru" becomes 4 "mail" 2 "ru", then start
  // is 8, past the size of 7, and the loop ends. An empty name skips the loop and leaves just the
  // root byte. Pass names without a trailing dot, as that would add a second zero byte.
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // The length is not held to the DNS limit of 63, so a 64-byte label can be built to test its
    // rejection.
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  appendBE16(m, qtype);
  appendBE16(m, qclass);
  return m;
}

// A TLS 1.2-style ClientHello record; entries are (name type, name).
inline std::vector<uint8_t> clientHello(const std::vector<std::pair<uint8_t, std::string>>& names,
                                        bool withPaddingExt = true) {
  // Extensions are built first because the lengths of the hello, the handshake and the record all
  // depend on their size.
  std::vector<uint8_t> exts;
  if (withPaddingExt) {  // an extension before server_name
    appendBE16(exts, 0x0017);
    appendBE16(exts, 0);
  }
  if (!names.empty()) {
    std::vector<uint8_t> list;
    for (const auto& [t, n] : names) {
      list.push_back(t);
      appendBE16(list, static_cast<uint16_t>(n.size()));
      list.insert(list.end(), n.begin(), n.end());
    }
    // The extension length counts the list plus its own two-byte length field: for "ya.ru" the
    // list is 1 + 2 + 5 = 8 bytes, so 10 is written first and then 8.
    appendBE16(exts, 0);
    appendBE16(exts, static_cast<uint16_t>(list.size() + 2));
    appendBE16(exts, static_cast<uint16_t>(list.size()));
    exts.insert(exts.end(), list.begin(), list.end());
  }
  std::vector<uint8_t> hello = {0x03, 0x03};
  hello.insert(hello.end(), 32, 0xAB);  // random
  hello.push_back(32);
  hello.insert(hello.end(), 32, 0xCD);  // session id
  appendBE16(hello, 4);
  hello.insert(hello.end(), {0x13, 0x01, 0x13, 0x02});
  hello.push_back(1);
  hello.push_back(0);
  appendBE16(hello, static_cast<uint16_t>(exts.size()));
  hello.insert(hello.end(), exts.begin(), exts.end());
  // Type 1 is ClientHello. The length has three bytes with the top one fixed at zero, so the body
  // must stay below 65536 bytes.
  std::vector<uint8_t> hs = {1, 0, static_cast<uint8_t>(hello.size() >> 8), static_cast<uint8_t>(hello.size())};
  hs.insert(hs.end(), hello.begin(), hello.end());
  std::vector<uint8_t> rec = {22, 0x03, 0x01};
  appendBE16(rec, static_cast<uint16_t>(hs.size()));
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// An IPv4 packet with a UDP or TCP header (ports only filled) and payload.
inline std::vector<uint8_t> ipv4Packet(uint8_t proto, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                       uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload = {},
                                       uint8_t tcpFlags = 0x02) {
  // Other protocols still get 4 bytes, just enough for the two ports written below.
  size_t th = proto == 6 ? 20 : proto == 17 ? 8 : 4;
  std::vector<uint8_t> p(20 + th + payload.size());
  p[0] = 0x45;
  storeBE16(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  storeBE16(p.data() + 20, sport);
  storeBE16(p.data() + 22, dport);
  if (proto == 17) storeBE16(p.data() + 24, static_cast<uint16_t>(8 + payload.size()));
  if (proto == 6) {
    p[32] = 0x50;
    p[33] = tcpFlags;
    storeBE16(p.data() + 34, 65535);
  }
  std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<long>(th));
  setIPv4HeaderChecksum(p.data());
  // The sum must run after the payload copy and while the checksum field is still zero, or the
  // field would count itself. The field sits at byte 36 for TCP and 26 for UDP.
  if (proto == 6 || proto == 17) {
    size_t csOff = 20 + (proto == 6 ? 16 : 6);
    uint64_t s = pseudoHeaderSumIPv4(p.data() + 12, p.data() + 16, proto, p.size() - 20);
    s = checksumAdd(s, p.data() + 20, p.size() - 20);
    uint16_t c = static_cast<uint16_t>(~checksumFold(s));
    // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
    // 0xFFFF, its equal in ones' complement.
    if (proto == 17 && c == 0) c = 0xFFFF;
    storeBE16(p.data() + csOff, c);
  }
  return p;
}

}  // namespace q7::flow::testing

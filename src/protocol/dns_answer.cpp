/*
 * Walks DNS messages byte by byte, checking each length against the end of the buffer. For a
 * packet from the tunnel, the message is located behind the IP and transport headers, then its
 * names and A records are collected; the addresses become direct routes when one of the names is a
 * direct domain. Offsets there count from the start of the packet, and each record is found from
 * the end of the one before. Bare query messages take a separate path that accepts no compression.
 */
#include "protocol/dns_answer.h"

#include "base/bytes.h"
#include "base/netaddr.h"
#include "protocol/routing_policy.h"

namespace q7 {

namespace {

constexpr int kMaxNameDepth = 8;

}  // namespace

DNSName dnsReadName(const uint8_t* pkt, size_t len, size_t msg, size_t pos, int depth) {
  DNSName failed{std::string(), pos, false};
  // Ends a chain of pointers that leads back to itself.
  if (depth >= kMaxNameDepth) return failed;
  std::string name;
  size_t p = pos;
  while (p < len) {
    const uint8_t b = pkt[p];
    if (b == 0) {
      return DNSName{std::move(name), p + 1, true};
    }
    if (b >= 0xC0) {
      if (p + 1 >= len) return failed;
      // The low 14 bits are an offset into the message: C0 0C with msg = 28 gives 28 + 12 = 40,
      // the first byte after the DNS header.
      const size_t target = msg + (static_cast<size_t>(b & 0x3F) << 8) + pkt[p + 1];
      DNSName rest = dnsReadName(pkt, len, msg, target, depth + 1);
      if (!rest.ok) return failed;
      if (!rest.name.empty()) {
        if (!name.empty()) name += '.';
        name += rest.name;
      }
      // The caller goes on after the two pointer bytes, not after the place they point to.
      return DNSName{std::move(name), p + 2, true};
    }
    if (b >= 0x40) return failed;
    if (p + 1 + b > len) return failed;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(pkt + p + 1), b);
    p += 1 + static_cast<size_t>(b);
  }
  return failed;
}

DNSQuestion parseSingleQuestion(const uint8_t* msg, size_t len) {
  DNSQuestion q;
  if (msg == nullptr || len < 12 || loadBE16(msg + 4) != 1 || (msg[2] & 0x80) != 0) return q;
  size_t off = 12;
  while (off < len) {
    const uint8_t l = msg[off];
    if (l == 0) {
      if (off + 5 > len) return {};
      q.qtype = loadBE16(msg + off + 1);
      q.qclass = loadBE16(msg + off + 3);
      q.end = off + 5;
      q.ok = true;
      return q;
    }
    if (l & 0xC0) return {};
    if (off + 1 + l > len) return {};
    if (!q.name.empty() || off > 12) q.name += '.';
    for (size_t i = 0; i < l; ++i) {
      char c = static_cast<char>(msg[off + 1 + i]);
      q.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    off += 1 + static_cast<size_t>(l);
  }
  return {};
}

DNSARecords dnsAnswerARecords(const uint8_t* pkt, size_t len) {
  DNSARecords out;
  if (pkt == nullptr || len < 28 || (pkt[0] >> 4) != 4) return out;
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes.
  const size_t h = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (h < 20 || len < h + 20) return out;
  if (loadBE16(pkt + h) != 53 && loadBE16(pkt + h + 2) != 53) return out;

  // Start of the DNS message: 20 + 8 = 28 over UDP, 20 + 20 + 2 = 42 over TCP when neither header
  // has options.
  size_t m = 0;
  if (pkt[9] == 17) {
    m = h + 8;
  } else if (pkt[9] == 6) {
    if (len < h + 13) return out;
    const size_t t = static_cast<size_t>(pkt[h + 12] >> 4) * 4;
    if (t < 20) return out;
    m = h + t + 2;  // skip the 2-byte length of DNS over TCP
    if (len < m) return out;
  } else {
    return out;
  }
  if (len < m + 12 || (pkt[m + 2] & 0x80) == 0) return out;  // responses only

  const size_t qd = loadBE16(pkt + m + 4);
  const size_t an = loadBE16(pkt + m + 6);
  size_t p = m + 12;

  for (size_t i = 0; i < qd; ++i) {
    DNSName q = dnsReadName(pkt, len, m, p);
    // Without the end of the question the answers cannot be located, so nothing is kept.
    if (!q.ok || q.next + 4 > len) return DNSARecords{};
    p = q.next + 4;
    out.names.push_back(std::move(q.name));
  }

  for (size_t i = 0; i < an; ++i) {
    DNSName owner = dnsReadName(pkt, len, m, p);
    // The ten bytes are type, class, TTL and RDLENGTH.
    if (!owner.ok || owner.next + 10 > len) break;
    const size_t e = owner.next;
    const size_t type = loadBE16(pkt + e), cls = loadBE16(pkt + e + 2), rdlen = loadBE16(pkt + e + 8);
    const size_t next = e + 10 + rdlen;
    if (next > len) break;
    // Other records, such as a CNAME, are stepped over by their length.
    if (type == 1 && cls == 1 && rdlen == 4) {
      if (!owner.name.empty()) out.names.push_back(std::move(owner.name));
      out.addrs.push_back(ipv4String(pkt + e + 10));
    }
    p = next;
  }
  return out;
}

std::vector<std::string> RoutingPolicy::DirectIPv4RoutesFromDNS(const uint8_t* pkt, size_t len) const {
  DNSARecords recs = dnsAnswerARecords(pkt, len);
  if (recs.names.empty() || recs.addrs.empty()) return {};
  // One matching name is enough for all the addresses, so a direct name that is an alias still
  // gets the addresses listed under its target.
  for (const auto& name : recs.names)
    if (MatchesDirectDomain(name)) return std::move(recs.addrs);
  return {};
}

}  // namespace q7

/*
 * Converts addresses, prefixes and host:port strings between text and bytes. inet_pton and
 * inet_ntop handle the address text, with an IPv4 address in the first four bytes of IPAddr and
 * is6 telling the families apart. parsePrefix builds on parseIP and adds stricter checks.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/bytes.h"

namespace q7 {

std::optional<IPv4> IPAddr::v4() const {
  if (!is6) return IPv4{bytes[0], bytes[1], bytes[2], bytes[3]};
  // An IPv6 address of the form ::ffff:a.b.c.d also counts as IPv4, its last four bytes being the
  // address.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), mapped, 12) == 0) return IPv4{bytes[12], bytes[13], bytes[14], bytes[15]};
  return std::nullopt;
}

std::string IPAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(is6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddr> parseIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string text(s);
  IPAddr a;
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  auto pct = text.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == text.size()) return std::nullopt;
    // The zone is dropped, not stored: fe80::1%eth0 parses as fe80::1.
    text.resize(pct);
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.is6 = true;
  return a;
}

std::optional<IPPrefix> parsePrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIP(s.substr(0, slash));
  // parseIP would quietly drop a zone, so it is looked for in the original text and refused.
  if (!addr || s.substr(0, slash).find('%') != std::string_view::npos) return std::nullopt;
  std::string_view bitsText = s.substr(slash + 1);
  // Refuses signs in front of long numbers and leading zeros: /08 fails, /0 passes.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0'))
    return std::nullopt;
  int bits = 0;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || p != bitsText.data() + bitsText.size()) return std::nullopt;
  if (bits < 0 || bits > (addr->is6 ? 128 : 32)) return std::nullopt;
  return IPPrefix{*addr, bits};
}

std::string ipv4String(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}
std::string ipv4String(const IPv4& a) { return ipv4String(a.data()); }

bool ipv4InPrefix(const IPv4& a, const IPv4& net, int bits) {
  uint32_t x = loadBE32(a.data());
  uint32_t n = loadBE32(net.data());
  // Shifting a 32-bit value by 32 is undefined, hence the case for 0. bits must be 0 to 32; 24
  // gives 0xFFFFFF00.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (x & mask) == (n & mask);
}

Result<HostPort> splitHostPort(std::string_view hp) {
  auto bad = [&](const char* why) { return fail("address " + std::string(hp) + ": " + why); };
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  HostPort out;
  // hp is not empty here, since a colon was found. For "[::1]:80", end is 4 and i is 5, giving
  // host ::1 and port 80.
  if (hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad("missing port in address");
    if (end + 1 != i) return bad(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    out.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hp.substr(0, i);
    if (out.host.contains(':')) return bad("too many colons in address");
  }
  if (hp.substr(j).contains('[')) return bad("unexpected '[' in address");
  if (hp.substr(k).contains(']')) return bad("unexpected ']' in address");
  // The port is not checked: it may be empty or a name.
  out.port = hp.substr(i + 1);
  return out;
}

}  // namespace q7

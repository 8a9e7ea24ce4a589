/*
 * Works on header, address and target text alone, with no stored state and no name lookups. Host
 * and Origin go through one parser that normalises case and port, so crossSiteRefusal can compare
 * them as plain strings. The token check is separate: authorized settles on one of three
 * candidates and compares only that one. Neither check calls the other, so a caller that needs
 * both must run both.
 */
#include "panel/request_guard.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include "base/gotext.h"
#include "base/netaddr.h"

namespace q7 {

namespace {

bool isLoopbackHost(std::string_view host) {
  if (equalFoldASCII(host, "localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // ::ffff:127.x.x.x, as Go's net.IP.IsLoopback reads it.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR instead of returning at the first one, so the time does not
  // show how many leading characters matched.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct Authority {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // empty when not given
};

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<Authority> parseAuthority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Authority a;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = toLowerASCII(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      a.port = std::string(rest.substr(1));
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return std::nullopt;  // bare IPv6 is not an authority
      // "host:" leaves the port empty, which counts the same as no port given.
      a.port = std::string(text.substr(colon + 1));
      text = text.substr(0, colon);
    }
    a.host = toLowerASCII(text);
  }
  if (a.host.empty()) return std::nullopt;
  for (char c : a.port)
    if (c < '0' || c > '9') return std::nullopt;
  if (!a.port.empty()) {
    // "0080" and "80" are the same port.
    unsigned v = 0;
    auto [p, ec] = std::from_chars(a.port.data(), a.port.data() + a.port.size(), v);
    // Only digits get this far, so an error means overflow; 65536 still parses and is refused by
    // the range test.
    if (ec != std::errc() || v > 65535) return std::nullopt;
    a.port = std::to_string(v);
  }
  return a;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or non-hex escape is kept as it stands: "a%2Bb+c" becomes "a+b c", while "%4" and
// "%zz" come out unchanged.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string queryParam(const std::string& target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // Decoding comes after the split on '&' and '=', so an escaped %26 or %3D stays part of the
    // name or value.
    if (unescapeQuery(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
  }
  return {};
}

bool listenAddrIsLoopback(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return false;
  return isLoopbackHost(hp->host);
}

bool authorized(const std::string& token, const TokenSources& req) {
  if (token.empty()) return true;
  std::string_view cand = req.authorization;
  if (cand.starts_with("Bearer ")) cand.remove_prefix(7);
  std::string c = trimmed(cand);
  // The first source that is not blank decides: a wrong Authorization value is refused even if
  // another source holds the right token.
  if (c.empty()) c = trimmed(req.xToken);
  if (c.empty()) c = trimmed(req.queryToken);
  return constantTimeEqual(c, token);
}

std::optional<std::string> crossSiteRefusal(const std::optional<std::string>& originHeader,
                                            std::string_view hostHeader, bool loopbackMode) {
  auto host = parseAuthority(trimSpace(hostHeader));
  if (loopbackMode && (!host || !isLoopbackHost(host->host))) return kForeignHostRefusal;
  if (!originHeader) return std::nullopt;
  // The Origin's host and port (the scheme's port when it names none) must be
  // the ones the request was sent to; "null" and anything unreadable fail.
  std::string_view origin = trimSpace(*originHeader);
  std::string defaultPort;
  if (origin.starts_with("http://")) {
    defaultPort = "80";
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    defaultPort = "443";
    origin.remove_prefix(8);
  } else {
    return kCrossSiteRefusal;
  }
  if (origin.ends_with('/')) origin.remove_suffix(1);
  auto from = parseAuthority(origin);
  if (!from || !host) return kCrossSiteRefusal;
  // Host carries no scheme: behind a proxy that terminates TLS it names no
  // port, and then means the Origin scheme's port.
  std::string fromPort = from->port.empty() ? defaultPort : from->port;
  // An https Origin and a Host that both name no port give 443 on each side and can pass; an http
  // Origin without a port against Host port 8080 gives 80 and 8080 and is refused.
  std::string toPort = host->port.empty() ? defaultPort : host->port;
  if (from->host != host->host || fromPort != toPort) return kCrossSiteRefusal;
  return std::nullopt;
}

}  // namespace q7

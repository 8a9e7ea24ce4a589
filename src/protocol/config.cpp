/*
 * Turns an activation link into a Config and redirects a Config to a chosen node. ParseConfig
 * supplies a missing scheme, has parseLinkURL split the text into decoded parts, and then applies
 * the link's own rules: an accepted scheme, a host, a port in range and a non-empty key in the
 * path. parseLinkURL knows none of these rules, so a result from it may still have an empty
 * scheme, host or port.
 */
#include "protocol/config.h"

#include <charconv>
#include <string_view>

#include "base/gotext.h"
#include "base/netaddr.h"

namespace q7 {
namespace {

// The parts of an absolute URL (RFC 3986) that a link uses. User information,
// query and fragment are accepted and dropped.
struct LinkURL {
  std::string scheme;  // lowered
  std::string host;    // brackets of an IPv6 literal removed
  std::string port;    // text after the host's colon, unchecked
  std::string path;    // percent-decoded
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. `what` names the component in the error; the text
// itself is not echoed, since a path holds the access key.
Result<std::string> percentDecode(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more characters. With "%4" at the end, i + 2 equals s.size() and both
    // digits become -1, so nothing is read past the view. "%41" gives 4 * 16 + 1 = 65, the letter
    // A.
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("invalid URL escape in " + std::string(what));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Characters a registered name or IPv4 literal may hold (unreserved and
// sub-delims; escapes are handled separately).
bool isHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;  // internationalised names pass through
  }
}

Result<LinkURL> parseLinkURL(std::string_view raw) {
  for (char c : raw) {
    // Where char is signed, a UTF-8 byte would be negative and count as below 0x20 without this
    // cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("net/url: invalid control character in URL");
  }
  LinkURL out;
  std::string_view rest = raw;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = toLowerASCII(rest.substr(0, i));
      // Shortens the view being scanned, so the loop has to end right after this; i no longer fits
      // the new text.
      rest.remove_prefix(i + 1);
    }
    break;  // no valid scheme: the whole text is a reference without one
  }

  // Both cuts come before decoding, so a '#' or '?' that belongs to the key has to arrive as %23
  // or %3F.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with("//")) {
    // No authority: nothing a link can use, but not a syntax error.
    auto p = percentDecode(rest, "path");
    if (!p) return fail(p.error());
    out.path = std::move(*p);
    return out;
  }
  rest.remove_prefix(2);
  // The authority ends at the first slash, and '@' is searched for only inside it, so an '@' in
  // the key stays in the path.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view hostPart, portPart;
  bool bracketed = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port " + goQuote(after) + " after host");
      portPart = after.substr(1);
    }
    bracketed = true;
  } else {
    // The last colon splits off the port. An IPv6 literal without brackets keeps its other colons
    // in hostPart and fails isHostChar below. With no colon the whole text is the host and the
    // port stays empty, which ParseConfig refuses.
    size_t colon = authority.rfind(':');
    hostPart = authority.substr(0, colon);
    if (colon != std::string_view::npos) portPart = authority.substr(colon + 1);
  }
  for (char c : portPart)
    if (c == '/' || c == '[' || c == ']' || c == '@')
      return fail("invalid port " + goQuote(":" + std::string(portPart)) + " after host");

  if (bracketed) {
    // An IPv6 literal, optionally with a zone ("%25" escaped).
    std::string_view addr = hostPart;
    std::string zone;
    // For "fe80::1%25eth0" the part "fe80::1" is checked as the address, the rest decodes to
    // "%eth0", and the stored host is "fe80::1%eth0".
    if (auto pct = hostPart.find('%'); pct != std::string_view::npos) {
      addr = hostPart.substr(0, pct);
      auto z = percentDecode(hostPart.substr(pct), "host");
      if (!z) return fail(z.error());
      zone = *z;
    }
    auto ip = parseIP(addr);
    if (!ip || !ip->is6) return fail("invalid IPv6 host " + goQuote(hostPart));
    out.host = std::string(addr) + zone;
  } else {
    for (char c : hostPart)
      if (!isHostChar(c)) return fail("invalid character " + goQuote(std::string(1, c)) + " in host name");
    auto h = percentDecode(hostPart, "host");
    if (!h) return fail(h.error());
    out.host = std::move(*h);
  }
  out.port = std::string(portPart);

  auto p = percentDecode(path, "path");
  if (!p) return fail(p.error());
  out.path = std::move(*p);
  return out;
}

}  // namespace

Result<Config> ParseConfig(const std::string& link) {
  std::string text = link;
  if (text.find("://") == std::string::npos) text = "vpn://" + text;
  auto u = parseLinkURL(text);
  if (!u) return fail(u.error());
  if ((u->scheme != "vpn" && u->scheme != "q7") || u->host.empty() || u->port.empty())
    return fail("invalid vpn connection string");

  int64_t port = 0;
  const char* b = u->port.data();
  const char* e = b + u->port.size();
  auto [ptr, ec] = std::from_chars(b, e, port);
  // from_chars stops at the first character that is no digit, so ptr != e rejects "443x". A minus
  // sign is parsed and then caught by port < 1.
  if (ec != std::errc() || ptr != e || port < 1 || port > 65535)
    return fail("invalid control port");

  std::string_view path = u->path;
  // Just one slash is removed, and later ones belong to the key: "/ab/cd" gives "ab/cd".
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.empty()) return fail("missing profile token");

  Config cfg;
  cfg.Host = u->host;
  cfg.ControlPort = port;
  cfg.Secret = std::string(path);
  return cfg;
}

std::string normalizeLink(std::string_view link) {
  std::string l = trimmed(link);
  if (l.empty()) return l;
  if (l.find("://") == std::string::npos) l = "q7://" + l;
  return l;
}

// Works on a copy. A blank host or a port of zero or less in the node keeps the current value, but
// NodeID is replaced even by an empty ID, so an earlier node choice does not linger.
Config Config::ForNode(const Node& node) const {
  Config c = *this;
  if (auto h = trimSpace(node.Host); !h.empty()) c.Host = std::string(h);
  if (node.ControlPort > 0) c.ControlPort = node.ControlPort;
  c.NodeID = trimmed(node.ID);
  return c;
}

}  // namespace q7

/*
 * Turns a decoded manifest into answers: whether its signature verifies, whether a host is listed
 * as active, and whether it has expired. Each check reads its fields through one text conversion
 * that gives missing or null values a visible placeholder, so they fall through to the decoding,
 * host or time parsing that follows. The signature check rebuilds the signed text from the decoded
 * value, while the host check brings both sides to one normal form before comparing. The three
 * checks are independent: none calls another, and apart from the configured key and the system
 * clock used by the short overloads, results depend only on the arguments.
 */
#include "authority/manifest.h"

#include <chrono>

#include "base/crypto.h"
#include "base/gotext.h"
#include "base/netaddr.h"
#include "settings/settings.h"

namespace q7 {

std::string StringValue(const JsonValue* v) {
  // The placeholders hold '<', which no host name, status, base64 text or
  // time may contain.
  if (!v || v->isNull()) return "<nil>";
  switch (v->kind()) {
    case JsonValue::Kind::String: return trimmed(v->text());
    case JsonValue::Kind::Number: return v->text();
    case JsonValue::Kind::Bool: return v->boolValue() ? "true" : "false";
    case JsonValue::Kind::Array: return "<list>";
    case JsonValue::Kind::Object: return "<object>";
    case JsonValue::Kind::Null: break;
  }
  return "<nil>";
}

namespace {

// Walks the value depth first into one shared buffer. The output must stay byte for byte stable,
// since signatures are computed over it: {"a":[true,null],"b":1.50,"signature":"x"} becomes
// {"a":[true,null],"b":1.50}.
void appendCanonical(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolValue() ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += v.text(); return;
    case JsonValue::Kind::String: appendJSONString(out, v.text()); return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        appendCanonical(out, item);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.members()) {  // already in byte order
        // Skipped before the comma logic, so `first` changes only for members really written and
        // no stray comma appears wherever the signature sorts.
        if (key == "signature") continue;
        if (!first) out += ',';
        first = false;
        appendJSONString(out, key);
        out += ':';
        appendCanonical(out, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string canonicalSignedPayload(const JsonValue& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

bool verifyManifestSignature(const JsonValue& doc, std::string_view pubkeyB64) {
  std::string s = StringValue(doc.find("signature"));
  // Catches a blank string only. A missing or null signature arrives as "<nil>" and is left to the
  // base64 decoding below.
  if (s.empty()) return false;
  auto key = base64Decode(pubkeyB64);
  if (!key) return false;
  auto sig = base64Decode(s);
  if (!sig) return false;
  return ecdsaVerifySha256(*key, canonicalSignedPayload(doc), *sig);
}

bool verifyManifestSignature(const JsonValue& doc) {
  return verifyManifestSignature(doc, settings().manifestPubkey);
}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// True for empty text too, which is why "host:" with no port digits is accepted below.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Characters of a registered host name: unreserved, sub-delims and any
// non-ASCII byte (internationalised names written as UTF-8).
bool hostNameChar(char ch) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and fail the
  // next test.
  auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  // '%', ':' and blanks are absent, so percent-encoded names are refused, and so is an IPv6
  // address without brackets.
  return isAlpha(ch) || isDigit(ch) || std::string_view("-._~!$&'()*+,;=").contains(ch);
}

// The host of a URL, without port and brackets: "" when the URL has no
// authority, nullopt when the URL does not parse.
std::optional<std::string> urlHostname(std::string_view url) {
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  std::string_view rest = url;
  size_t i = 0;
  bool hasScheme = false;
  if (!url.empty() && isAlpha(url[0])) {
    for (i = 1; i < url.size(); ++i) {
      char c = url[i];
      if (c == ':') {
        hasScheme = true;
        break;
      }
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) break;
    }
  } else if (!url.empty() && url[0] == ':') {
    return std::nullopt;  // missing scheme
  }
  if (hasScheme) {
    rest = url.substr(i + 1);
  } else {
    // A relative reference: a colon in its first segment would be read as a scheme.
    auto seg = url.substr(0, url.find('/'));
    if (seg.contains(':')) return std::nullopt;
    return std::string();
  }
  // A scheme without "//", as in "a:b", parses but has no authority, hence an empty host rather
  // than a failure.
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last '@': "u@v@host" leaves "host". The authority was cut at
  // the first '/', '?' or '#' beforehand, so an '@' in the path plays no part.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    // Only nothing or a port may follow the bracket.
    if (!after.empty() && !(after[0] == ':' && allDigits(after.substr(1)))) return std::nullopt;
    std::string_view inside = authority.substr(1, close - 1);
    std::string host;
    // "%25" is an escaped '%' that introduces an IPv6 zone: "[fe80::1%25eth0]:443" gives
    // "fe80::1%eth0". Without a zone, `zone` is npos and the substr below takes the whole text.
    auto zone = inside.find("%25");
    std::string_view addr = inside.substr(0, zone);
    for (char c : addr)
      if (!(isHex(c) || c == ':' || c == '.')) return std::nullopt;
    host.assign(addr);
    if (zone != std::string_view::npos) {
      std::string_view z = inside.substr(zone + 3);
      for (char c : z)
        if (!hostNameChar(c)) return std::nullopt;
      host += '%';
      host.append(z);
    }
    return host;
  }
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(authority.substr(colon + 1))) return std::nullopt;  // invalid port
    host = authority.substr(0, colon);
  }
  for (char c : host)
    if (!hostNameChar(c)) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::string normalizedAuthorityHost(std::string_view text) {
  std::string s(trimSpace(text));
  if (s.size() > 5 && s.starts_with("vpn://")) s.erase(0, 6);
  if (s.ends_with('/')) s.pop_back();
  if (s.empty()) return {};
  if (!s.contains("://")) s.insert(0, "q7://");
  auto parsed = urlHostname(s);
  if (!parsed) return {};
  std::string host(trimSpace(*parsed));
  // Text that parsed but named no host is tried again as plain host and port, so the added scheme
  // comes off first.
  if (host.empty()) {
    std::string_view t = s;
    if (t.starts_with("q7://")) t.remove_prefix(5);
    if (auto hp = splitHostPort(t)) host = std::move(hp->host);
  }
  if (host.ends_with('.')) host.pop_back();
  host = toLowerASCII(host);
  size_t b = host.find_first_not_of("[]");
  // Also covers a host that is still empty; past this point `e` cannot be npos.
  if (b == std::string::npos) return {};
  size_t e = host.find_last_not_of("[]");
  return host.substr(b, e - b + 1);
}

bool isHostTrusted(const JsonValue& doc, std::string_view host) {
  std::string h = normalizedAuthorityHost(host);
  // Needed because list entries that do not parse normalize to empty as well, and would otherwise
  // equal an unparsable `host`.
  if (h.empty()) return false;
  const JsonValue* list = doc.find("trusted_control_hosts");
  if (!list || !list->isArray()) return false;
  for (const auto& item : list->items()) {
    // find() on a non-object gives nullptr: an element without keys.
    if (normalizedAuthorityHost(StringValue(item.find("host"))) == h && StringValue(item.find("status")) == "active")
      return true;
  }
  return false;
}

namespace {

// Takes exactly `n` digits, with no sign or blank; on failure both `s` and `out` stay untouched.
bool takeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool takeChar(std::string_view& s, std::string_view allowed) {
  if (s.empty() || !allowed.contains(s[0])) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<WallTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The chain stops at the first mismatch, so the uninitialised fields are read only after all six
  // were filled.
  if (!takeDigits(s, 4, y) || !takeChar(s, "-") || !takeDigits(s, 2, mo) || !takeChar(s, "-") ||
      !takeDigits(s, 2, d) || !takeChar(s, "Tt") || !takeDigits(s, 2, h) || !takeChar(s, ":") ||
      !takeDigits(s, 2, mi) || !takeChar(s, ":") || !takeDigits(s, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    size_t n = 0;
    // Nanoseconds for the first fraction digit: ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0 and further digits are consumed but dropped.
    int64_t scale = 100000000;
    while (n < s.size() && isDigit(s[n])) {
      if (scale > 0) {
        nanos += (s[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  int offsetMinutes = 0;
  if (takeChar(s, "Zz")) {
    // UTC
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!takeDigits(s, 2, oh) || !takeChar(s, ":") || !takeDigits(s, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330. Subtracting the offset below
    // gives UTC, so 03:04:05+02:00 becomes 01:04:05.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  // Whole seconds first: years past 2262 or before 1677 do not fit in the
  // clock's nanoseconds and are clamped, which keeps every comparison right.
  sys_seconds secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offsetMinutes);
  // The last partial second is clamped as well, so adding the fraction below cannot overflow.
  if (secs >= floor<seconds>(WallTime::max())) return WallTime::max();
  if (secs <= ceil<seconds>(WallTime::min())) return WallTime::min();
  return time_point_cast<WallTime::duration>(secs) + duration_cast<WallTime::duration>(nanoseconds(nanos));
}

bool isExpiredManifest(const JsonValue& doc, WallTime now) {
  std::string s = StringValue(doc.find("expires_at"));
  if (s.empty()) return false;
  auto t = parseRFC3339(s);
  // The stated instant itself still counts as valid. A missing or unreadable time gives false, so
  // false alone does not show that an expiry was present.
  return t && now > *t;
}

bool isExpiredManifest(const JsonValue& doc) { return isExpiredManifest(doc, std::chrono::system_clock::now()); }

}  // namespace q7

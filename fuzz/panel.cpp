// What the panel's HTTP handlers read from a request, called directly. The
// first input byte picks the path:
//   0: the body of "/api/config" (the JSON record, first value only, at most
//      64 KiB); a decoded record, normalised as the handler stores it, is
//      written and read back as the settings file and must come back equal;
//   1: a request target: the query parameter "token" as the token guard
//      reads it, and one value escaped into a target that must read back;
//   2: a form body as "/api/support/send" receives it: its field "text" is
//      relayed to the service in a form built here, which both our query
//      reader and the HTTP library's form reader must give back unchanged;
//   3: the guard's headers, one per line: Authorization, X-Q7-Token, the
//      query token, Origin, Host; the token check and the cross-site refusal.
#include <httplib.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "panel/account_proxy.h"
#include "panel/request_guard.h"
#include "panel/web_config.h"

namespace {

constexpr size_t kConfigBodyMax = 64 * 1024;
constexpr const char* kStoredToken = "0123456789abcdef0123456789abcdef";

bool sameConfig(const q7::webConfig& a, const q7::webConfig& b) {
  return a.Link == b.Link && a.Transport == b.Transport && a.Node == b.Node && a.RouteMode == b.RouteMode &&
         a.RouteCIDR == b.RouteCIDR && a.RuDirect == b.RuDirect && a.TorrentBypass == b.TorrentBypass &&
         a.TorrentBypassSet == b.TorrentBypassSet && a.AutoUpdate == b.AutoUpdate &&
         a.AutoUpdateSet == b.AutoUpdateSet && a.Token == b.Token && a.KillSwitch == b.KillSwitch;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void postedConfig(std::string_view body) {
  if (body.size() > kConfigBodyMax) body = body.substr(0, kConfigBodyMax);
  auto posted = q7::decodeWebConfig(body, /*firstValueOnly=*/true);
  if (!posted) return;
  q7::webConfig before;
  before.Token = kStoredToken;
  const q7::webConfig stored = q7::normalizePostedConfig(*posted, before);
  FUZZ_CHECK(!stored.Transport.empty() && !stored.RouteMode.empty());
  FUZZ_CHECK(stored.TorrentBypassSet && stored.AutoUpdateSet);
  FUZZ_CHECK(stored.Token == kStoredToken);
  for (char c : stored.Transport) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  for (const std::string* s : {&stored.Transport, &stored.Node, &stored.RouteMode, &stored.RouteCIDR})
    FUZZ_CHECK(s->empty() || (!isBlank(s->front()) && !isBlank(s->back())));
  // What the handler saves is what every later request loads.
  auto again = q7::decodeWebConfig(q7::encodeWebConfig(stored));
  FUZZ_CHECK(again.has_value());
  q7::applyStoredDefaults(*again);
  FUZZ_CHECK(sameConfig(*again, stored));
}

// Every byte but the unreserved ones escaped, so any value survives a target.
std::string percentEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void requestTarget(q7fuzz::Reader& in) {
  const std::string target(q7fuzz::asText(in.bytes(in.u8())));
  const std::string value(q7fuzz::asText(in.rest()));
  const std::string token = q7::queryParam(target, "token");
  const bool admitted = q7::authorized(kStoredToken, {"", "", token});
  FUZZ_CHECK(!admitted || token.find(kStoredToken) != std::string::npos);
  // The first "token" wins, whatever follows; the fragment is not the query.
  const std::string built = "/api/state?a=1&token=" + percentEscape(value) + "&token=x#token=y";
  FUZZ_CHECK(q7::queryParam(built, "token") == value);
}

void supportForm(std::string_view body) {
  httplib::Params params;
  httplib::detail::parse_query_text(std::string(body), params);
  const auto it = params.find("text");
  const std::string text = it == params.end() ? std::string() : it->second;
  const std::string secret(body.substr(0, body.size() / 3));
  const std::string device(body.substr(body.size() / 3, body.size() / 3));
  const std::string form = q7::supportSendForm(secret, device, text);
  FUZZ_CHECK(form.find_first_of(" \r\n#?") == std::string::npos);
  // The service reads the form as a query: each field comes back whole.
  FUZZ_CHECK(q7::queryParam("?" + form, "text") == text);
  FUZZ_CHECK(q7::queryParam("?" + form, "secret") == secret);
  FUZZ_CHECK(q7::queryParam("?" + form, "device_id") == device);
  httplib::Params back;
  httplib::detail::parse_query_text(form, back);
  FUZZ_CHECK(back.count("text") == 1 && back.find("text")->second == text);
  FUZZ_CHECK(back.count("secret") == 1 && back.find("secret")->second == secret);
}

void guardHeaders(std::string_view rest) {
  std::vector<std::string> f;
  while (f.size() < 4) {
    auto nl = rest.find('\n');
    f.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::string host(rest);
  const std::string& token = f[1];
  const bool ok = q7::authorized(token, {f[0], f[1], f[2]});
  // X-Q7-Token carries the token itself: it passes unless Authorization
  // names another candidate first.
  if (!token.empty() && token.find_first_of(" \t\r\n\v\f") == std::string::npos &&
      static_cast<unsigned char>(token.front()) < 0x80 && static_cast<unsigned char>(token.back()) < 0x80) {
    const bool authEmpty = f[0].find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (authEmpty) FUZZ_CHECK(ok);
  }
  FUZZ_CHECK(q7::authorized("", {f[0], f[1], f[2]}));

  for (bool loopback : {false, true}) {
    auto none = q7::crossSiteRefusal(std::nullopt, host, loopback);
    if (!loopback) FUZZ_CHECK(!none.has_value());
    auto r = q7::crossSiteRefusal(f[3], host, loopback);
    if (r) FUZZ_CHECK(*r == q7::kCrossSiteRefusal || *r == q7::kForeignHostRefusal);
    if (none) FUZZ_CHECK(r == none);  // a foreign host is refused whatever the Origin
  }
  // A page served from the host it names is never refused for its Origin.
  bool plain = !host.empty() && host.size() < 64;
  for (char c : host) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
  if (plain) {
    FUZZ_CHECK(!q7::crossSiteRefusal("http://" + host, host, false));
    FUZZ_CHECK(!q7::crossSiteRefusal("https://" + host + ":443/", host, false));
    FUZZ_CHECK(!q7::crossSiteRefusal("http://" + host + ":8080", host + ":08080", false));
    FUZZ_CHECK(q7::crossSiteRefusal("http://" + host + ".evil", host, false));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  switch (in.u8() % 4) {
    case 0:
      postedConfig(q7fuzz::asText(in.rest()));
      break;
    case 1:
      requestTarget(in);
      break;
    case 2:
      supportForm(q7fuzz::asText(in.rest()));
      break;
    default:
      guardHeaders(q7fuzz::asText(in.rest()));
      break;
  }
  return 0;
}

// The server's routing policy: JSON decoding, the compiled domain matchers and
// the direct address list. Input: policy JSON, then optionally a NUL byte and
// names to look up, one per line.
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotext.h"
#include "fuzz_target.h"
#include "protocol/routing_policy.h"

namespace {

bool samePolicy(const q7::RoutingPolicy& a, const q7::RoutingPolicy& b) {
  auto sameRules = [](const q7::RouteRule& x, const q7::RouteRule& y) {
    return x.type == y.type && x.domain == y.domain && x.ip == y.ip && x.network == y.network &&
           x.outboundTag == y.outboundTag;
  };
  if (a.Rules.size() != b.Rules.size() || a.Outbounds.size() != b.Outbounds.size()) return false;
  for (size_t i = 0; i < a.Rules.size(); ++i)
    if (!sameRules(a.Rules[i], b.Rules[i])) return false;
  for (size_t i = 0; i < a.Outbounds.size(); ++i)
    if (a.Outbounds[i].tag != b.Outbounds[i].tag || a.Outbounds[i].type != b.Outbounds[i].type) return false;
  return a.Version == b.Version && a.DomainStrategy == b.DomainStrategy && a.DNSServers == b.DNSServers &&
         a.DirectDomains == b.DirectDomains && a.ProxyDomains == b.ProxyDomains && a.DirectIPs == b.DirectIPs &&
         a.ProxyIPs == b.ProxyIPs;
}

bool plainDomainEntry(std::string_view e) {
  if (e.empty() || e.front() == '.' || e.back() == '.') return false;
  for (std::string_view p : {"*.", "domain:", "suffix:", "regexp:"})
    if (e.starts_with(p)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string_view jsonText = all.substr(0, nul);
  std::string_view namesText = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

  nlohmann::json j = nlohmann::json::parse(jsonText, nullptr, false);
  if (j.is_discarded()) return 0;
  q7::RoutingPolicy p;
  try {
    j.get_to(p);  // a value of the wrong type is reported by throwing
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  p.PrepareMatchers();

  // The written policy reads back the same.
  nlohmann::json out;
  q7::to_json(out, p);
  q7::RoutingPolicy back;
  out.get_to(back);
  FUZZ_CHECK(samePolicy(p, back));

  // Address routes: trimmed, lowered, no repeats.
  auto routes = p.DirectIPRoutes();
  std::set<std::string> uniq(routes.begin(), routes.end());
  FUZZ_CHECK(uniq.size() == routes.size());
  for (const auto& r : routes) FUZZ_CHECK(!r.empty() && r == q7::toLowerASCII(q7::trimSpace(r)));

  std::vector<std::string> names;
  for (size_t at = 0; at <= namesText.size() && !namesText.empty();) {
    size_t nl = namesText.find('\n', at);
    if (nl == std::string_view::npos) nl = namesText.size();
    names.emplace_back(namesText.substr(at, nl - at));
    at = nl + 1;
  }
  // Every plain direct entry matches itself and its subdomains.
  std::vector<std::string> entries = p.DirectDomains;
  for (const auto& r : p.Rules)
    if (q7::isDirectRule(r)) entries.insert(entries.end(), r.domain.begin(), r.domain.end());
  for (const auto& raw : entries) {
    std::string e = q7::toLowerASCII(q7::trimSpace(raw));
    if (!plainDomainEntry(e)) continue;
    FUZZ_CHECK(p.MatchesDirectDomain(e));
    FUZZ_CHECK(p.MatchesDirectDomain("sub." + e));
    names.push_back(e);
  }

  // A policy copied without its compiled matchers answers the same.
  q7::RoutingPolicy unprepared = p;
  unprepared.directMatchers.reset();
  for (const auto& n : names) FUZZ_CHECK(p.MatchesDirectDomain(n) == unprepared.MatchesDirectDomain(n));
  return 0;
}

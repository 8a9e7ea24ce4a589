// JSON of the routing policy. Absent keys and null values leave a field
// empty; a value of the wrong type throws nlohmann::json::type_error, which
// the control-response decoder turns into an error.
#include <nlohmann/json.hpp>

#include "protocol/routing_policy.h"

namespace q7 {
namespace {

using json = nlohmann::json;

// Treats an absent key and an explicit null alike, as nullptr, which the readers below take as
// "leave the field alone". The pointer aims into j and holds only while j is unchanged.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Must run before member() is used: the library's find() on a non-object just returns end(), so an
// array or a string would otherwise pass for an object with no keys and decode to an empty policy.
void requireObject(const json& j, const char* what) {
  if (!j.is_object())
    throw json::type_error::create(302, std::string(what) + " must be an object, not " + j.type_name(), &j);
}

// Writes out only when the key holds a string. Without one, out keeps its earlier value, so a
// caller that wants "absent means empty" passes a freshly constructed object.
void readString(const json& j, const char* key, std::string& out) {
  const json* v = member(j, key);
  if (!v) return;
  if (!v->is_string())
    throw json::type_error::create(302, std::string(key) + " must be a string, not " + v->type_name(), v);
  out = v->get<std::string>();
}

// A null entry becomes an empty string instead of being dropped, so positions hold: ["a", null,
// "b"] gives "a", "", "b". An entry of another type throws after the earlier entries were already
// stored.
void readStrings(const json& j, const char* key, std::vector<std::string>& out) {
  const json* v = member(j, key);
  if (!v) return;
  if (!v->is_array())
    throw json::type_error::create(302, std::string(key) + " must be an array, not " + v->type_name(), v);
  out.clear();
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string())
      throw json::type_error::create(302, std::string(key) + " entries must be strings, not " + e.type_name(), &e);
    out.push_back(e.get<std::string>());
  }
}

void readInt(const json& j, const char* key, int64_t& out) {
  const json* v = member(j, key);
  if (!v) return;
  // Only whole numbers that fit: 1.5 or 1e30 are type errors, not truncations.
  if (v->is_number_unsigned()) {
    // The parser stores non-negative whole numbers as unsigned, so this branch sees ordinary
    // versions. 9223372036854775808 is one above INT64_MAX and throws here instead of turning
    // negative in the cast below.
    if (v->get<uint64_t>() > uint64_t(INT64_MAX))
      throw json::type_error::create(302, std::string(key) + " is out of range", v);
    out = int64_t(v->get<uint64_t>());
    return;
  }
  // Negative whole numbers come this far and pass; floats, strings and booleans throw.
  if (!v->is_number_integer())
    throw json::type_error::create(302, std::string(key) + " must be an integer, not " + v->type_name(), v);
  out = v->get<int64_t>();
}

template <typename T>
void readObjects(const json& j, const char* key, std::vector<T>& out) {
  const json* v = member(j, key);
  if (!v) return;
  if (!v->is_array())
    throw json::type_error::create(302, std::string(key) + " must be an array, not " + v->type_name(), v);
  out.clear();
  for (const auto& e : *v) {
    // A new item for each element keeps a key missing in one entry from inheriting the previous
    // entry's value. A null element stays in the list as a default-constructed T.
    T item;
    if (!e.is_null()) from_json(e, item);
    out.push_back(std::move(item));
  }
}

// Leaving out empty values loses nothing, because the readers take a missing key as no value.
void putString(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putStrings(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void from_json(const json& j, RouteOutbound& o) {
  requireObject(j, "outbound");
  readString(j, "tag", o.tag);
  readString(j, "type", o.type);
}

void to_json(json& j, const RouteOutbound& o) {
  j = json::object();
  // Written even when empty, unlike type, so an encoded outbound always has its tag key.
  j["tag"] = o.tag;
  putString(j, "type", o.type);
}

void from_json(const json& j, RouteRule& r) {
  requireObject(j, "rule");
  readString(j, "type", r.type);
  readStrings(j, "domain", r.domain);
  readStrings(j, "ip", r.ip);
  readString(j, "network", r.network);
  readString(j, "outboundTag", r.outboundTag);
}

void to_json(json& j, const RouteRule& r) {
  j = json::object();
  putString(j, "type", r.type);
  putStrings(j, "domain", r.domain);
  putStrings(j, "ip", r.ip);
  putString(j, "network", r.network);
  // Also written when empty, so the rule's target is explicit in the output.
  j["outboundTag"] = r.outboundTag;
}

void from_json(const json& j, RoutingPolicy& p) {
  requireObject(j, "routing");
  readInt(j, "version", p.Version);
  readString(j, "domainStrategy", p.DomainStrategy);
  readStrings(j, "dns_servers", p.DNSServers);
  readStrings(j, "direct_domains", p.DirectDomains);
  readStrings(j, "proxy_domains", p.ProxyDomains);
  readStrings(j, "direct_ips", p.DirectIPs);
  readStrings(j, "proxy_ips", p.ProxyIPs);
  readObjects(j, "outbounds", p.Outbounds);
  readObjects(j, "rules", p.Rules);
  p.directMatchers.reset();  // matchers belong to the old contents
}

// The compiled matchers are not written: they are derived from the policy, and a decoded one needs
// PrepareMatchers() again. Version 0 is left out because it equals the default.
void to_json(json& j, const RoutingPolicy& p) {
  j = json::object();
  if (p.Version != 0) j["version"] = p.Version;
  putString(j, "domainStrategy", p.DomainStrategy);
  putStrings(j, "dns_servers", p.DNSServers);
  putStrings(j, "direct_domains", p.DirectDomains);
  putStrings(j, "proxy_domains", p.ProxyDomains);
  putStrings(j, "direct_ips", p.DirectIPs);
  putStrings(j, "proxy_ips", p.ProxyIPs);
  if (!p.Outbounds.empty()) j["outbounds"] = p.Outbounds;
  if (!p.Rules.empty()) j["rules"] = p.Rules;
}

}  // namespace q7

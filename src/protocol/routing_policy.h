#pragma once
// The server's split routing policy (the "routing" object of the "open"
// answer) and its compiled direct-domain matchers.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

struct RouteOutbound {
  std::string tag;
  std::string type;
};

struct RouteRule {
  std::string type;
  std::vector<std::string> domain;
  std::vector<std::string> ip;
  std::string network;
  std::string outboundTag;
};

struct directDomainMatchers;  // compiled once, shared by copies of a policy

struct RoutingPolicy {
  int64_t Version = 0;
  std::string DomainStrategy;
  std::vector<std::string> DNSServers;
  std::vector<std::string> DirectDomains;
  std::vector<std::string> ProxyDomains;
  std::vector<std::string> DirectIPs;
  std::vector<std::string> ProxyIPs;
  std::vector<RouteOutbound> Outbounds;
  std::vector<RouteRule> Rules;

  std::shared_ptr<const directDomainMatchers> directMatchers;

  void PrepareMatchers();
  bool MatchesDirectDomain(std::string_view name) const;
  std::vector<std::string> DirectIPRoutes() const;
  // Routes to learn from one IPv4 packet carrying a DNS answer for a direct
  // name (its A records as dotted quads); empty otherwise.
  std::vector<std::string> DirectIPv4RoutesFromDNS(const uint8_t* pkt, size_t len) const;
};

// JSON of the policy. Absent keys mean empty; a value of the wrong type throws
// nlohmann::json::exception (the control-response decoder turns it into an error).
void from_json(const nlohmann::json& j, RoutingPolicy& p);
void to_json(nlohmann::json& j, const RoutingPolicy& p);
void from_json(const nlohmann::json& j, RouteRule& r);
void to_json(nlohmann::json& j, const RouteRule& r);
void from_json(const nlohmann::json& j, RouteOutbound& o);
void to_json(nlohmann::json& j, const RouteOutbound& o);

// True when a rule's outboundTag is "direct" (trimmed, any case).
bool isDirectRule(const RouteRule& r);

}  // namespace q7

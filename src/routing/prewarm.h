#pragma once
// Prewarm: at start-up the policy's plain direct host names are resolved
// through the tunnel's DNS server, so that their routes exist before the
// first client asks for them.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/netaddr.h"
#include "tunnel/data_loop.h"

namespace q7 {

inline constexpr size_t kPrewarmInFlight = 6;
inline constexpr size_t kPrewarmMaxHosts = 128;
inline constexpr std::chrono::milliseconds kPrewarmLookupLimit{2000};

// The plain host names among the direct domains (trimmed, lower-cased, one
// trailing dot removed): no suffix or wildcard forms, no addresses, at least
// one dot, no repeats, at most 128.
std::vector<std::string> concreteDirectHosts(const std::vector<std::string>& directDomains);

// "a.b.c.d:53" for the first IPv4 entry of dns_servers, "" for none.
std::string tunnelDNSAddr(const std::vector<std::string>& dnsServers);

// The A records of `host` from one name server, asked over UDP (never the
// system's configured servers). Ends within `limit` or when `ctx` stops.
Result<std::vector<IPv4>> lookupIPv4At(const std::string& host, const IPv4& server, uint16_t port,
                                       std::chrono::milliseconds limit, std::stop_token ctx);

struct PrewarmOptions {
  uint16_t port = 53;  // of the tunnel DNS server
  std::chrono::milliseconds lookupLimit = kPrewarmLookupLimit;
};

// Resolves the hosts, at most six at a time, through the tunnel DNS server of
// the policy and hands each address to `hook` as "a.b.c.d/32". Returns how
// many addresses were handed on.
size_t prewarmDirectDomains(std::stop_token ctx, const DirectRouteHook& hook, const std::vector<std::string>& hosts,
                            const std::vector<std::string>& dnsServers, const EventFunc& log,
                            const PrewarmOptions& opts = {});

}  // namespace q7

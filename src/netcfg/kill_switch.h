#pragma once
// The kill switch: while the user wants the tunnel up and it routes
// everything, an nftables table of our own refuses traffic that would leave
// through any interface but the tunnel and loopback, from the host itself and
// forwarded from the LAN, IPv4 and IPv6, at once (TCP reset, ICMP
// administratively prohibited) so that applications fail instead of hanging
// while a tunnel is reconnected. What the tunnel and the router need still
// passes: the service's hosts, the authority and clock hosts, the WAN's name
// servers, DHCP and neighbour discovery, the LAN's own networks, the panel's
// replies and, with ru-direct, the direct destinations.
//
// It is separate from the IPv6 guard: the guard belongs to one tunnel run,
// the kill switch outlives the runs (it is the panel's, or the procd run's)
// and holds between them too. It uses no connection tracking, so it never
// turns conntrack or defragmentation on for a host that had none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "base/resolve.h"

namespace q7 {

inline constexpr const char* kKillSwitchTable = "q7_killswitch";
// The socket mark of what q7d itself sends out of the WAN on purpose (the
// flow router's direct dials and its WAN name lookups): the table lets it
// through. A mark is the host's own metadata, never taken from the wire, so
// nothing forwarded from the LAN can carry it.
inline constexpr uint32_t kKillSwitchPassMark = 0x71d70000;

struct KillSwitchPlan {
  std::vector<IPAddr> serviceHosts;  // the control host and the nodes: any port
  struct WebHost {
    IPAddr addr;
    uint16_t port = 443;
  };
  std::vector<WebHost> webHosts;     // authority and clock hosts: TCP to their port
  std::vector<IPAddr> resolvers;     // the WAN's name servers: port 53
  std::vector<std::string> localNets;  // LAN prefixes, IPv4 and IPv6 ("192.168.1.0/24")
  std::optional<uint16_t> panelPort;   // the panel's listener: its replies pass
};

// The `nft -f -` input: one transaction that drops a table left behind and
// creates the kill switch afresh.
std::string killSwitchRuleset(const KillSwitchPlan& plan);

// Installs (or replaces) the table.
Status installKillSwitch(ProcessRunner& runner, const KillSwitchPlan& plan);
// Removes the table; the result is ignored (it may not exist).
void removeKillSwitch(ProcessRunner& runner);
// Whether a kill switch table exists (left by an earlier process, say).
bool killSwitchPresent(ProcessRunner& runner);
// Lets a host the tunnel is about to dial (a node) through a table that
// holds; does nothing when none does.
void admitKillSwitchHosts(ProcessRunner& runner, const std::vector<IPAddr>& hosts);
// Lets a direct destination (ru-direct) out through the WAN while the table
// holds; does nothing when none does.
void admitKillSwitchDirect(ProcessRunner& runner, const std::string& prefix);

// The prefixes of the addresses in `ip -o addr show` output, on every device
// but the skipped ones and loopback; link-local IPv6 is left out (fe80::/10
// passes anyway).
std::vector<std::string> localNetworks(std::string_view ipAddrOutput, const std::vector<std::string>& skipDevices);
// The name servers of resolv.conf text, loopback left out (a local forwarder
// is reached through lo).
std::vector<IPAddr> resolvConfServers(std::string_view text);
// Host and port of a URL ("https://host[:port]/..."): 443 for https, 80 for
// http when no port is given; nullopt for anything else.
std::optional<std::pair<std::string, uint16_t>> urlHostPort(std::string_view url);

struct KillSwitchSources {
  std::string linkHost;               // the activation link's host
  std::optional<uint16_t> panelPort;  // the panel's listener, when the panel asks
  HostLookup lookup;                  // empty: the system resolver
  std::vector<std::string> resolverFiles = {"/tmp/resolv.conf.d/resolv.conf.auto", "/tmp/resolv.conf.auto",
                                            "/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
};
// What the table lets through on this host now: the link's host, the
// authority and clock hosts of the build, the name servers of the first
// resolver file that names any (the WAN's own on OpenWrt), and the networks
// of every interface but the WAN's (the device of the default route) and q7.
KillSwitchPlan gatherKillSwitchPlan(ProcessRunner& runner, const KillSwitchSources& src);

}  // namespace q7

#pragma once
// The tunnel carries IPv4 only. While it holds the IPv4 default route, IPv6
// to global destinations would leave through the WAN beside it, so a small
// nftables table of our own refuses it, from the host itself and forwarded
// from the LAN, at once (TCP reset, ICMPv6 administratively prohibited) so
// that applications fall back to IPv4. Link-local and multicast destinations,
// neighbour discovery, loopback and replies on connections opened from
// outside keep working. IPv4 is never looked at: the table is in the ip6
// family, so the host tracks and reassembles no IPv4 for it.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace q7 {

inline constexpr const char* kIPv6GuardTable = "q7_v6guard";

// True when the prefixes (as routed into the TUN) together cover every IPv4
// address: "0.0.0.0/0", its two halves, or any other set that adds up to it.
bool routesCoverIPv4Default(const std::vector<std::string>& prefixes);

// The `nft -f -` input: one transaction that drops a table left behind by an
// earlier run and creates the guard afresh.
std::string ipv6GuardRuleset();

// Installs (or replaces) the guard table.
Status installIPv6Guard(ProcessRunner& runner);
// Removes the guard table; the result is ignored (it may not exist).
void removeIPv6Guard(ProcessRunner& runner);
// Removes a guard a killed run left behind, in either family it may be in;
// never fails. Run first thing, so that a run which fails before it
// connects does not leave IPv6 refused with no tunnel up.
void purgeIPv6Guard(ProcessRunner& runner);

}  // namespace q7

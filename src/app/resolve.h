#pragma once
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace q7 {

// The IPv4 addresses to pin for a host text: an IPv4 literal (also in its
// IPv4-mapped form) gives itself, another literal gives none, a name gives
// every IPv4 answer of the system resolver in answer order; a failed lookup
// gives none.
std::vector<IPv4> resolveIPv4(const std::string& host);

}  // namespace q7

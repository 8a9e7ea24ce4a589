#pragma once
// Diagnosis of a control or data host that resolves where no service node can
// be: another VPN's fake DNS, a link-local self-assigned address, the empty
// address. It turns a bare "connection refused" into advice the user can act on.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace q7 {

// All addresses of a name as text, or nullopt when the lookup failed.
using HostResolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

// The system resolver (IPv4 and IPv6 answers).
HostResolver systemHostResolver();

// The reason the address is suspicious, or "" (also for a missing address).
std::string hijackedAddrReason(const std::optional<IPAddr>& addr);

// A diagnosis error, or nullopt when the host looks fine or cannot be judged.
std::optional<Error> checkNodeAddressWith(const std::string& host, const HostResolver& resolve);
std::optional<Error> checkNodeAddress(const std::string& host);

// explainNodeAddress (control.h) with a given resolver.
Error explainNodeAddressWith(const std::string& host, const Error& err, const HostResolver& resolve);

}  // namespace q7

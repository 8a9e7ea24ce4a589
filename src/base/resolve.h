#pragma once
// Name resolution with a deadline. The system resolver cannot be interrupted,
// so a lookup runs on its own thread; when the deadline passes first the
// caller gets "i/o timeout" and the thread's answer is dropped when it comes.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace q7 {

using SteadyTime = std::chrono::steady_clock::time_point;

// A blocking lookup of every address of a name: the system resolver, or a
// stand-in handed in by tests. It may be called on a thread of its own and
// outlive the call that started it, so it must own whatever it captures.
using HostLookup = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;

// The host's resolver: IPv4 and IPv6 answers in the resolver's order. Errors
// read "lookup <host>: no such host" or the resolver's own text. The host
// build asks getaddrinfo (NSS); the static build reads /etc/hosts and then
// asks the name servers of /etc/resolv.conf through c-ares, since a static C
// library cannot load NSS modules (host_lookup_<variant>.cpp).
HostLookup systemHostLookup();

// "lookup <host>: no such host".
Error noSuchHost(const std::string& host);

enum class AddrFamily { Any, IPv4 };

struct ResolveOptions {
  AddrFamily family = AddrFamily::Any;  // IPv4: IPv6 answers are dropped
  bool preferIPv4 = false;              // IPv4 answers first, each family in answer order
  SteadyTime deadline{};                // zero: wait as long as the resolver does
  HostLookup lookup;                    // empty: systemHostLookup()
};

// The addresses of `host`, duplicates removed. An IP literal (an IPv6 zone
// included) answers itself without a lookup. No address left is
// "lookup <host>: no such host"; a passed deadline is "lookup <host>: i/o
// timeout" with ErrorKind::Timeout.
Result<std::vector<IPAddr>> resolveHost(const std::string& host, const ResolveOptions& opts = {});

}  // namespace q7

// DNS answers inside IPv4 packets: dnsAnswerARecords and dnsReadName on
// arbitrary bytes, and the direct-route lookup on top of them.
#include <cstring>
#include <vector>

#include "base/netaddr.h"
#include "fuzz_target.h"
#include "protocol/dns_answer.h"
#include "protocol/routing_policy.h"

namespace {

const q7::RoutingPolicy& policy() {
  static q7::RoutingPolicy p = [] {
    q7::RoutingPolicy r;
    r.DirectDomains = {".ru", "example.com", "*.test", "regexp:^[a-z]+\\.(su|by)$"};
    r.PrepareMatchers();
    return r;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7::DNSARecords recs = q7::dnsAnswerARecords(data, size);
  for (const auto& a : recs.addrs) FUZZ_CHECK(q7::parseIP(a).has_value());
  // Every name is made of bytes of the packet: it cannot outgrow eight
  // pointer hops over the whole packet.
  for (const auto& n : recs.names) FUZZ_CHECK(n.size() <= 9 * size);

  auto routes = policy().DirectIPv4RoutesFromDNS(data, size);
  FUZZ_CHECK(routes.empty() || routes == recs.addrs);

  // Names at every offset, with the message at the start.
  for (size_t pos = 0; pos < size && pos < 64; ++pos) {
    q7::DNSName n = q7::dnsReadName(data, size, 0, pos);
    if (n.ok) {
      FUZZ_CHECK(n.next > pos && n.next <= size);
    } else {
      FUZZ_CHECK(n.name.empty() && n.next == pos);
    }
  }
  return 0;
}

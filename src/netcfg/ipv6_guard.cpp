#include "netcfg/ipv6_guard.h"
#include "base/bytes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/gotext.h"
#include "base/netaddr.h"
#include "netcfg/netcfg.h"

namespace q7 {

bool routesCoverIPv4Default(const std::vector<std::string>& prefixes) {
  // Address ranges [first, last] as 64-bit numbers, merged in order.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Texts that do not parse and IPv6 prefixes are skipped, so they never add coverage.
  for (const auto& text : prefixes) {
    std::string_view t = trimSpace(text);
    auto canonical = t == "default" ? std::optional<std::string>("0.0.0.0/0") : normalizeCIDR(t);
    if (!canonical) continue;
    auto pfx = parsePrefix(*canonical);
    if (!pfx || pfx->addr.is6) continue;
    const auto& b = pfx->addr.bytes;
    uint64_t first = loadBE32(b.data());
    // The arithmetic is 64-bit because a /0 spans 2^32 addresses, which does not fit in 32 bits.
    ranges.emplace_back(first, first + (uint64_t(1) << (32 - pfx->bits)) - 1);
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t next = 0;  // first address not covered yet
  for (const auto& [first, last] : ranges) {
    // The ranges are sorted by start, so no later one can fill this gap.
    if (first > next) return false;
    // The maximum keeps a nested range from moving the mark back. With the two /1 halves, next
    // goes from 0 to 2^31 and then to 2^32, which passes the final test.
    next = std::max(next, last + 1);
  }
  return next > 0xFFFFFFFFull;
}

std::string ipv6GuardRuleset() {
  // The ip6 family: connection tracking for the reply rule is registered for
  // IPv6 only. In the inet family it would track (and defragment) every
  // IPv4 packet of the host as well, holding lone fragments the tunnel must
  // carry as they are.
  std::string t = kIPv6GuardTable;
  return "table ip6 " + t + "\n"
         "delete table ip6 " + t + "\n"
         "table ip6 " + t + " {\n"
         "\tchain output {\n"
         "\t\ttype filter hook output priority filter; policy accept;\n"
         "\t\tjump guard\n"
         "\t}\n"
         "\tchain forward {\n"
         "\t\ttype filter hook forward priority filter; policy accept;\n"
         "\t\tjump guard\n"
         "\t}\n"
         "\tchain guard {\n"
         "\t\toifname \"lo\" accept\n"
         "\t\tip6 daddr { ::1, fe80::/10, ff00::/8 } accept\n"
         "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
         "nd-redirect } accept\n"
         "\t\tct direction reply accept\n"
         "\t\tmeta l4proto tcp reject with tcp reset\n"
         "\t\treject with icmpv6 admin-prohibited\n"
         "\t}\n"
         "}\n";
}

Status installIPv6Guard(ProcessRunner& runner) {
  CommandOptions opts;
  opts.input = ipv6GuardRuleset();
  CommandResult res = runner.run({"nft", "-f", "-"}, opts);
  if (res.ok) return {};
  return fail(Error::wrapping("nft -f -: " + res.error.message() + ": " + std::string(trimSpace(res.combined)),
                              res.error));
}

void removeIPv6Guard(ProcessRunner& runner) {
  (void)runner.run({"nft", "delete", "table", "ip6", kIPv6GuardTable});
}

void purgeIPv6Guard(ProcessRunner& runner) {
  removeIPv6Guard(runner);
  // Earlier builds kept the guard in the inet family.
  (void)runner.run({"nft", "delete", "table", "inet", kIPv6GuardTable});
}

}  // namespace q7

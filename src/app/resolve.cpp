/*
 * Narrows the base resolver to callers that want plain IPv4 addresses.
 */
#include "app/resolve.h"

#include "base/gotext.h"
#include "base/resolve.h"

namespace q7 {

std::vector<IPv4> resolveIPv4(const std::string& hostIn) {
  std::string host = trimmed(hostIn);
  if (host.empty()) return {};
  ResolveOptions opts;
  opts.family = AddrFamily::IPv4;
  auto addrs = resolveHost(host, opts);
  if (!addrs) return {};
  std::vector<IPv4> out;
  // Dereferencing v4() without a check relies on the family option above.
  for (const auto& a : *addrs) out.push_back(*a.v4());
  return out;
}

}  // namespace q7

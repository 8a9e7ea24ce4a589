// Reading `ip route show default` and normalizing route texts.
#include <cstdint>

#include "base/gotext.h"
#include "base/bytes.h"
#include "netcfg/netcfg.h"

namespace q7 {

Result<DefaultRoute> parseDefaultRoute(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);

    std::vector<std::string_view> f = fields(line);
    // Fresh for each line, so a gateway from a line without a device cannot leak into the next
    // result.
    DefaultRoute r;
    bool hasDevice = false;
    // Stopping one short of the end guarantees that a keyword has a word after it.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "dev") {
        r.device = std::string(f[i + 1]);
        hasDevice = true;
      } else if (f[i] == "via") {
        r.gateway = std::string(f[i + 1]);
      }
    }
    if (hasDevice) return r;
  }
  return fail("no default route found");
}

std::optional<std::string> normalizeCIDR(std::string_view text) {
  std::string_view s = trimSpace(text);
  // A '%' marks a zone-scoped IPv6 address, which has no IPv4 form.
  if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
  if (s.find('/') == std::string_view::npos) {
    auto ip = parseIP(s);
    if (!ip) return std::nullopt;
    auto v4 = ip->v4();
    if (!v4) return std::nullopt;
    return ipv4String(*v4) + "/32";
  }
  auto pfx = parsePrefix(s);
  if (!pfx) return std::nullopt;
  int bits = pfx->bits;
  if (pfx->addr.is6) {
    // An IPv4-mapped prefix is IPv4 only while its length covers the mapping.
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  auto v4 = pfx->addr.v4();
  if (!v4) return std::nullopt;
  uint32_t a = loadBE32(v4->data());
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  a &= mask;
  IPv4 net{};
  storeBE32(net.data(), a);
  return ipv4String(net) + "/" + std::to_string(bits);
}

}  // namespace q7

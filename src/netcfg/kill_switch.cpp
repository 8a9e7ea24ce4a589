#include "netcfg/kill_switch.h"

#include <algorithm>

#include "base/gotext.h"

namespace q7 {

namespace {

std::string elements(const std::vector<std::string>& items) {
  return items.empty() ? std::string() : "\t\telements = { " + joinStrings(items, ", ") + " }\n";
}

std::string set(const std::string& name, const std::string& type, bool interval, const std::vector<std::string>& items) {
  return "\tset " + name + " {\n\t\ttype " + type + "\n" + (interval ? "\t\tflags interval\n" : "") + elements(items) +
         "\t}\n";
}

void addUnique(std::vector<std::string>& out, std::string s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

// An address as nft reads it: IPv4-mapped IPv6 as IPv4.
std::pair<bool, std::string> nftAddr(const IPAddr& a) {
  if (auto v4 = a.v4()) return {false, ipv4String(*v4)};
  return {true, a.str()};
}

Status nftFile(ProcessRunner& runner, const std::string& input) {
  CommandOptions opts;
  opts.input = input;
  CommandResult res = runner.run({"nft", "-f", "-"}, opts);
  if (res.ok) return {};
  return fail(Error::wrapping("nft -f -: " + res.error.message() + ": " + std::string(trimSpace(res.combined)),
                              res.error));
}

}  // namespace

std::string killSwitchRuleset(const KillSwitchPlan& plan) {
  std::vector<std::string> svc4, svc6, web4, web6, dns4, dns6, local4, local6;
  for (const auto& a : plan.serviceHosts) {
    auto [v6, s] = nftAddr(a);
    addUnique(v6 ? svc6 : svc4, s);
  }
  for (const auto& w : plan.webHosts) {
    auto [v6, s] = nftAddr(w.addr);
    addUnique(v6 ? web6 : web4, s + " . " + std::to_string(w.port));
  }
  for (const auto& a : plan.resolvers) {
    auto [v6, s] = nftAddr(a);
    addUnique(v6 ? dns6 : dns4, s);
  }
  for (const auto& n : plan.localNets) {
    auto p = parsePrefix(n);
    if (!p) continue;
    addUnique(p->addr.is6 ? local6 : local4, n);
  }
  const std::string t = kKillSwitchTable;
  std::string r = "table inet " + t + "\n" + "delete table inet " + t + "\n" + "table inet " + t + " {\n";
  r += set("service4", "ipv4_addr", false, svc4);
  r += set("service6", "ipv6_addr", false, svc6);
  r += set("web4", "ipv4_addr . inet_service", false, web4);
  r += set("web6", "ipv6_addr . inet_service", false, web6);
  r += set("dns4", "ipv4_addr", false, dns4);
  r += set("dns6", "ipv6_addr", false, dns6);
  r += set("local4", "ipv4_addr", true, local4);
  r += set("local6", "ipv6_addr", true, local6);
  r += set("direct4", "ipv4_addr", true, {});
  r += "\tchain output {\n"
       "\t\ttype filter hook output priority filter; policy accept;\n"
       "\t\tmeta mark " + std::to_string(kKillSwitchPassMark) + " accept\n"
       "\t\tjump guard\n"
       "\t}\n"
       "\tchain forward {\n"
       "\t\ttype filter hook forward priority filter; policy accept;\n"
       "\t\tjump guard\n"
       "\t}\n"
       "\tchain guard {\n"
       "\t\toifname { \"lo\", \"q7\" } accept\n"
       "\t\tip daddr @service4 accept\n"
       "\t\tip6 daddr @service6 accept\n"
       "\t\tip daddr . tcp dport @web4 accept\n"
       "\t\tip6 daddr . tcp dport @web6 accept\n"
       "\t\tip daddr @dns4 meta l4proto { tcp, udp } th dport 53 accept\n"
       "\t\tip6 daddr @dns6 meta l4proto { tcp, udp } th dport 53 accept\n"
       "\t\tudp dport { 67, 68, 546, 547 } accept\n"
       "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
       "nd-redirect } accept\n"
       "\t\tip daddr { 224.0.0.0/24, 255.255.255.255 } accept\n"
       "\t\tip6 daddr { fe80::/10, ff00::/8 } accept\n"
       "\t\tip daddr @local4 accept\n"
       "\t\tip6 daddr @local6 accept\n"
       "\t\tip daddr @direct4 accept\n";
  if (plan.panelPort) r += "\t\ttcp sport " + std::to_string(*plan.panelPort) + " accept\n";
  r += "\t\tmeta l4proto tcp reject with tcp reset\n"
       "\t\treject with icmpx admin-prohibited\n"
       "\t}\n"
       "}\n";
  return r;
}

Status installKillSwitch(ProcessRunner& runner, const KillSwitchPlan& plan) {
  return nftFile(runner, killSwitchRuleset(plan));
}

void removeKillSwitch(ProcessRunner& runner) {
  (void)runner.run({"nft", "delete", "table", "inet", kKillSwitchTable});
}

bool killSwitchPresent(ProcessRunner& runner) {
  return runner.run({"nft", "list", "table", "inet", kKillSwitchTable}).ok;
}

void admitKillSwitchHosts(ProcessRunner& runner, const std::vector<IPAddr>& hosts) {
  std::vector<std::string> v4, v6;
  for (const auto& a : hosts) {
    auto [is6, s] = nftAddr(a);
    addUnique(is6 ? v6 : v4, s);
  }
  // One transaction; without the table it fails as a whole, and that is fine.
  std::string input;
  const std::string t = kKillSwitchTable;
  if (!v4.empty()) input += "add element inet " + t + " service4 { " + joinStrings(v4, ", ") + " }\n";
  if (!v6.empty()) input += "add element inet " + t + " service6 { " + joinStrings(v6, ", ") + " }\n";
  if (input.empty()) return;
  (void)nftFile(runner, input);
}

void admitKillSwitchDirect(ProcessRunner& runner, const std::string& prefix) {
  (void)runner.run({"nft", "add", "element", "inet", kKillSwitchTable, "direct4", "{", prefix, "}"});
}

std::vector<std::string> localNetworks(std::string_view out, const std::vector<std::string>& skipDevices) {
  std::vector<std::string> nets;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // "2: br-lan    inet 192.168.1.1/24 brd 192.168.1.255 scope global br-lan\   valid_lft ..."
    auto fs = fields(line);
    if (fs.size() < 4) continue;
    std::string dev(fs[1]);
    if (auto at = dev.find('@'); at != std::string::npos) dev.resize(at);
    if (dev == "lo" || std::find(skipDevices.begin(), skipDevices.end(), dev) != skipDevices.end()) continue;
    if (fs[2] != "inet" && fs[2] != "inet6") continue;
    auto p = parsePrefix(fs[3]);
    if (!p) continue;
    if (p->addr.is6 && p->addr.bytes[0] == 0xfe && (p->addr.bytes[1] & 0xc0) == 0x80) continue;
    // The network of the address: host bits cleared.
    IPAddr net = p->addr;
    const int total = p->addr.is6 ? 128 : 32;
    for (int bit = p->bits; bit < total; ++bit) net.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    std::string text = (p->addr.is6 ? net.str() : ipv4String(net.bytes.data())) + "/" + std::to_string(p->bits);
    addUnique(nets, text);
  }
  return nets;
}

std::vector<IPAddr> resolvConfServers(std::string_view text) {
  std::vector<IPAddr> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto fs = fields(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (fs.size() < 2 || fs[0] != "nameserver") continue;
    auto ip = parseIP(fs[1]);
    if (!ip) continue;
    if (auto v4 = ip->v4(); v4 ? (*v4)[0] == 127 : ip->str() == "::1") continue;
    if (std::none_of(out.begin(), out.end(), [&](const IPAddr& a) { return a.str() == ip->str(); }))
      out.push_back(*ip);
  }
  return out;
}

std::optional<std::pair<std::string, uint16_t>> urlHostPort(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string s = toLowerASCII(url.substr(0, scheme));
  uint16_t port = s == "https" ? 443 : s == "http" ? 80 : 0;
  if (port == 0) return std::nullopt;
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return std::nullopt;
  if (auto hp = splitHostPort(auth)) {
    int p = 0;
    for (char c : hp->port) {
      if (c < '0' || c > '9' || (p = p * 10 + (c - '0')) > 65535) return std::nullopt;
    }
    if (hp->host.empty() || hp->port.empty() || p == 0) return std::nullopt;
    return std::pair{hp->host, static_cast<uint16_t>(p)};
  }
  std::string host(auth);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

}  // namespace q7

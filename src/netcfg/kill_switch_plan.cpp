// What the kill switch lets through, read from the host and the build.
#include <chrono>

#include "base/file_util.h"
#include "netcfg/kill_switch.h"
#include "netcfg/netcfg.h"
#include "settings/settings.h"

namespace q7 {

namespace {

// A host that does not resolve now is left out: the table is built again at
// the next connect, and a node is admitted by the run that dials it.
std::vector<IPAddr> addressesOf(const std::string& host, const HostLookup& lookup) {
  if (host.empty()) return {};
  ResolveOptions o;
  o.lookup = lookup;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto r = resolveHost(host, o);
  return r ? *r : std::vector<IPAddr>{};
}

}  // namespace

KillSwitchPlan gatherKillSwitchPlan(ProcessRunner& runner, const KillSwitchSources& src) {
  KillSwitchPlan plan;
  plan.panelPort = src.panelPort;
  plan.serviceHosts = addressesOf(src.linkHost, src.lookup);
  for (std::string_view url : {settings().authorityURL, settings().clockURL}) {
    auto hp = urlHostPort(url);
    if (!hp) continue;
    for (const auto& a : addressesOf(hp->first, src.lookup)) plan.webHosts.push_back({a, hp->second});
  }
  for (const auto& f : src.resolverFiles) {
    auto text = readFile(f);
    if (!text) continue;
    plan.resolvers = resolvConfServers(*text);
    if (!plan.resolvers.empty()) break;
  }
  std::vector<std::string> skip = {"q7"};
  if (auto def = runner.run({"ip", "route", "show", "default"}); def.ok) {
    if (auto r = parseDefaultRoute(def.stdoutText)) skip.push_back(r->device);
  }
  if (auto addrs = runner.run({"ip", "-o", "addr", "show"}); addrs.ok) plan.localNets = localNetworks(addrs.stdoutText, skip);
  return plan;
}

}  // namespace q7

#include "netcfg/netcfg.h"
#include "netcfg/kill_switch.h"

#include "base/gotext.h"

namespace q7 {

namespace {

const std::vector<std::string> kNftSet = {"inet", "fw4", "q7_direct4"};

std::vector<std::string> nftArgs(std::initializer_list<std::string> head, std::initializer_list<std::string> tail = {}) {
  std::vector<std::string> argv{"nft"};
  argv.insert(argv.end(), head);
  argv.insert(argv.end(), kNftSet.begin(), kNftSet.end());
  argv.insert(argv.end(), tail);
  return argv;
}

std::vector<std::string> withGateway(std::vector<std::string> args, const DefaultRoute& r) {
  // A device route has no gateway, and "via" without an address would be a malformed command.
  if (!r.gateway.empty()) {
    args.push_back("via");
    args.push_back(r.gateway);
  }
  args.push_back("dev");
  args.push_back(r.device);
  return args;
}

}  // namespace

void PurgeInterface(const std::string& name, ProcessRunner& runner) { (void)runner.run({"ip", "link", "del", name}); }

Netcfg::Netcfg(std::string iface, ProcessRunner& runner) : iface_(std::move(iface)), runner_(runner) {}

Status Netcfg::ipCmd(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult res = runner_.run(argv);
  if (res.ok) return {};
  return fail(Error::wrapping(
      "ip " + joinStrings(args, " ") + ": " + res.error.message() + ": " + std::string(trimSpace(res.combined)),
      res.error));
}

Result<DefaultRoute> Netcfg::defaultRoute() {
  CommandResult res = runner_.run({"ip", "route", "show", "default"});
  if (!res.ok) return fail(wrap("read default route: ", res.error));
  return parseDefaultRoute(res.stdoutText);
}

Result<std::string> Netcfg::WANDevice() {
  auto r = defaultRoute();
  if (!r) return fail(r.error());
  return r->device;
}

// The address is recorded before the command, but addrSet_ is set only after it succeeds, so Close
// deletes an address only if it was added here.
Status Netcfg::Up(const std::string& addr, int mtu) {
  std::string cidr = addr + "/32";
  {
    std::lock_guard lk(mu_);
    addrCIDR_ = cidr;
  }
  if (auto s = ipCmd({"addr", "add", cidr, "dev", iface_}); !s) return s;
  {
    std::lock_guard lk(mu_);
    addrSet_ = true;
  }
  if (auto s = ipCmd({"link", "set", "dev", iface_, "mtu", std::to_string(mtu)}); !s) return s;
  return ipCmd({"link", "set", "dev", iface_, "up"});
}

Status Netcfg::routeViaWAN(const std::string& prefix) {
  auto r = defaultRoute();
  if (!r) return fail(r.error());
  // "replace" rather than "add" lets the command succeed when the route already exists.
  return ipCmd(withGateway({"route", "replace", prefix}, *r));
}

Status Netcfg::PinHostRoute(const IPv4& addr) {
  std::string host = ipv4String(addr) + "/32";
  if (auto s = routeViaWAN(host); !s) return s;
  // Recorded only after the command succeeded; a failed pin leaves nothing for Close to delete.
  std::lock_guard lk(mu_);
  hostRoutes_.push_back(std::move(host));
  return {};
}

Status Netcfg::RouteIntoTun(const std::string& prefix) {
  std::vector<std::string> prefixes{prefix};
  // A /1 is more specific than the default /0, so the halves win while the host's default route
  // stays readable for routeViaWAN.
  if (prefix == "0.0.0.0/0") prefixes = {"0.0.0.0/1", "128.0.0.0/1"};
  for (const auto& p : prefixes) {
    if (auto s = ipCmd({"route", "replace", p, "dev", iface_}); !s) return s;
    // Each half is recorded as soon as it is in place, so if the second fails, Close still removes
    // the first.
    std::lock_guard lk(mu_);
    routes_.push_back(p);
  }
  return {};
}

Status Netcfg::AddDirectRoute(const std::string& text) {
  auto prefix = normalizeCIDR(text);
  if (!prefix) return fail("invalid direct route " + goQuote(text));
  if (auto s = routeViaWAN(*prefix); !s) return s;
  {
    std::lock_guard lk(mu_);
    directRoutes_.push_back(*prefix);
  }
  nftAddElement(*prefix);
  if (killSwitchHeld()) admitKillSwitchDirect(runner_, *prefix);
  return {};
}

bool Netcfg::killSwitchHeld() {
  std::lock_guard lk(mu_);
  if (!killSwitch_)
    killSwitch_ = runner_.run({"nft", "list", "set", "inet", kKillSwitchTable, "direct4"}).ok;
  return *killSwitch_;
}

bool Netcfg::nftListSet() { return runner_.run(nftArgs({"list", "set"})).ok; }

bool Netcfg::nftElementsSupported() {
  std::lock_guard lk(mu_);
  // The first result is cached, a negative one included.
  if (!nftProbed_) {
    // Probed under the lock so that racing callers run the probe once.
    nftReady_ = nftListSet();
    nftProbed_ = true;
  }
  return nftReady_;
}

void Netcfg::nftAddElement(const std::string& prefix) {
  if (!nftElementsSupported()) return;
  (void)runner_.run(nftArgs({"add", "element"}, {"{", prefix, "}"}));
}

void Netcfg::nftFlushDirectSet() {
  if (!nftElementsSupported()) return;
  (void)runner_.run(nftArgs({"flush", "set"}));
}

void Netcfg::ReassertDirectSet() {
  std::vector<std::string> direct;
  {
    std::lock_guard lk(mu_);
    direct = directRoutes_;
  }
  if (direct.empty()) return;
  // Asks nft afresh instead of using the cached probe, since the set can appear or vanish when the
  // firewall reloads.
  if (!nftListSet()) return;
  for (const auto& p : direct) (void)runner_.run(nftArgs({"add", "element"}, {"{", p, "}"}));
}

void Netcfg::Close() {
  std::vector<std::string> routes, hosts, direct;
  std::string cidr;
  bool addrSet = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set under the lock, so a second or concurrent caller returns at once, possibly before the
    // first has finished cleaning up.
    closed_ = true;
    routes = routes_;
    hosts = hostRoutes_;
    // Emptying the list means a later ReassertDirectSet finds nothing to restore. The other two
    // lists are copied and stay visible through their accessors.
    direct = std::move(directRoutes_);
    directRoutes_.clear();
    cidr = addrCIDR_;
    addrSet = addrSet_;
  }
  for (const auto& p : routes) (void)ipCmd({"route", "del", p, "dev", iface_});
  for (const auto& p : hosts) (void)ipCmd({"route", "del", p});
  for (const auto& p : direct) (void)ipCmd({"route", "del", p});
  // This empties the whole set, not just the prefixes added here.
  nftFlushDirectSet();
  if (addrSet) (void)ipCmd({"addr", "del", cidr, "dev", iface_});
  (void)ipCmd({"link", "set", "dev", iface_, "down"});
}

std::vector<std::string> Netcfg::routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}
std::vector<std::string> Netcfg::hostRoutes() const {
  std::lock_guard lk(mu_);
  return hostRoutes_;
}
std::vector<std::string> Netcfg::directRoutes() const {
  std::lock_guard lk(mu_);
  return directRoutes_;
}

}  // namespace q7

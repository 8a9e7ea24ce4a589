#pragma once
// Host network configuration of one tunnel run, through the system's `ip`
// and `nft` commands: the TUN interface's address, MTU and link state, host
// routes pinned through the WAN gateway, routes into the TUN, direct routes
// out of the WAN mirrored into the firewall's nftables set. Close removes
// exactly what was added.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/process.h"

namespace q7 {

// Removes a stale interface of that name (`ip link del NAME`); the result is ignored.
void PurgeInterface(const std::string& name, ProcessRunner& runner = systemRunner());

struct DefaultRoute {
  std::string gateway;  // empty for a device route without a gateway
  std::string device;
};

// The WAN gateway and device from the output of `ip route show default`:
// the first line that names a device wins.
Result<DefaultRoute> parseDefaultRoute(std::string_view output);

// An IPv4 address or prefix as the canonical prefix text ("5.6.7.8/32",
// "10.1.2.0/24"); nullopt for anything else (IPv6 included).
std::optional<std::string> normalizeCIDR(std::string_view text);

class Netcfg {
 public:
  explicit Netcfg(std::string iface, ProcessRunner& runner = systemRunner());
  Netcfg(const Netcfg&) = delete;
  Netcfg& operator=(const Netcfg&) = delete;

  // Address ADDR/32, MTU and link up.
  Status Up(const std::string& addr, int mtu);
  // ADDR/32 through the current default route.
  Status PinHostRoute(const IPv4& addr);
  // A prefix into the TUN; "0.0.0.0/0" becomes its two halves so the host's
  // own default route stays in place.
  Status RouteIntoTun(const std::string& prefix);
  // A direct address or prefix through the WAN, mirrored into the firewall set.
  Status AddDirectRoute(const std::string& text);
  // Puts the direct routes back into the firewall set after a firewall reload emptied it.
  void ReassertDirectSet();
  Result<std::string> WANDevice();
  // Removes everything added; takes effect once, safe from any thread.
  void Close();

  const std::string& iface() const { return iface_; }
  // Snapshots of the route lists.
  std::vector<std::string> routes() const;
  std::vector<std::string> hostRoutes() const;
  std::vector<std::string> directRoutes() const;

 private:
  Status ipCmd(const std::vector<std::string>& args);
  Result<DefaultRoute> defaultRoute();
  Status routeViaWAN(const std::string& prefix);
  bool nftElementsSupported();
  void nftAddElement(const std::string& prefix);
  bool killSwitchHeld();
  void nftFlushDirectSet();
  bool nftListSet();

  const std::string iface_;
  ProcessRunner& runner_;

  mutable std::mutex mu_;  // the lists and the probe flags
  std::string addrCIDR_;
  bool addrSet_ = false;
  std::vector<std::string> routes_;
  std::vector<std::string> hostRoutes_;
  std::vector<std::string> directRoutes_;
  bool nftReady_ = false;
  bool nftProbed_ = false;
  // Whether a kill switch holds, probed at the first direct route: its set
  // gets every direct route too, so that they still leave through the WAN.
  std::optional<bool> killSwitch_;
  bool closed_ = false;
};

}  // namespace q7

#pragma once
// The direct outbound: every flow socket bound to the WAN device, fake
// destinations dialed by name through a private resolver that asks the WAN's
// own name servers (and two fallbacks) over the WAN as well.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flow/gateway.h"

namespace q7::flow {

inline constexpr auto kDirectDialTimeout = std::chrono::seconds(15);
inline constexpr auto kProbeTimeout = std::chrono::seconds(8);
inline constexpr auto kResolverConnectTimeout = std::chrono::seconds(4);

// The name servers of the WAN resolver files (IPv4, not loopback, first
// appearance) followed by the two fallbacks; the fallbacks alone when the
// files name none.
std::vector<std::string> wanResolvers(const std::vector<std::string>& files, const std::vector<std::string>& fallbacks);
std::vector<std::string> wanResolvers();

// host:port to dial for a verdict: the domain for a fake destination, the
// address otherwise.
Result<std::string> target(const Verdict& v, uint16_t port);

// A stub resolver whose every name-server connection goes to the next entry
// of `servers` in turn, bound to `device` when it is not empty.
class wanResolver {
 public:
  wanResolver(std::vector<std::string> servers, std::string device)
      : servers_(std::move(servers)), device_(std::move(device)) {}
  Result<std::vector<IPAddr>> LookupIPv4(const std::string& host, std::chrono::milliseconds limit);
  // The server for the next connection (advances the rotation).
  std::string nextServer();

 private:
  std::vector<std::string> servers_;
  std::string device_;
  std::mutex mu_;
  size_t rotation_ = 0;
};

// SO_BINDTODEVICE on a raw socket, and the kill switch's pass mark
// (kKillSwitchPassMark); nothing when device is empty.
Status bindToDevice(int fd, const std::string& device);

class directOutbound final : public Outbound {
 public:
  explicit directOutbound(std::string wanDevice, std::vector<std::string> resolverFiles = {});
  // With a resolver of the caller's (tests point it at their own server).
  directOutbound(std::string wanDevice, std::shared_ptr<wanResolver> resolver)
      : wanDevice_(std::move(wanDevice)), resolver_(std::move(resolver)) {}
  Result<std::unique_ptr<Conn>> DialTCP(const DialContext& ctx, const Verdict& v, uint16_t port) override;
  Result<std::unique_ptr<Conn>> DialUDP(const DialContext& ctx, const Verdict& v, uint16_t port) override;
  Status Probe(const std::string& host, uint16_t port);
  const std::string& wanDevice() const { return wanDevice_; }

 private:
  DialOptions dialer(const DialContext* ctx);
  std::shared_ptr<wanResolver> directResolver();

  std::string wanDevice_;
  std::vector<std::string> resolverFiles_;
  std::once_flag resolverOnce_;
  std::shared_ptr<wanResolver> resolver_;
};

std::shared_ptr<directOutbound> NewDirectOutbound(const std::string& wanDevice);

}  // namespace q7::flow

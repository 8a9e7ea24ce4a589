#pragma once
// Flow-router start-up on the tunnel: preconditions (direct domains, a WAN
// device, a working direct connection), the router with the direct outbound
// and a TUN packet writer, the fake range routed into the TUN; then the
// background self-test that DNS queries of the LAN really cross the TUN.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "flow/flow_router.h"
#include "flow/outbound.h"
#include "netcfg/netcfg.h"
#include "protocol/routing_policy.h"
#include "tunnel/tun_device.h"

namespace q7::flow {

inline constexpr int kSelfTestAttempts = 5;
inline constexpr auto kSelfTestWait = std::chrono::seconds(5);
inline constexpr auto kSelfTestLookup = std::chrono::seconds(4);

// Writes one packet to the TUN device through one reused buffer with the
// device's headroom in front. Not for concurrent calls.
PacketWriter NewTUNPacketWriter(TunDevice& dev);
// Writes a batch of packets to the TUN device in one call (the device
// coalesces a flow's TCP segments), through reused buffers with the
// device's headroom in front. Not for concurrent calls.
PacketBatchWriter NewTUNPacketBatchWriter(TunDevice& dev);
// Packets rewritten in the reader's buffers, headroom and all: one device write.
PacketSlotWriter NewTUNPacketSlotWriter(TunDevice& dev);

// The direct list (direct_domains, then the domains of the rules whose
// outboundTag is "direct") and the proxy list.
std::vector<std::string> flowDirectList(const RoutingPolicy& p);

struct FlowStartOptions {
  // Replaces the probe of the direct outbound (tests).
  std::function<Status(directOutbound&, const std::string& host, uint16_t port)> probe;
};

// A started router, or null after logging why not.
std::shared_ptr<FlowRouter> startFlowRouter(Netcfg& net, TunDevice& dev, const RoutingPolicy& policy, uint32_t mtu,
                                            const EventFunc& log, const FlowStartOptions& opts = {});

std::vector<std::string> selfTestDNSServers(const std::string& resolvConf = "/etc/resolv.conf");
std::string selfTestDomain(const std::vector<std::string>& entries);

struct SelfTestOptions {
  Clock* clock = nullptr;                         // the waits between attempts
  std::optional<std::vector<std::string>> servers;  // instead of selfTestDNSServers()
  // One lookup of the test name at one server ("address:port").
  std::function<Result<std::vector<IPv4>>(const std::string& name, const std::string& server, std::stop_token)> lookup;
};

// Yes when a fake address came back (or live queries were already taken),
// no after five failed attempts; yes as well when ctx ends first.
bool flowSelfTest(std::stop_token ctx, FlowRouter& router, const std::vector<std::string>& entries,
                  const EventFunc& log, const SelfTestOptions& opts = {});

}  // namespace q7::flow

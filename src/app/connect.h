#pragma once
// Tunnel mode: brings the tunnel up with the completed configuration and runs
// until a signal stops it or the data path dies.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/signal_waiter.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "flow/flow_router.h"
#include "netcfg/netcfg.h"
#include "protocol/config.h"
#include "protocol/profile.h"
#include "protocol/session.h"
#include "tunnel/data_loop.h"
#include "tunnel/tun_device.h"

namespace q7 {

Status connect(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg);

// Everything the bring-up and teardown reach outside the process, so that a
// test can replace each piece.
struct ConnectDeps {
  EventFunc log;
  ProcessRunner* runner = nullptr;  // ip and nft
  Clock* clock = nullptr;           // status times and the teardown's limits
  std::string statusDir;
  std::function<Result<Profile>(const Config&)> fetchProfile;
  std::function<Result<std::shared_ptr<Session>>(const Config&)> open;
  std::function<std::optional<IPv4>(const Session&)> dataPeerIPv4;
  std::function<std::vector<IPv4>(const std::string&)> resolveIPv4;
  // The device reports written packets the kernel refused through
  // onWriteRefused (the running count) and logs through log.
  std::function<Result<std::shared_ptr<TunDevice>>(const std::string& name, int mtu, const EventFunc& log,
                                                   std::function<void(uint64_t)> onWriteRefused)>
      createTun;
  std::function<Result<std::unique_ptr<SignalWaiter>>(std::stop_source&)> catchSignals;
  std::function<void()> restoreSignals;
  // The packet loop; it may leave tasks running that end once the device and
  // the session are closed (counted in `tasks`). `hook` takes the routes to
  // send out of the WAN (learnt from DNS answers, detected P2P peers); it may
  // be empty.
  // `consumer` is the flow router when one runs, else null.
  std::function<Status(std::stop_token, TunDevice&, Session&, const EventFunc&, const DirectRouteHook& hook,
                       DataLoopTasks& tasks, PacketConsumer* consumer)>
      runDataLoop;
  // The flow router for ru-direct (a started router, or null after logging
  // why not) and its DNS interception self-test; empty: the learning path.
  std::function<std::shared_ptr<flow::FlowRouter>(Netcfg&, TunDevice&, const RoutingPolicy&, uint32_t mtu,
                                                  const EventFunc&)>
      startFlowRouter;
  std::function<bool(std::stop_token, flow::FlowRouter&, const std::vector<std::string>& entries, const EventFunc&)>
      flowSelfTest;
  // Between reassertions of the firewall's direct set while the flow router runs.
  std::chrono::milliseconds reassertEvery{30000};
  // Where learnt direct routes are kept across runs.
  std::string directRoutesDir;
  // Resolves the policy's plain direct names through the tunnel DNS server,
  // handing each address to the hook; returns how many it handed on.
  std::function<size_t(std::stop_token, const DirectRouteHook&, const std::vector<std::string>& hosts,
                       const std::vector<std::string>& dnsServers, const EventFunc&)>
      prewarm;
  // Told the name of each teardown action as it runs.
  EventFunc onUndo;
};

// The real system: standard output, the system's commands, clock, status
// file, control server, TUN device and signals.
ConnectDeps systemConnectDeps();

Status connectWith(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg,
                   const ConnectDeps& deps);

}  // namespace q7

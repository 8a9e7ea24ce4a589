// Tunnel mode: bring-up in a fixed order, the packet loop until a signal or a
// dead data path, and teardown in the reverse order.
#include "app/connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/resolve.h"
#include "base/event.h"
#include "base/gotext.h"
#include "netcfg/netcfg.h"
#include "protocol/profile.h"
#include "protocol/session.h"
#include "tunnel/data_loop.h"
#include "tunnel/linux_tun.h"
#include "tunnel/status_writer.h"

namespace q7 {
namespace {

constexpr const char* kTunName = "q7";
constexpr int64_t kDefaultTunnelMTU = 1360;

// On-exit actions, run in the reverse order of registration.
class ExitActions {
 public:
  ~ExitActions() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { actions_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> actions_;
};

// SIGINT and SIGTERM cancel the stop source from the moment this object
// exists. Its destruction ends the catching but leaves both signals ignored:
// teardown must not be cut short by a second signal (a service manager's
// SIGTERM after a Ctrl-C, say), or routes and a "connected" status file
// would outlive the process. restoreDefaultSignals() ends that once the
// teardown is complete. The handler only writes to an eventfd; a watcher
// thread turns that into a cancellation.
class SignalCatcher {
 public:
  explicit SignalCatcher(std::stop_source& stop) : stop_(stop) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    gWakeFd = wakeFd_;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    watcher_ = std::thread([this] {
      uint64_t v = 0;
      while (::read(wakeFd_, &v, sizeof v) < 0 && errno == EINTR) {
      }
      if (!quitting_) stop_.request_stop();
    });
  }
  ~SignalCatcher() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    quitting_ = true;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    watcher_.join();
    gWakeFd = -1;
    ::close(wakeFd_);
  }

 private:
  static void onSignal(int) {
    int fd = gWakeFd;
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  static inline volatile sig_atomic_t gWakeFd = -1;
  std::stop_source& stop_;
  int wakeFd_ = -1;
  std::atomic<bool> quitting_{false};
  std::thread watcher_;
};

void restoreDefaultSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

size_t directRuleDomainCount(const RoutingPolicy& p) {
  size_t n = 0;
  for (const auto& r : p.Rules)
    if (isDirectRule(r)) n += r.domain.size();
  return n;
}

}  // namespace

Status connect(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfgIn) {
  Config config = cfgIn;
  EventFunc log = [](const std::string& line) { printLine(line); };

  // 1-3: status writer, stale interface, "connecting".
  statusWriter status;
  status.setRuDirect(ruDirect);
  PurgeInterface(kTunName);
  std::string nodeLabel = config.Host;
  std::string transportLabel = config.TransportPreference;
  std::optional<Error> finalErr;
  status.connecting(nodeLabel, transportLabel);

  // Everything the on-exit actions use lives longer than onExit itself.
  bool signalsCaught = false;
  std::stop_source stop;
  // The data loop's tasks may outlive RunDataLoop; they are waited for after
  // the session and the device are closed, before either is destroyed.
  DataLoopTasks loopTasks;
  bool loopStarted = false;
  ExitActions onExit;
  onExit.add([&] {
    if (signalsCaught) restoreDefaultSignals();
  });
  onExit.add([&] { status.disconnected(nodeLabel, transportLabel, finalErr); });
  auto failWith = [&](Error e) -> Status {
    finalErr = e;
    return fail(std::move(e));
  };

  // 4: profile and node choice; failures keep the link's own host.
  if (auto profile = FetchProfile(config)) {
    if (auto node = profile->SelectNodeOnNetwork(config.NodeID, false)) {
      config = config.ForNode(*node);
      std::string name = trimmed(node->Name);
      nodeLabel = name.empty() ? config.Host : name;
    }
  }

  // 5: the data session.
  auto opened = Open(config);
  if (!opened) return failWith(wrap("open session: ", opened.error()));
  std::shared_ptr<Session> session = std::move(*opened);
  onExit.add([&, session] {
    session->Close();
    if (loopStarted) loopTasks.wait();
  });
  transportLabel = session->Transport;
  int64_t mtu = session->TunnelMTU > 0 ? session->TunnelMTU : kDefaultTunnelMTU;

  // 6: the TUN device.
  auto created = LinuxTun::Create(kTunName, static_cast<int>(mtu));
  if (!created) return failWith(Error::wrapping(fmt::format("create tun {}: {}", goQuote(kTunName), created.error().message()), created.error()));
  std::shared_ptr<LinuxTun> tun = std::move(*created);
  onExit.add([tun] { tun->Close(); });
  std::string iface = kTunName;
  if (auto name = tun->Name(); name && !name->empty()) iface = *name;

  // 7-8: host configuration.
  auto net = std::make_shared<Netcfg>(iface);
  onExit.add([net] { net->Close(); });
  std::string tunnelIP = ipv4String(session->TunnelIP);
  if (auto st = net->Up(tunnelIP, static_cast<int>(mtu)); !st)
    return failWith(wrap(fmt::format("bring up {}: ", iface), st.error()));

  // 9-10: the data peer and every IPv4 address of the control host keep a
  // route through the WAN before any tunnel route exists.
  if (auto peer = session->ServerIPv4()) {
    if (auto st = net->PinHostRoute(*peer); !st) return failWith(wrap("pin node host route: ", st.error()));
  }
  for (const auto& addr : resolveIPv4(config.Host)) {
    if (auto st = net->PinHostRoute(addr); !st)
      return failWith(wrap(fmt::format("pin control host route {}: ", ipv4String(addr)), st.error()));
  }

  // 11: the requested destinations into the tunnel.
  if (!route.empty()) {
    if (auto st = net->RouteIntoTun(route); !st)
      return failWith(wrap(fmt::format("route {} into tun: ", route), st.error()));
  }

  // 12-13: policy summary.
  const RoutingPolicy& policy = session->Routing;
  auto staticRoutes = policy.DirectIPRoutes();
  size_t ruleDomains = directRuleDomainCount(policy);
  log(fmt::format("provider routing: direct_domains={} direct_rule_domains={} static_direct_routes={} rules={} ru_direct={}",
                  policy.DirectDomains.size(), ruleDomains, staticRoutes.size(), policy.Rules.size(), ruDirect));
  if (ruDirect && staticRoutes.empty() && policy.DirectDomains.empty() && ruleDomains == 0)
    log("ru-direct: WARNING — сервер прислал пустую клиентскую политику маршрутизации; направлять напрямую нечего "
        "(проверьте профиль клиентского роутинга на панели)");

  // 14: the direct-routing machinery (static routes, learning, flow router)
  // is not part of this build; the policy's destinations stay in the tunnel,
  // which never leaks traffic past it.
  if (ruDirect) log("ru-direct: not available in this build — direct destinations stay in the tunnel");

  // 15: connected.
  log(fmt::format("connected: iface={} ip={} mtu={} node={} transport={} ru_direct={}", iface, tunnelIP, mtu,
                  config.Host, session->Transport, ruDirect));
  status.connected(nodeLabel, transportLabel);

  // 16: without the direct-route worker a detected peer could not be routed
  // out of the WAN; dropping its packets would break P2P altogether, so the
  // detector stays off.
  if (torrentBypass || session->Config.TorrentBypassEnabled) {
    session->Config.TorrentBypassEnabled = false;
    log("torrent bypass: not available in this build — P2P traffic stays in the tunnel");
  }

  // 17: from here SIGINT and SIGTERM stop the run.
  auto signals = std::make_shared<SignalCatcher>(stop);
  signalsCaught = true;
  onExit.add([signals]() mutable { signals.reset(); });

  // 18: the packet loop until the signal or the first error.
  loopStarted = true;
  auto result = RunDataLoop(stop.get_token(), *tun, *session, log, nullptr, nullptr, nullptr, &loopTasks);
  if (!result) finalErr = result.error();
  // 19-20: no side tasks run in this build; the on-exit actions take
  // everything down.
  return result;
}

}  // namespace q7

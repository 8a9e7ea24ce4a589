// Tunnel mode: bring-up as a fixed list of steps, each registering what
// undoes it; the packet loop until a signal or a dead data path; teardown
// runs the undo actions in the reverse order, within time limits.
#include "app/connect.h"
#include "app/procd_kill_switch.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/resolve.h"
#include "app/teardown.h"
#include "base/code_pages.h"
#include "base/defaults.h"
#include "base/event.h"
#include "base/gotext.h"
#include "flow/startup.h"
#include "netcfg/ipv6_guard.h"
#include "netcfg/kill_switch.h"
#include "netcfg/netcfg.h"
#include "routing/direct_routes_file.h"
#include "routing/direct_worker.h"
#include "routing/prewarm.h"
#include "tunnel/linux_tun.h"
#include "tunnel/status_writer.h"

namespace q7 {
namespace {

constexpr const char* kTunName = "q7";

size_t directRuleDomainCount(const RoutingPolicy& p) {
  size_t n = 0;
  for (const auto& r : p.Rules)
    if (isDirectRule(r)) n += r.domain.size();
  return n;
}

// Objects that tasks may still use after a teardown step gave up waiting for
// them; they are kept until the process ends rather than freed under them.
void keepUntilExit(std::shared_ptr<void> obj) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(obj));
}

// The ordered undo actions of the direct-routing side tasks. Once closed,
// nothing more is added: a learning path that starts after the stop undoes
// itself.
struct stopList {
  std::mutex mu;
  bool closed = false;
  std::vector<std::function<void()>> actions;
};

// A hook cell written once and read per route: until a hook is put in, the
// routes handed to the trampoline are dropped.
using directHookSlot = std::atomic<std::shared_ptr<const DirectRouteHook>>;

class ConnectRun {
 public:
  ConnectRun(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg, const ConnectDeps& deps)
      : route_(route),
        ruDirect_(ruDirect),
        torrentBypass_(torrentBypass),
        config_(cfg),
        deps_(deps),
        log_(deps.log),
        budget_(*deps.clock, deps.log),
        runner_(*deps.runner, budget_),
        status_(deps.statusDir, *deps.clock) {}
  // Whatever way the run is left, what was brought up is taken down.
  ~ConnectRun() { teardown(); }

  Status run() {
    using StepFn = Status (ConnectRun::*)();
    static constexpr StepFn kSteps[] = {
        &ConnectRun::startStatus,  &ConnectRun::chooseNode,    &ConnectRun::openSession,
        &ConnectRun::createTun,    &ConnectRun::configureHost, &ConnectRun::pinHostRoutes,
        &ConnectRun::routeIntoTun, &ConnectRun::guardIPv6,     &ConnectRun::reportPolicy,
        &ConnectRun::setUpRuDirect, &ConnectRun::markConnected, &ConnectRun::startTorrentBypass,
        &ConnectRun::catchSignals, &ConnectRun::runDataLoop,
    };
    Status result;
    for (StepFn step : kSteps) {
      result = (this->*step)();
      if (!result) {
        finalErr_ = result.error();
        break;
      }
    }
    teardown();
    return result;
  }

 private:
  void onExit(std::string name, std::function<void()> undo) { undo_.emplace_back(std::move(name), std::move(undo)); }

  void teardown() {
    budget_.begin();
    while (!undo_.empty()) {
      auto [name, undo] = std::move(undo_.back());
      undo_.pop_back();
      emit(deps_.onUndo, name);
      undo();
    }
  }

  // Status writer, stale interface and IPv6 guard, "connecting".
  Status startStatus() {
    status_.setRuDirect(ruDirect_);
    PurgeInterface(kTunName, runner_);
    purgeIPv6Guard(runner_);
    nodeLabel_ = config_.Host;
    transportLabel_ = config_.TransportPreference;
    status_.connecting(nodeLabel_, transportLabel_);
    onExit("restore signals", [this] {
      if (signalsCaught_ && deps_.restoreSignals) deps_.restoreSignals();
    });
    onExit("status", [this] { status_.disconnected(nodeLabel_, transportLabel_, finalErr_); });
    return {};
  }

  // Profile and node choice; failures keep the link's own host.
  Status chooseNode() {
    if (auto profile = deps_.fetchProfile(config_)) {
      if (auto node = profile->SelectNodeOnNetwork(config_.NodeID, false)) {
        const std::string linkHost = config_.Host;
        config_ = config_.ForNode(*node);
        std::string name = trimmed(node->Name);
        nodeLabel_ = name.empty() ? config_.Host : name;
        // A kill switch that holds knows the link's host only: a node
        // elsewhere is let through before the session dials it.
        if (config_.Host != linkHost) {
          std::vector<IPAddr> addrs;
          for (const auto& a : deps_.resolveIPv4(config_.Host)) {
            IPAddr ip;
            std::copy(a.begin(), a.end(), ip.bytes.begin());
            addrs.push_back(ip);
          }
          admitKillSwitchHosts(runner_, addrs);
        }
      }
    }
    return {};
  }

  Status openSession() {
    auto opened = deps_.open(config_);
    if (!opened) return fail(wrap("open session: ", opened.error()));
    session_ = std::move(*opened);
    onExit("session", [this] {
      session_->Close();
      if (!loopStarted_) return;
      // The loop's tasks end once the device and the session are closed.
      if (!budget_.waitUntil([this] { return loopTasks_.done(); }, "the packet loop's tasks")) {
        keepUntilExit(session_);
        keepUntilExit(tun_);
      }
    });
    transportLabel_ = session_->Transport;
    mtu_ = session_->TunnelMTU > 0 ? session_->TunnelMTU : kDefaultTunnelMTU;
    return {};
  }

  Status createTun() {
    auto created = deps_.createTun(kTunName, static_cast<int>(mtu_), log_,
                                   [this](uint64_t n) { status_.tunWriteRefused(n); });
    if (!created)
      return fail(Error::wrapping(fmt::format("create tun {}: {}", goQuote(kTunName), created.error().message()),
                                  created.error()));
    tun_ = std::move(*created);
    onExit("tun", [this] { tun_->Close(); });
    iface_ = kTunName;
    if (auto name = tun_->Name(); name && !name->empty()) iface_ = *name;
    return {};
  }

  Status configureHost() {
    net_ = std::make_shared<Netcfg>(iface_, runner_);
    onExit("netcfg", [this] { net_->Close(); });
    tunnelIP_ = ipv4String(session_->TunnelIP);
    if (auto st = net_->Up(tunnelIP_, static_cast<int>(mtu_)); !st)
      return fail(wrap(fmt::format("bring up {}: ", iface_), st.error()));
    return {};
  }

  // The data peer and every IPv4 address of the control host keep a route
  // through the WAN before any tunnel route exists.
  Status pinHostRoutes() {
    if (auto peer = deps_.dataPeerIPv4(*session_)) {
      if (auto st = net_->PinHostRoute(*peer); !st) return fail(wrap("pin node host route: ", st.error()));
    }
    for (const auto& addr : deps_.resolveIPv4(config_.Host)) {
      if (auto st = net_->PinHostRoute(addr); !st)
        return fail(wrap(fmt::format("pin control host route {}: ", ipv4String(addr)), st.error()));
    }
    return {};
  }

  Status routeIntoTun() {
    if (route_.empty()) return {};
    if (auto st = net_->RouteIntoTun(route_); !st) return fail(wrap(fmt::format("route {} into tun: ", route_), st.error()));
    return {};
  }

  // With the IPv4 default route in the tunnel, IPv6 must not leave beside
  // it. A narrower route needs no guard (one a killed run left behind went
  // at the start).
  Status guardIPv6() {
    if (!routesCoverIPv4Default(net_->routes())) return {};
    if (auto st = installIPv6Guard(runner_); !st) {
      emit(log_, "ipv6 guard: not installed, IPv6 may leave outside the tunnel: " + st.error().message());
      return {};
    }
    onExit("ipv6 guard", [this] { removeIPv6Guard(runner_); });
    emit(log_, "ipv6 guard: IPv6 to global addresses is refused while the tunnel holds the default route");
    return {};
  }

  Status reportPolicy() {
    const RoutingPolicy& policy = session_->Routing;
    auto staticRoutes = policy.DirectIPRoutes();
    size_t ruleDomains = directRuleDomainCount(policy);
    emit(log_, fmt::format(
                   "provider routing: direct_domains={} direct_rule_domains={} static_direct_routes={} rules={} ru_direct={}",
                   policy.DirectDomains.size(), ruleDomains, staticRoutes.size(), policy.Rules.size(), ruDirect_));
    if (ruDirect_ && staticRoutes.empty() && policy.DirectDomains.empty() && ruleDomains == 0)
      emit(log_,
           "ru-direct: WARNING — сервер прислал пустую клиентскую политику маршрутизации; направлять напрямую нечего "
           "(проверьте профиль клиентского роутинга на панели)");
    return {};
  }

  // Static routes for the policy's address ranges, then the learning path:
  // restored routes, the direct-route worker behind the data loop's hook,
  // the prewarm.
  Status setUpRuDirect() {
    if (!ruDirect_) {
      // The loop learns the DNS answers of the session's policy and hands
      // them to its hook; without ru-direct that hook is at most the
      // torrent worker's, which must carry P2P peers only, so the policy's
      // domains stay in the tunnel.
      session_->Routing = RoutingPolicy{};
      return {};
    }
    const RoutingPolicy& policy = session_->Routing;
    // dnsmasq drops its cache on SIGHUP, so names cached before the tunnel
    // are asked again and their answers pass the learner.
    (void)runner_.run({"killall", "-HUP", "dnsmasq"});
    auto staticRoutes = policy.DirectIPRoutes();
    size_t added = 0;
    for (const auto& r : staticRoutes) {
      if (auto st = net_->AddDirectRoute(r); !st) {
        emit(log_, fmt::format("ru-direct: static route {} skipped: {}", r, st.error().message()));
      } else {
        ++added;
      }
    }
    if (!staticRoutes.empty())
      emit(log_, fmt::format("ru-direct: applied {}/{} static policy route(s)", added, staticRoutes.size()));
    fingerprint_ = directPolicyFingerprint(policy.DirectDomains, staticRoutes);
    stops_ = std::make_shared<stopList>();
    hookSlot_ = std::make_shared<directHookSlot>();
    directHook_ = [slot = hookSlot_](const std::string& route) {
      if (auto h = slot->load(std::memory_order_acquire)) (*h)(route);
    };
    stopAction_ = [stops = stops_] {
      std::vector<std::function<void()>> taken;
      {
        std::lock_guard lk(stops->mu);
        stops->closed = true;
        taken.swap(stops->actions);
      }
      for (auto& a : taken) a();
    };
    registerSideTasks();
    if (deps_.startFlowRouter)
      flowRouter_ = deps_.startFlowRouter(*net_, *tun_, policy, static_cast<uint32_t>(mtu_), log_);
    if (!flowRouter_) {
      startDirectLearning();
      return {};
    }
    onExit("flow router", [router = flowRouter_] { (void)router->Close(); });
    startFlowRouterTasks();
    return {};
  }

  // With the flow router: the firewall set is reasserted every 30 s, and the
  // self-test decides whether the router stays or the learning path takes over.
  void startFlowRouterTasks() {
    auto reassertStop = std::make_shared<std::stop_source>();
    auto selfTestStop = std::make_shared<std::stop_source>();
    {
      std::lock_guard lk(stops_->mu);
      stops_->actions.push_back([reassertStop, selfTestStop] {
        reassertStop->request_stop();
        selfTestStop->request_stop();
      });
    }
    sideTasks_.add(1);
    std::thread([this, reassertStop] {
      while (deps_.clock->sleepFor(deps_.reassertEvery, reassertStop->get_token())) net_->ReassertDirectSet();
      sideTasks_.done();
    }).detach();
    if (!deps_.flowSelfTest) return;
    sideTasks_.add(1);
    std::thread([this, selfTestStop, entries = session_->Routing.DirectDomains] {
      if (!deps_.flowSelfTest(selfTestStop->get_token(), *flowRouter_, entries, log_)) {
        emit(log_,
             "flow-router: DNS-перехват НЕ подтверждён (LAN-DNS идёт мимо туннеля?) — движок отключён, возврат на "
             "старый прямой путь");
        (void)flowRouter_->Close();
        startDirectLearning();
      }
      sideTasks_.done();
    }).detach();
  }

  // The learning path. Runs at most once; checks the stop list before
  // starting anything and again before registering its own stop.
  void startDirectLearning() {
    {
      std::lock_guard lk(stops_->mu);
      if (stops_->closed) return;
    }
    const RoutingPolicy& policy = session_->Routing;
    Clock& clock = *deps_.clock;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    auto restored = loadPersistedDirectRoutes(fingerprint_, now, deps_.directRoutesDir);
    if (restored) {
      for (const auto& [route, t] : *restored) (void)net_->AddDirectRoute(route);
      if (!restored->empty())
        emit(log_, fmt::format("ru-direct: restored {} learned route(s) from {}", restored->size(),
                               directRoutesPath(deps_.directRoutesDir, fingerprint_)));
    }
    auto worker = startDirectWorker(DirectWorkerOptions{.net = net_.get(),
                                                        .tasks = &sideTasks_,
                                                        .log = log_,
                                                        .restored = std::move(restored),
                                                        .suffix = fingerprint_,
                                                        .clock = &clock,
                                                        .dir = deps_.directRoutesDir});
    auto prewarmStop = std::make_shared<std::stop_source>();
    {
      std::lock_guard lk(stops_->mu);
      if (stops_->closed) {
        prewarmStop->request_stop();
        worker.stop();
        return;
      }
      stops_->actions.push_back([prewarmStop, stop = worker.stop] {
        prewarmStop->request_stop();
        stop();
      });
    }
    hookSlot_->store(std::make_shared<const DirectRouteHook>(worker.hook), std::memory_order_release);
    auto hosts = concreteDirectHosts(policy.DirectDomains);
    if (hosts.empty() || !deps_.prewarm) return;
    sideTasks_.add(1);
    std::thread([this, hosts = std::move(hosts), dnsServers = policy.DNSServers, prewarmStop] {
      size_t n = deps_.prewarm(prewarmStop->get_token(), directHook_, hosts, dnsServers, log_);
      emit(log_, fmt::format("ru-direct: prewarm pinned {} address(es) from {} concrete direct_domain(s)", n,
                             hosts.size()));
      sideTasks_.done();
    }).detach();
  }

  // The side tasks are stopped and awaited before the host configuration
  // they use is taken down (and right after the loop, see runDataLoop).
  void registerSideTasks() {
    onExit("direct routing", [this] { stopSideTasks(); });
  }
  void stopSideTasks() {
    if (stopAction_) {
      auto stop = std::move(stopAction_);
      stopAction_ = nullptr;
      stop();
    }
    sideTasks_.wait();
  }

  Status markConnected() {
    emit(log_, fmt::format("connected: iface={} ip={} mtu={} node={} transport={} ru_direct={}", iface_, tunnelIP_, mtu_,
                           config_.Host, session_->Transport, ruDirect_));
    status_.connected(nodeLabel_, transportLabel_);
    return {};
  }

  // Detected P2P destinations go out of the WAN: through the ru-direct hook
  // when there is one, otherwise through a worker of their own whose routes
  // are saved but never restored.
  Status startTorrentBypass() {
    session_->Config.TorrentBypassEnabled = torrentBypass_;
    if (!torrentBypass_ || directHook_) return {};
    auto worker = startDirectWorker(DirectWorkerOptions{.net = net_.get(),
                                                        .tasks = &sideTasks_,
                                                        .log = log_,
                                                        .restored = std::nullopt,
                                                        .suffix = "torrent-bypass",
                                                        .clock = deps_.clock,
                                                        .dir = deps_.directRoutesDir});
    directHook_ = worker.hook;
    stopAction_ = worker.stop;
    registerSideTasks();
    emit(log_, "обход торрентов: включён — найденные P2P-адреса пойдут напрямую через WAN");
    return {};
  }

  // From here SIGINT and SIGTERM stop the run.
  Status catchSignals() {
    auto waiter = deps_.catchSignals(stop_);
    if (!waiter) return fail(wrap("catch signals: ", waiter.error()));
    signals_ = std::move(*waiter);
    signalsCaught_ = true;
    onExit("signals", [this] { signals_.reset(); });
    return {};
  }

  // The packet loop until the signal or the first error.
  Status runDataLoop() {
    loopStarted_ = true;
    Status st = deps_.runDataLoop(stop_.get_token(), *tun_, *session_, log_, directHook_, loopTasks_, flowRouter_.get());
    stopSideTasks();
    return st;
  }

  const std::string route_;
  const bool ruDirect_;
  const bool torrentBypass_;
  Config config_;
  const ConnectDeps& deps_;
  EventFunc log_;
  TeardownBudget budget_;
  TeardownRunner runner_;
  statusWriter status_;

  std::vector<std::pair<std::string, std::function<void()>>> undo_;
  std::string nodeLabel_;
  std::string transportLabel_;
  std::optional<Error> finalErr_;
  std::shared_ptr<Session> session_;
  int64_t mtu_ = kDefaultTunnelMTU;
  std::shared_ptr<TunDevice> tun_;
  std::string iface_;
  std::shared_ptr<Netcfg> net_;
  std::string tunnelIP_;
  std::stop_source stop_;
  std::unique_ptr<SignalWaiter> signals_;
  bool signalsCaught_ = false;
  DataLoopTasks loopTasks_;
  bool loopStarted_ = false;

  // Direct routing (ru-direct, torrent bypass).
  std::string fingerprint_;
  DirectRouteHook directHook_;
  std::function<void()> stopAction_;
  std::shared_ptr<stopList> stops_;
  std::shared_ptr<directHookSlot> hookSlot_;
  std::shared_ptr<flow::FlowRouter> flowRouter_;
  WaitGroup sideTasks_;
};

}  // namespace

ConnectDeps systemConnectDeps() {
  ConnectDeps d;
  d.log = [](const std::string& line) { printLine(line); };
  d.runner = &systemRunner();
  d.clock = &systemClock();
  d.statusDir = kStatusDir;
  d.fetchProfile = [](const Config& c) { return FetchProfile(c); };
  d.open = [](const Config& c) -> Result<std::shared_ptr<Session>> {
    auto s = Open(c);
    if (!s) return fail(s.error());
    return std::shared_ptr<Session>(std::move(*s));
  };
  d.dataPeerIPv4 = [](const Session& s) { return s.ServerIPv4(); };
  d.resolveIPv4 = [](const std::string& host) { return resolveIPv4(host); };
  d.createTun = [](const std::string& name, int mtu, const EventFunc& log,
                   std::function<void(uint64_t)> onWriteRefused) -> Result<std::shared_ptr<TunDevice>> {
    auto t = LinuxTun::Create(name, mtu, LinuxTunOptions{.log = log, .onWriteRefused = std::move(onWriteRefused)});
    if (!t) return fail(t.error());
    return std::shared_ptr<TunDevice>(std::move(*t));
  };
  d.catchSignals = catchStopSignals;
  d.restoreSignals = restoreDefaultSignals;
  d.runDataLoop = [](std::stop_token ctx, TunDevice& tun, Session& session, const EventFunc& log,
                     const DirectRouteHook& hook, DataLoopTasks& tasks, PacketConsumer* consumer) {
    DataLoopConfig loopCfg{.tunnelMTU = session.TunnelMTU,
                           .torrentBypass = session.Config.TorrentBypassEnabled,
                           .datagramMode = session.QUICDatagramMode(),
                           .routing = &session.Routing};
    // Bring-up is over: the code and tables only it used need not stay
    // mapped (and counted) for the life of the tunnel. What the loop runs is
    // mapped again as it runs.
    releaseCodePages();
    return RunDataLoop(ctx, tun, session, loopCfg, log, nullptr, hook, consumer, nullptr, &tasks);
  };
  d.directRoutesDir = kDirectRoutesDir;
  d.startFlowRouter = [](Netcfg& net, TunDevice& dev, const RoutingPolicy& policy, uint32_t mtu,
                         const EventFunc& log) { return flow::startFlowRouter(net, dev, policy, mtu, log); };
  d.flowSelfTest = [](std::stop_token ctx, flow::FlowRouter& router, const std::vector<std::string>& entries,
                      const EventFunc& log) { return flow::flowSelfTest(ctx, router, entries, log); };
  d.prewarm = [](std::stop_token ctx, const DirectRouteHook& hook, const std::vector<std::string>& hosts,
                 const std::vector<std::string>& dnsServers, const EventFunc& log) {
    return prewarmDirectDomains(ctx, hook, hosts, dnsServers, log);
  };
  return d;
}

Status connectWith(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg,
                   const ConnectDeps& deps) {
  ConnectRun run(route, ruDirect, torrentBypass, cfg, deps);
  return run.run();
}

Status connect(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg) {
  ConnectDeps deps = systemConnectDeps();
  const ProcdKillSwitch ks = procdKillSwitchFromUCI();
  const bool held = procdKillSwitchBegin(ks, route, cfg.Host, *deps.runner, deps.log);
  Status st = connectWith(route, ruDirect, torrentBypass, cfg, deps);
  procdKillSwitchEnd(held, st, *deps.runner);
  return st;
}

}  // namespace q7

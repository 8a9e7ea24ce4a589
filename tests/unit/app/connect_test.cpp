#include "app/connect.h"
#include "flow/flow_router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/teardown.h"
#include "routing/direct_routes_file.h"
#include "netcfg/ipv6_guard.h"
#include "base/gotext.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Records every command; answers from a script keyed by the joined command
// line, success with empty output otherwise. `onRun` may stand for the time
// a command takes.
class RecordingRunner : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions& opts) override {
    std::string line = joinStrings(argv, " ");
    // The direct-route worker runs commands from a thread of its own.
    std::unique_lock lk(mu);
    lines.push_back(line);
    cv.notify_all();
    limits.push_back(opts.timeLimit);
    inputs.push_back(opts.input);
    if (onRun) {
      lk.unlock();
      if (auto r = onRun(line, opts)) return *r;
      lk.lock();
    }
    if (auto it = script.find(line); it != script.end()) return it->second;
    return CommandResult{true, "", "", Error()};
  }
  void fails(const std::string& line, const std::string& output) {
    script[line] = CommandResult{false, "", output, Error("exit status 2")};
  }
  void answers(const std::string& line, const std::string& out) { script[line] = CommandResult{true, out, out, Error()}; }
  // The commands from the first one that starts with `prefix` on.
  Lines from(const std::string& prefix) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return Lines(lines.begin() + static_cast<long>(i), lines.end());
    return {};
  }

  // Waits until `line` has been run (by any thread).
  void waitFor(const std::string& line) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  Lines lines;
  std::vector<std::chrono::milliseconds> limits;
  std::vector<std::string> inputs;
  std::map<std::string, CommandResult> script;
  std::function<std::optional<CommandResult>(const std::string&, const CommandOptions&)> onRun;
};

class FakeTun final : public TunDevice {
 public:
  Result<std::string> Name() override { return std::string("q7"); }
  Result<int> MTU() override { return 1400; }
  int BatchSize() override { return 1; }
  // Blocks until released: a device whose Close does not unblock its reader.
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.wait(lk, [&] { return released_; });
    return fail("tun read: device closed", ErrorKind::Closed);
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  Status Close() override {
    closed = true;
    return {};
  }
  bool readEntered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> closed{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool entered_ = false;
};

class FakeWaiter final : public SignalWaiter {
 public:
  explicit FakeWaiter(bool* ended) : ended_(ended) {}
  ~FakeWaiter() override { *ended_ = true; }

 private:
  bool* ended_;
};

constexpr const char* kShowDefault = "ip route show default";

struct Harness {
  ManualClock clock;
  RecordingRunner runner;
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  std::filesystem::path dir;
  std::mutex logMu;  // the packet loop's tasks may log too
  Lines log, undone;
  std::optional<Error> openErr, tunErr, signalErr;
  Status loopResult;
  bool signalsEnded = false;
  int restored = 0;
  DirectRouteHook loopHook;
  PacketConsumer* loopConsumer = nullptr;
  bool detectorOn = false;
  bool loopLearns = false;
  std::function<void(const DirectRouteHook&)> duringLoop;
  Lines prewarmHosts, prewarmServers;
  ConnectDeps deps;
  Config cfg;
  RoutingPolicy policy;

  Harness() {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() /
          ("q7-connect-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(dir);
    runner.answers(kShowDefault, "default via 10.77.0.254 dev c0\n");
    runner.fails("nft list set inet q7_killswitch direct4", "Error: No such file or directory\n");  // none holds
    cfg.Host = "ctl.example";
    cfg.TransportPreference = "auto";
    deps.log = [this](const std::string& l) {
      std::lock_guard lk(logMu);
      log.push_back(l);
    };
    deps.runner = &runner;
    deps.clock = &clock;
    deps.statusDir = dir.string();
    deps.fetchProfile = [](const Config&) -> Result<Profile> { return fail("profile: no answer"); };
    deps.open = [this](const Config&) -> Result<std::shared_ptr<Session>> {
      if (openErr) return fail(*openErr);
      auto s = std::make_shared<Session>();
      s->Transport = "udp";
      s->TunnelIP = IPv4{10, 8, 0, 2};
      s->TunnelMTU = 1400;
      s->Routing = policy;
      s->Routing.PrepareMatchers();
      return s;
    };
    deps.dataPeerIPv4 = [](const Session&) { return std::optional<IPv4>(IPv4{198, 51, 100, 7}); };
    deps.resolveIPv4 = [](const std::string&) { return std::vector<IPv4>{{198, 51, 100, 7}, {198, 51, 100, 8}}; };
    deps.createTun = [this](const std::string&, int, const EventFunc&,
                            std::function<void(uint64_t)>) -> Result<std::shared_ptr<TunDevice>> {
      if (tunErr) return fail(*tunErr);
      return std::shared_ptr<TunDevice>(tun);
    };
    deps.catchSignals = [this](std::stop_source&) -> Result<std::unique_ptr<SignalWaiter>> {
      if (signalErr) return fail(*signalErr);
      return std::unique_ptr<SignalWaiter>(std::make_unique<FakeWaiter>(&signalsEnded));
    };
    deps.restoreSignals = [this] { ++restored; };
    deps.runDataLoop = [this](std::stop_token, TunDevice&, Session& s, const EventFunc&, const DirectRouteHook& hook,
                              DataLoopTasks&, PacketConsumer* consumer) {
      loopHook = hook;
      loopConsumer = consumer;
      detectorOn = s.Config.TorrentBypassEnabled;
      loopLearns = s.Routing.MatchesDirectDomain("www.ya.ru");
      if (duringLoop) duringLoop(hook);
      return loopResult;
    };
    deps.directRoutesDir = (dir / "q7d").string();
    deps.prewarm = [this](std::stop_token, const DirectRouteHook& hook, const std::vector<std::string>& hosts,
                          const std::vector<std::string>& dnsServers, const EventFunc&) -> size_t {
      prewarmHosts = hosts;
      prewarmServers = dnsServers;
      hook("203.0.113.9/32");
      return 1;
    };
    deps.onUndo = [this](const std::string& name) { undone.push_back(name); };
  }
  ~Harness() { std::filesystem::remove_all(dir); }

  nlohmann::json statusFile() const {
    std::ifstream f(dir / "q7d.status");
    return nlohmann::json::parse(f);
  }
  Status connect(const std::string& route = "0.0.0.0/0", bool ruDirect = false, bool torrentBypass = false) {
    return connectWith(route, ruDirect, torrentBypass, cfg, deps);
  }
  std::string routesFile(const std::string& suffix) const { return (dir / "q7d" / ("direct-routes" + suffix)).string(); }
  void writeRoutes(const std::string& suffix, const std::string& text) const {
    std::filesystem::create_directories(dir / "q7d");
    std::ofstream(routesFile(suffix)) << text;
  }
  std::string readRoutes(const std::string& suffix) const {
    std::ifstream f(routesFile(suffix));
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // Hands routes to the loop's hook and waits until the worker installed them.
  void learnDuringLoop(Lines routes, Lines waitFor) {
    duringLoop = [this, routes, waitFor](const DirectRouteHook& hook) {
      for (const auto& r : routes) hook(r);
      for (const auto& w : waitFor) runner.waitFor("ip route replace " + w + " via 10.77.0.254 dev c0");
    };
  }
};

struct ConnectTest : ::testing::Test, Harness {};

TEST_F(ConnectTest, FullRunKeepsItsOrderOfCommandsLinesAndTeardown) {
  auto st = connect();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runner.lines, (Lines{
                              "ip link del q7",
                              "nft delete table ip6 q7_v6guard",
                              "nft delete table inet q7_v6guard",
                              "ip addr add 10.8.0.2/32 dev q7",
                              "ip link set dev q7 mtu 1400",
                              "ip link set dev q7 up",
                              kShowDefault,
                              "ip route replace 198.51.100.7/32 via 10.77.0.254 dev c0",
                              kShowDefault,
                              "ip route replace 198.51.100.7/32 via 10.77.0.254 dev c0",
                              kShowDefault,
                              "ip route replace 198.51.100.8/32 via 10.77.0.254 dev c0",
                              "ip route replace 0.0.0.0/1 dev q7",
                              "ip route replace 128.0.0.0/1 dev q7",
                              "nft -f -",
                              // teardown
                              "nft delete table ip6 q7_v6guard",
                              "ip route del 0.0.0.0/1 dev q7",
                              "ip route del 128.0.0.0/1 dev q7",
                              "ip route del 198.51.100.7/32",
                              "ip route del 198.51.100.7/32",
                              "ip route del 198.51.100.8/32",
                              "nft list set inet fw4 q7_direct4",
                              "nft flush set inet fw4 q7_direct4",
                              "ip addr del 10.8.0.2/32 dev q7",
                              "ip link set dev q7 down",
                          }));
  EXPECT_EQ(runner.inputs[14], ipv6GuardRuleset());
  EXPECT_EQ(log, (Lines{
                     "ipv6 guard: IPv6 to global addresses is refused while the tunnel holds the default route",
                     "provider routing: direct_domains=0 direct_rule_domains=0 static_direct_routes=0 rules=0 ru_direct=false",
                     "connected: iface=q7 ip=10.8.0.2 mtu=1400 node=ctl.example transport=udp ru_direct=false",
                 }));
  EXPECT_EQ(undone, (Lines{"signals", "ipv6 guard", "netcfg", "tun", "session", "status", "restore signals"}));
  EXPECT_TRUE(signalsEnded);
  EXPECT_EQ(restored, 1);
  EXPECT_TRUE(tun->closed);
  // Bring-up commands run without a time limit; teardown commands with one.
  EXPECT_EQ(runner.limits.front(), 0ms);
  EXPECT_EQ(runner.limits.back(), kTeardownStepLimit);
  auto doc = statusFile();
  EXPECT_EQ(doc["state"], "disconnected");
  EXPECT_EQ(doc["node"], "ctl.example");
  EXPECT_EQ(doc["transport"], "udp");
  EXPECT_EQ(doc["last_error"], "");
}

// A guard a killed run left behind goes first thing, in every run, so that
// a run which fails before it connects leaves IPv6 working. Then the guard
// follows the routes Netcfg put into the TUN: installed (and removed first
// in the teardown) only when they hold the whole IPv4 space. A guard that
// cannot be installed is reported and the run goes on.
TEST_F(ConnectTest, IPv6GuardOnlyWithTheDefaultRoute) {
  const Lines purge = {"nft delete table ip6 q7_v6guard", "nft delete table inet q7_v6guard"};
  auto then = [&](Lines more) {
    Lines all = purge;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::string name, route;
    bool nftFails, openFails;
    Lines guardCommands;  // the nft commands, bring-up and teardown
    std::string logLine;  // "" for none
    bool undone;
  } cases[] = {
      {"default route", "0.0.0.0/0", false, false, then({"nft -f -", "nft delete table ip6 q7_v6guard"}),
       "ipv6 guard: IPv6 to global addresses is refused while the tunnel holds the default route", true},
      {"narrower route", "10.0.0.0/8", false, false, purge, "", false},
      {"no route", "", false, false, purge, "", false},
      {"nft fails", "0.0.0.0/0", true, false, then({"nft -f -"}),
       "ipv6 guard: not installed, IPv6 may leave outside the tunnel: nft -f -: exit status 2: Error: Could not "
       "process rule: No such file or directory",
       false},
      {"node down", "0.0.0.0/0", false, true, purge, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    if (c.nftFails) t.runner.fails("nft -f -", "Error: Could not process rule: No such file or directory\n");
    if (c.openFails) t.openErr = Error("node is down");
    EXPECT_EQ(bool(t.connect(c.route)), !c.openFails);
    Lines guard;
    for (const auto& l : t.runner.lines)
      if (l.rfind("nft -f", 0) == 0 || l.find("q7_v6guard") != std::string::npos) guard.push_back(l);
    EXPECT_EQ(guard, c.guardCommands);
    bool logged = std::find(t.log.begin(), t.log.end(), c.logLine) != t.log.end();
    EXPECT_EQ(logged, !c.logLine.empty());
    EXPECT_EQ(std::find(t.undone.begin(), t.undone.end(), "ipv6 guard") != t.undone.end(), c.undone);
    if (!c.openFails) {
      EXPECT_EQ(t.log.back().rfind("connected: ", 0), 0u);
    }
  }
}

// A node on another host than the link's is admitted into a kill switch
// that holds (the first command after the stale interface's removal, before
// the session dials it); a node on the link's host needs nothing.
TEST_F(ConnectTest, ANodeElsewhereIsAdmittedIntoTheKillSwitch) {
  for (const char* host : {"node2.example", "ctl.example"}) {
    SCOPED_TRACE(host);
    Harness t;
    std::string dialled;
    t.deps.fetchProfile = [host](const Config&) -> Result<Profile> {
      Profile p;
      Node n;
      n.ID = "n2";
      n.Host = host;
      n.ControlPort = 8603;
      n.Online = true;
      p.Nodes.push_back(n);
      return p;
    };
    auto open = t.deps.open;
    t.deps.open = [&](const Config& c) {
      dialled = c.Host;
      return open(c);
    };
    ASSERT_TRUE(t.connect());
    EXPECT_EQ(dialled, host);
    const bool elsewhere = std::string(host) != "ctl.example";
    // Right after the start-up clean-up (the stale interface, a leftover
    // IPv6 guard), which changes nothing that a kill switch holds.
    size_t first = 0;
    while (first < t.runner.lines.size() && t.runner.lines[first].rfind("nft delete table", 0) != 0) ++first;
    while (first < t.runner.lines.size() && t.runner.lines[first].rfind("nft delete table", 0) == 0) ++first;
    ASSERT_LT(first, t.runner.lines.size());
    EXPECT_EQ(t.runner.lines[first] == "nft -f -", elsewhere) << t.runner.lines[first];
    if (elsewhere) {
      EXPECT_EQ(t.runner.inputs[first], "add element inet q7_killswitch service4 { 198.51.100.7, 198.51.100.8 }\n");
    }
  }
}

// For each step that can fail: the error, the teardown actions that ran (in
// order) and the status file left behind.
TEST_F(ConnectTest, EachFailingStepUndoesWhatCameBefore) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    std::string error;
    Lines undone;
    std::string teardownFrom;  // first teardown command, "" for none
  };
  const Lines afterHost = {"netcfg", "tun", "session", "status", "restore signals"};
  const Lines afterGuard = {"ipv6 guard", "netcfg", "tun", "session", "status", "restore signals"};
  const Case cases[] = {
      {"open", [](Harness& t) { t.openErr = Error("dial 10.77.0.2:8603: connection refused"); },
       "open session: dial 10.77.0.2:8603: connection refused", {"status", "restore signals"}, ""},
      {"tun", [](Harness& t) { t.tunErr = Error("open /dev/net/tun: no such file or directory"); },
       "create tun \"q7\": open /dev/net/tun: no such file or directory", {"session", "status", "restore signals"}, ""},
      {"up",
       [](Harness& t) { t.runner.fails("ip link set dev q7 mtu 1400", "Error: mtu greater than device maximum.\n"); },
       "bring up q7: ip link set dev q7 mtu 1400: exit status 2: Error: mtu greater than device maximum.", afterHost,
       "ip addr del 10.8.0.2/32 dev q7"},
      {"pin node",
       [](Harness& t) { t.runner.fails("ip route replace 198.51.100.7/32 via 10.77.0.254 dev c0", "Error: boom"); },
       "pin node host route: ip route replace 198.51.100.7/32 via 10.77.0.254 dev c0: exit status 2: Error: boom",
       afterHost, "nft list set"},
      {"pin control host",
       [](Harness& t) { t.runner.fails("ip route replace 198.51.100.8/32 via 10.77.0.254 dev c0", "Error: boom"); },
       "pin control host route 198.51.100.8: ip route replace 198.51.100.8/32 via 10.77.0.254 dev c0: exit status 2: "
       "Error: boom",
       afterHost, "ip route del 198.51.100.7/32"},
      {"route", [](Harness& t) { t.runner.fails("ip route replace 128.0.0.0/1 dev q7", "Error: boom"); },
       "route 0.0.0.0/0 into tun: ip route replace 128.0.0.0/1 dev q7: exit status 2: Error: boom", afterHost,
       "ip route del 0.0.0.0/1 dev q7"},
      {"signals", [](Harness& t) { t.signalErr = Error("eventfd: too many open files"); },
       "catch signals: eventfd: too many open files", afterGuard, "ip route del 0.0.0.0/1"},
      {"data loop", [](Harness& t) { t.loopResult = fail("tunnel stopped: data path silent for 31s\nmore"); },
       "tunnel stopped: data path silent for 31s\nmore",
       {"signals", "ipv6 guard", "netcfg", "tun", "session", "status", "restore signals"},
       "ip route del 0.0.0.0/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    c.arrange(t);
    auto st = t.connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(t.undone, c.undone);
    if (!c.teardownFrom.empty()) {
      auto td = t.runner.from(c.teardownFrom);
      ASSERT_FALSE(td.empty());
      EXPECT_EQ(td.back(), "ip link set dev q7 down");
    }
    auto doc = t.statusFile();
    EXPECT_EQ(doc["state"], "disconnected");
    EXPECT_EQ(doc["last_error"], c.error.substr(0, c.error.find('\n')));
    // Signals were never caught unless the loop ran.
    EXPECT_EQ(t.restored, c.name == "data loop" ? 1 : 0);
    bool reachedConnected = c.name == "signals" || c.name == "data loop";
    EXPECT_EQ(!t.log.empty() && t.log.back().rfind("connected: ", 0) == 0, reachedConnected);
  }
}

// A teardown whose commands hang: each one is stopped at its limit, the
// whole teardown at its total, and the steps after the commands still run.
// Virtual time: the runner stands for commands that use up their limit.
TEST_F(ConnectTest, HangingTeardownCommandsAreBounded) {
  bool tearingDown = false;
  runner.onRun = [&](const std::string& line, const CommandOptions& opts) -> std::optional<CommandResult> {
    if (line == "nft delete table ip6 q7_v6guard" && !runner.from("nft -f -").empty()) {
      // the first teardown command answers at once
      tearingDown = true;
      return std::nullopt;
    }
    if (!tearingDown) return std::nullopt;
    if (line == "ip route del 198.51.100.7/32") {  // answers after 2 s
      clock.advance(2s);
      return std::nullopt;
    }
    clock.advance(opts.timeLimit);
    return CommandResult{false, "", "", Error("killed after the time limit of " + goDuration(opts.timeLimit),
                                              ErrorKind::Timeout)};
  };
  ASSERT_TRUE(connect());
  Lines td = runner.from("ip route del 0.0.0.0/1");
  std::vector<std::chrono::milliseconds> limits(runner.limits.end() - static_cast<long>(td.size()), runner.limits.end());
  // 5 + 5 + 2 + 2 + 1 seconds: limits shrink to what is left of the 15 s,
  // and the commands after that are not started at all.
  EXPECT_EQ(td, (Lines{"ip route del 0.0.0.0/1 dev q7", "ip route del 128.0.0.0/1 dev q7",
                       "ip route del 198.51.100.7/32", "ip route del 198.51.100.7/32",
                       "ip route del 198.51.100.8/32"}));
  EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{5s, 5s, 5s, 3s, 1s}));
  Lines teardownLog(log.begin() + 3, log.end());
  EXPECT_EQ(teardownLog,
            (Lines{
                "teardown: ip route del 0.0.0.0/1 dev q7 did not end within 5s and was killed; going on",
                "teardown: ip route del 128.0.0.0/1 dev q7 did not end within 5s and was killed; going on",
                "teardown: ip route del 198.51.100.8/32 did not end within 1s and was killed; going on",
                "teardown: the 15s limit is spent; skipping nft list set inet fw4 q7_direct4 and the rest of the "
                "teardown's commands",
            }));
  EXPECT_EQ(undone, (Lines{"signals", "ipv6 guard", "netcfg", "tun", "session", "status", "restore signals"}));
  EXPECT_TRUE(tun->closed);
  EXPECT_EQ(statusFile()["state"], "disconnected");
}

// ru-direct without a flow router: dnsmasq's cache dropped, static routes,
// the policy's saved routes restored, the worker behind the loop's hook and
// the prewarm; the worker saves on stop, before the routes are taken down.
TEST_F(ConnectTest, RuDirectLearnsThroughTheWorker) {
  policy.DirectDomains = {"ya.ru", "*.example.ru", "Mail.RU."};
  policy.DirectIPs = {"5.255.255.0/24", "bogus"};
  policy.DNSServers = {"10.8.0.1"};
  const std::string fp = directPolicyFingerprint(policy.DirectDomains, policy.DirectIPRoutes());
  writeRoutes("-" + fp, "# policy " + fp + "\n198.18.5.5 1699999900\n");
  writeRoutes("", "4.4.4.4 1699999900\n");  // the fallback: not read while the policy has its own file
  learnDuringLoop({"7.7.7.7"}, {"7.7.7.7/32", "203.0.113.9/32"});
  ASSERT_TRUE(connect("", true));

  auto via = [](const std::string& p) { return "ip route replace " + p + " via 10.77.0.254 dev c0"; };
  Lines setUp = runner.from("killall");
  setUp.resize(9);
  EXPECT_EQ(setUp, (Lines{"killall -HUP dnsmasq", kShowDefault, via("5.255.255.0/24"),
                          "nft list set inet fw4 q7_direct4", "nft add element inet fw4 q7_direct4 { 5.255.255.0/24 }",
                          "nft list set inet q7_killswitch direct4", kShowDefault, via("198.18.5.5/32"),
                          "nft add element inet fw4 q7_direct4 { 198.18.5.5/32 }"}));
  Lines teardown = runner.from("ip route del 198.51.100.7/32");
  std::sort(teardown.begin() + 3, teardown.begin() + 7);
  EXPECT_EQ(teardown, (Lines{"ip route del 198.51.100.7/32", "ip route del 198.51.100.7/32",
                             "ip route del 198.51.100.8/32", "ip route del 198.18.5.5/32",
                             "ip route del 203.0.113.9/32", "ip route del 5.255.255.0/24", "ip route del 7.7.7.7/32",
                             "nft flush set inet fw4 q7_direct4", "ip addr del 10.8.0.2/32 dev q7",
                             "ip link set dev q7 down"}));
  Lines prewarmLine;
  std::erase_if(log, [&](const std::string& l) {
    if (l.rfind("ru-direct: prewarm", 0) != 0) return false;
    prewarmLine.push_back(l);
    return true;
  });
  EXPECT_EQ(log, (Lines{
                     "provider routing: direct_domains=3 direct_rule_domains=0 static_direct_routes=2 rules=0 ru_direct=true",
                     "ru-direct: static route bogus skipped: invalid direct route \"bogus\"",
                     "ru-direct: applied 1/2 static policy route(s)",
                     "ru-direct: restored 1 learned route(s) from " + routesFile("-" + fp),
                     "connected: iface=q7 ip=10.8.0.2 mtu=1400 node=ctl.example transport=udp ru_direct=true",
                 }));
  EXPECT_EQ(prewarmLine, (Lines{"ru-direct: prewarm pinned 1 address(es) from 2 concrete direct_domain(s)"}));
  EXPECT_EQ(prewarmHosts, (Lines{"ya.ru", "mail.ru"}));
  EXPECT_EQ(prewarmServers, (Lines{"10.8.0.1"}));
  EXPECT_EQ(readRoutes("-" + fp), "# policy " + fp +
                                      "\n198.18.5.5 1699999900\n203.0.113.9/32 1700000000\n7.7.7.7 1700000000\n");
  EXPECT_EQ(undone, (Lines{"signals", "direct routing", "netcfg", "tun", "session", "status", "restore signals"}));
  EXPECT_FALSE(detectorOn);
}

// An outbound that never dials: the flow router's flows are not exercised here.
struct noOutbound final : flow::Outbound {
  Result<std::unique_ptr<flow::Conn>> DialTCP(const flow::DialContext&, const flow::Verdict&, uint16_t) override {
    return fail("no dial");
  }
  Result<std::unique_ptr<flow::Conn>> DialUDP(const flow::DialContext&, const flow::Verdict&, uint16_t) override {
    return fail("no dial");
  }
};

// ru-direct with a flow router: the router is the loop's packet consumer and
// no learning runs while its self-test passes; a failed self-test closes the
// router and starts the learning path from the self-test's task.
TEST_F(ConnectTest, FlowRouterAndItsSelfTest) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "self-test yes" : "self-test no");
    Harness t;
    t.policy.DirectDomains = {"ya.ru"};
    const std::string fp = directPolicyFingerprint(t.policy.DirectDomains, {});
    t.writeRoutes("-" + fp, "# policy " + fp + "\n7.7.7.7 1699999900\n");
    std::shared_ptr<flow::FlowRouter> router;
    t.deps.startFlowRouter = [&](Netcfg&, TunDevice&, const RoutingPolicy&, uint32_t mtu, const EventFunc& log) {
      EXPECT_EQ(mtu, 1400u);
      auto r = flow::NewFlowRouter({"ya.ru"}, {}, std::make_shared<noOutbound>(),
                                   [](std::span<const uint8_t>) { return Status{}; }, mtu, log);
      EXPECT_TRUE(r);
      router = std::move(*r);
      router->Start();
      return router;
    };
    std::promise<void> tested;
    t.deps.flowSelfTest = [&](std::stop_token, flow::FlowRouter&, const std::vector<std::string>& entries,
                              const EventFunc&) {
      EXPECT_EQ(entries, t.policy.DirectDomains);
      tested.set_value();
      return confirmed;
    };
    t.duringLoop = [&](const DirectRouteHook&) {
      tested.get_future().wait();
      if (!confirmed) t.runner.waitFor("ip route replace 7.7.7.7/32 via 10.77.0.254 dev c0");
    };
    ASSERT_TRUE(t.connect("", true));
    EXPECT_EQ(t.loopConsumer, router.get());
    EXPECT_FALSE(router->Active());  // closed at the end of the run (or by the failed self-test)
    EXPECT_TRUE(std::find(t.undone.begin(), t.undone.end(), "flow router") != t.undone.end());
    bool fellBack = std::find(t.log.begin(), t.log.end(),
                              "flow-router: DNS-перехват НЕ подтверждён (LAN-DNS идёт мимо туннеля?) — движок "
                              "отключён, возврат на старый прямой путь") != t.log.end();
    bool restored = std::find(t.log.begin(), t.log.end(),
                              "ru-direct: restored 1 learned route(s) from " + t.routesFile("-" + fp)) != t.log.end();
    EXPECT_EQ(fellBack, !confirmed);
    EXPECT_EQ(restored, !confirmed);
  }
}

// Which worker carries detected P2P destinations, and which file it keeps.
TEST_F(ConnectTest, TorrentBypassRoutesPeersOutOfTheWAN) {
  const std::string emptyFp = directPolicyFingerprint({}, {});
  struct Case {
    bool ruDirect, torrent;
    bool hook;
    std::string savedTo;  // "" for no file written
    Lines extraLog;       // the lines between "provider routing" and "connected"
    std::string lastLine;
  } cases[] = {
      {false, false, false, "", {}, "connected: "},
      {false, true, true, "-torrent-bypass", {}, "обход торрентов: включён — найденные P2P-адреса пойдут напрямую через WAN"},
      {true, true, true, "-" + emptyFp,
       {"ru-direct: WARNING — сервер прислал пустую клиентскую политику маршрутизации; направлять напрямую нечего "
        "(проверьте профиль клиентского роутинга на панели)",
        "ru-direct: restored 1 learned route(s) from "},  // + the file
       "connected: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ruDirect ? "ru-direct " : "") + (c.torrent ? "torrent" : ""));
    Harness t;
    t.writeRoutes("-torrent-bypass", "1.1.1.1 1699999900\n");  // never restored
    t.writeRoutes("", "4.4.4.4 1699999900\n");                 // the fallback of a policy without a file
    if (c.hook) t.learnDuringLoop({"9.9.9.9"}, {"9.9.9.9/32"});
    ASSERT_TRUE(t.connect("", c.ruDirect, c.torrent));
    EXPECT_EQ(static_cast<bool>(t.loopHook), c.hook);
    EXPECT_EQ(t.detectorOn, c.torrent);
    EXPECT_EQ(std::count(t.runner.lines.begin(), t.runner.lines.end(), "killall -HUP dnsmasq"), c.ruDirect ? 1 : 0);
    EXPECT_EQ(std::count(t.runner.lines.begin(), t.runner.lines.end(), "ip route del 1.1.1.1/32"), 0);
    Lines extraLog = c.extraLog;
    if (!extraLog.empty()) extraLog.back() += t.routesFile("-" + emptyFp);
    ASSERT_GE(t.log.size(), 2u + extraLog.size());
    EXPECT_EQ(Lines(t.log.begin() + 1, t.log.begin() + 1 + static_cast<long>(extraLog.size())), extraLog);
    EXPECT_EQ(t.log.back().rfind(c.lastLine, 0), 0u) << t.log.back();
    if (!c.savedTo.empty()) {
      std::string want = "# policy " + c.savedTo.substr(1) + "\n" + (c.ruDirect ? "4.4.4.4 1699999900\n" : "") +
                         "9.9.9.9 1700000000\n";
      EXPECT_EQ(t.readRoutes(c.savedTo), want);
    }
    if (!c.torrent) {
      EXPECT_EQ(t.readRoutes("-torrent-bypass"), "1.1.1.1 1699999900\n");
    }
  }
}

// Only ru-direct lets the loop learn the policy's domains from DNS answers:
// the torrent worker alone carries P2P peers, nothing else.
TEST_F(ConnectTest, LoopLearnsDirectDomainsOnlyWithRuDirect) {
  for (auto [ruDirect, torrent] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
    SCOPED_TRACE(std::to_string(ruDirect) + std::to_string(torrent));
    Harness t;
    t.policy.DirectDomains = {"ya.ru"};
    t.policy.DNSServers = {"10.8.0.1"};
    ASSERT_TRUE(t.connect("", ruDirect, torrent));
    EXPECT_EQ(t.loopLearns, ruDirect);
    EXPECT_EQ(t.log.front(), "provider routing: direct_domains=1 direct_rule_domains=0 static_direct_routes=0 rules=0 "
                             "ru_direct=" + std::string(ruDirect ? "true" : "false"));
  }
}

}  // namespace
}  // namespace q7

namespace q7 {
namespace {

// A loop task stuck in a device call that Close does not end: the teardown
// waits at most one step limit for it, says so, and finishes; the device and
// the session stay allocated for the task. Virtual time.
TEST_F(ConnectTest, StuckLoopTaskDoesNotHoldUpTheTeardown) {
  // The real loop. It fails at once (the session has no transport), and its
  // reader may see that before it reaches the device: run it until a reader
  // is stuck in FakeTun::Read.
  auto realLoop = systemConnectDeps().runDataLoop;
  deps.runDataLoop = [&](std::stop_token ctx, TunDevice& t, Session& s, const EventFunc& l, const DirectRouteHook& h,
                         DataLoopTasks& tasks, PacketConsumer* consumer) {
    Status st;
    do {
      st = realLoop(ctx, t, s, l, h, tasks, consumer);
    } while (!tun->readEntered());
    return st;
  };
  auto done = std::async(std::launch::async, [&] { return connect(); });
  while (done.wait_for(1ms) != std::future_status::ready)
    if (clock.sleepers() > 0) clock.advance(100ms);
  auto st = done.get();
  std::lock_guard lk(logMu);
  EXPECT_FALSE(st);  // the session has no transport, so the loop fails at once
  EXPECT_EQ(log.back(), "teardown: the packet loop's tasks did not end within 5s; going on");
  EXPECT_EQ(undone, (Lines{"signals", "ipv6 guard", "netcfg", "tun", "session", "status", "restore signals"}));
  EXPECT_EQ(statusFile()["state"], "disconnected");
  EXPECT_GE(tun.use_count(), 2);  // still held for the stuck task
  tun->release();
}

}  // namespace
}  // namespace q7

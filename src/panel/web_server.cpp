#include "panel/web_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "authority/authority.h"
#include "base/code_pages.h"
#include "base/crypto.h"
#include "base/defaults.h"
#include "base/gotext.h"
#include "base/http_client.h"
#include "base/netaddr.h"
#include "netcfg/kill_switch.h"
#include "panel/account_proxy.h"
#include "panel/kill_switch_keeper.h"
#include "panel/net_watch.h"
#include "panel/page/page.h"
#include "panel/request_guard.h"
#include "panel/ring_log.h"
#include "panel/supervisor.h"
#include "panel/tunnel_state.h"
#include "panel/update.h"
#include "panel/web_config.h"

namespace q7 {

namespace {

constexpr size_t kRingLines = 600;
constexpr size_t kConfigBodyMax = 64 * 1024;
// Nothing the page sends comes near this; larger bodies are refused unread.
constexpr size_t kRequestBodyMax = 1 << 20;

// The flush gets the line out at once even when stdout is a pipe or a file, where it would
// otherwise wait in the buffer.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// %v of the signal, as the service's other clients print it.
const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

// Writes whole rates as integers: 8000.0 becomes 8000, where the JSON library would print
// "8000.0". Below 1e15 a double holds whole numbers exactly, so the cast loses nothing; larger,
// fractional or non-finite values stay doubles.
nlohmann::json number(double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

class webServer {
 public:
  webServer(const WebOptions& o, std::string token, bool loopback, tunnelSupervisor& sup, ringLog& log,
            const HttpClient& http, killSwitchKeeper& killSwitch)
      : opts_(o),
        token_(std::move(token)),
        loopback_(loopback),
        sup_(sup),
        log_(log),
        killSwitch_(killSwitch),
        account_(AccountDeps{o.authorize, o.fetchProfile, o.deviceID, &http,
                             [path = o.configPath] { return loadWebConfig(path); }}) {}

  void install(httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> origin;
      if (req.has_header("Origin")) origin = req.get_header_value("Origin");
      if (auto refusal = crossSiteRefusal(origin, req.get_header_value("Host"), loopback_)) {
        send(res, textAnswer(403, *refusal));
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404 && res.body.empty()) send(res, textAnswer(404, "404 page not found"));
    });
    route(s, "/", false, [](const httplib::Request&) {
      return PanelAnswer{200, "text/html; charset=utf-8", std::string(panelPageHTML())};
    });
    route(s, "/api/state", true, [this](const httplib::Request&) { return state(); });
    route(s, "/api/config", true, [this](const httplib::Request& r) { return postConfig(r); });
    route(s, "/api/connect", true, [this](const httplib::Request&) { return connect(); });
    route(s, "/api/disconnect", true, [this](const httplib::Request&) {
      sup_.stop();
      killSwitch_.release();
      return jsonAnswer({{"ok", true}});
    });
    route(s, "/api/profile", true, [this](const httplib::Request&) { return account_.handleProfile(); });
    route(s, "/api/logs", true, [this](const httplib::Request&) {
      return jsonAnswer({{"lines", log_.snapshot()}});
    });
    route(s, "/api/news", true, [this](const httplib::Request&) { return account_.postClientJSON("/news/list"); });
    route(s, "/api/support/list", true,
          [this](const httplib::Request&) { return account_.postClientJSON("/support/list"); });
    route(s, "/api/support/send", true, [this](const httplib::Request& r) {
      std::string text = r.has_param("text") ? r.get_param_value("text") : std::string();
      if (text.empty() && r.has_file("text")) text = r.get_file_value("text").content;
      return account_.handleSupportSend(text);
    });
  }

 private:
  static void send(httplib::Response& res, const PanelAnswer& a) {
    res.status = a.status;
    // Keeps browsers from guessing another type for plain text, which may repeat parts of an error
    // message.
    if (a.contentType.starts_with("text/plain")) res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(a.body, a.contentType.c_str());
  }

  void route(httplib::Server& s, const std::string& path, bool guarded,
             std::function<PanelAnswer(const httplib::Request&)> h) {
    // One handler is built and then copied into the registration for each method below, so a path
    // behaves the same whichever of them the client uses.
    auto handler = [this, guarded, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      // The token may travel in either of two headers or in the query. The check comes before h
      // runs, so a refused request has no effect.
      if (guarded && !authorized(token_, {req.get_header_value("Authorization"), req.get_header_value("X-Q7-Token"),
                                          queryParam(req.target, "token")})) {
        send(res, textAnswer(401, "неверный токен"));
        return;
      }
      send(res, h(req));
    };
    s.Get(path, handler);
    s.Post(path, handler);
    s.Put(path, handler);
    s.Patch(path, handler);
    s.Delete(path, handler);
    s.Options(path, handler);
  }

  PanelAnswer state() {
    webConfig c = loadWebConfig(opts_.configPath).value_or(webConfig{});
    c.Token.clear();
    trafficCounters t = traffic_.snapshot(readIfaceBytes("q7", opts_.sysClassNet));
    nlohmann::ordered_json j;
    j["config"] = nlohmann::ordered_json::parse(encodeWebConfig(c));
    // Between a failed run and its restart no child exists, yet the tunnel
    // is still being kept up, and the status file holds the dead run's word.
    const bool reconnecting = sup_.reconnecting();
    statusDoc status = readStatusDoc(opts_.statusPath);
    if (reconnecting) status.state = "reconnecting";
    j["running"] = sup_.running() || reconnecting;
    j["status"] = nlohmann::ordered_json::parse(encodeStatusDoc(status));
    nlohmann::ordered_json tj;
    tj["rx_bytes"] = t.RxBytes;
    tj["tx_bytes"] = t.TxBytes;
    tj["rx_bits_sec"] = number(t.RxBitsSec);
    tj["tx_bits_sec"] = number(t.TxBitsSec);
    tj["uptime_sec"] = t.Uptime;
    tj["live"] = t.Live;
    j["traffic"] = tj;
    j["version"] = kClientVersion;
    j["kill_switch_active"] = killSwitch_.active();
    return {200, "application/json; charset=utf-8",
            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
  }

  PanelAnswer postConfig(const httplib::Request& r) {
    std::string_view body = r.body;
    if (body.size() > kConfigBodyMax) body = body.substr(0, kConfigBodyMax);
    auto posted = decodeWebConfig(body, /*firstValueOnly=*/true);
    if (!posted) return textAnswer(400, "битый JSON");
    webConfig saved;
    {
      std::lock_guard lk(mu_);
      // A load error leaves nothing to carry over: no token, no key.
      webConfig stored;
      if (auto s = loadWebConfig(opts_.configPath)) stored = *s;
      saved = normalizePostedConfig(*posted, stored);
      if (auto st = saveWebConfig(saved, opts_.configPath); !st) return textAnswer(500, st.error().message());
    }
    killSwitch_.settingsChanged(saved, sup_.running() || sup_.reconnecting());
    return jsonAnswer({{"ok", true}});
  }

  PanelAnswer connect() {
    auto c = loadWebConfig(opts_.configPath);
    if (!c) return textAnswer(500, c.error().message());
    TunnelSettings s{c->Link, c->Transport, c->Node, c->RouteMode, c->RouteCIDR, c->RuDirect, c->TorrentBypass};
    // The table holds before the first child starts, so not one packet
    // leaves beside a tunnel that is not up yet.
    if (auto st = killSwitch_.engage(*c); !st)
      return textAnswer(400, "блокировка без туннеля не включилась: " + st.error().message());
    if (auto st = sup_.start(s); !st) {
      if (!sup_.running() && !sup_.reconnecting()) killSwitch_.release();
      return textAnswer(400, st.error().message());
    }
    return jsonAnswer({{"ok", true}});
  }

  const WebOptions& opts_;
  const std::string token_;
  const bool loopback_;
  tunnelSupervisor& sup_;
  ringLog& log_;
  killSwitchKeeper& killSwitch_;
  std::mutex mu_;  // serialises configuration updates
  accountProxy account_;
  trafficMeter traffic_;
};

std::string ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  // readlink adds no terminating zero, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// The listener's own error, which the HTTP library does not report: a trial
// bind with the same options it uses.
Error listenError(const std::string& addr, const std::string& host, int port, bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("listen tcp " + addr + ": socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      return Error("listen tcp " + addr + ": cannot use the address");
    }
    len = sizeof *a;
  }
  // Stays the answer when the trial bind succeeds, for instance because the port was freed in the
  // meantime.
  Error e("listen tcp " + addr + ": cannot listen");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    e = sysError("listen tcp " + addr + ": bind", errno);
  ::close(fd);
  return e;
}

}  // namespace

Status runWebPanel(const std::string& addr, const std::string& tokenFlag, const WebOptions& optsIn) {
  WebOptions opts = optsIn;
  if (opts.configPath.empty()) opts.configPath = kWebConfigPath;
  if (opts.statusPath.empty()) opts.statusPath = kStatusFilePath;
  if (opts.sysClassNet.empty()) opts.sysClassNet = "/sys/class/net";
  if (opts.exe.empty()) opts.exe = ownExecutable();
  if (!opts.authorize)
    opts.authorize = [](const std::string& host) {
      return RequireAuthorizedServerWithClient(host, defaultHttpClient());
    };
  if (!opts.fetchProfile) opts.fetchProfile = [](const Config& c) { return FetchProfile(c); };

  auto cfg = loadWebConfig(opts.configPath);
  if (!cfg) return fail(wrap("чтение " + opts.configPath + ": ", cfg.error()));
  const bool loopback = listenAddrIsLoopback(addr);
  if (auto t = trimmed(tokenFlag); !t.empty()) cfg->Token = t;
  if (trimSpace(cfg->Token).empty() && !loopback) {
    uint8_t rnd[16];
    if (auto st = randomBytes(rnd, sizeof rnd); !st) return fail(wrap("генерация токена: ", st.error()));
    cfg->Token = hexLower(rnd, sizeof rnd);
  }
  if (auto st = saveWebConfig(*cfg, opts.configPath); !st) return fail(wrap("сохранение конфига: ", st.error()));

  auto hp = splitHostPort(addr);
  if (!hp) return fail(Error("listen tcp " + addr + ": " + hp.error().message()));
  int port = -1;
  {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535)
      return fail(Error("listen tcp " + addr + ": invalid port"));
  }
  std::string host = hp->host;
  if (equalFoldASCII(host, "localhost")) host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  const bool v6 = host.contains(':');

  // SIGINT and SIGTERM go to the signal task alone; every thread started from
  // here on inherits the blocked mask (children get their own defaults).
  sigset_t stopSignals, oldMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);

  Status result;
  {
    ringLog log(kRingLines);
    SupervisorOptions supOpts;
    supOpts.connectedSince = [path = opts.statusPath]() -> std::optional<WallTime> {
      statusDoc d = readStatusDoc(path);
      if (d.state != "connected") return std::nullopt;
      return WallTime(std::chrono::seconds(d.since));
    };
    supOpts.childKilled = [path = opts.statusPath](const std::string& why) { markStatusEnded(path, why); };
    tunnelSupervisor sup(opts.exe, log, std::move(supOpts));
    ProcessRunner& runner = opts.runner ? *opts.runner : systemRunner();
    killSwitchKeeper killSwitch(runner, [&runner, port](const std::string& linkHost) {
      KillSwitchSources src;
      src.linkHost = linkHost;
      src.panelPort = static_cast<uint16_t>(port);
      return gatherKillSwitchPlan(runner, src);
    });
    killSwitch.adoptLeftover(*cfg);
    // A WAN that comes back ends a reconnect back-off at once. Without the
    // watcher the back-off runs its course.
    auto netWatch = netChangeWatcher::start([&sup] { sup.networkChanged(); });
    HttpClient http(std::chrono::seconds(15));
    webServer web(opts, loopback ? std::string() : cfg->Token, loopback, sup, log, http, killSwitch);

    httplib::Server server;
    server.set_read_timeout(10, 0);
    server.set_payload_max_length(kRequestBodyMax);
    if (v6) server.set_address_family(AF_INET6);
    web.install(server);

    if (!server.bind_to_port(host, port)) {
      result = fail(listenError(addr, host, port, v6));
    } else {
      if (loopback)
        say("q7d web: панель на http://" + addr + "/ (локальный режим, без токена)\n");
      else
        say("q7d web: панель на http://" + addr + "/  (токен: " + opts.configPath + ")\n");
      startAutoUpdateLoop();
      say("q7d web: конфиг " + opts.configPath + ", статус " + opts.statusPath + "\n");

      std::atomic<bool> stopping{false};
      std::jthread signals([&](std::stop_token st) {
        timespec tick{0, 200'000'000};
        while (!st.stop_requested()) {
          siginfo_t info{};
          int sig = sigtimedwait(&stopSignals, &info, &tick);
          if (sig != SIGINT && sig != SIGTERM) continue;
          say(std::string("q7d web: получен сигнал ") + signalName(sig) + ", останавливаюсь\n");
          stopping = true;
          sup.stop();
          killSwitch.release();
          // A signal that came before the server began serving must still end it.
          for (int i = 0; i < 200 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          server.stop();
          return;
        }
      });
      // Start-up is over (settings, TLS set-up, the listener): what it ran
      // need not stay mapped while the panel serves.
      releaseCodePages();
      bool served = server.listen_after_bind();
      signals.request_stop();
      if (!served && !stopping) result = fail(Error("serve " + addr + ": the server stopped"));
    }
    sup.stop();
    killSwitch.release();
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  return result;
}

}  // namespace q7

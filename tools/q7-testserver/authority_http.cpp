// The service's authority web host over HTTP (or HTTPS): the signed
// infrastructure and update manifests, optional extra files (update
// packages), and a Date header on every answer, which makes it the server
// clock source as well. Started when the scenario has an "authority" section:
//
//   "authority": {
//     "listen": "127.0.0.1:8480",            host:port, "[::1]:8480" for IPv6 (required)
//     "infra_file": "infra.json",            served at GET /.well-known/q7/infra.json
//     "update_file": "update.json",          served at GET /.well-known/q7/update-linux.json
//     "files": {"/pkg/q7d.deb": "q7d.deb"},  more paths served from files
//     "status": 503,                         answer both manifest paths with this status instead
//     "date_skew_seconds": -3600,            Date header = now + skew (default 0)
//     "tls_cert": "cert.pem",                with "tls_key": serve HTTPS
//     "tls_key": "key.pem",
//     "update": {...}                        a signed update manifest built and served
//                                            here, with its package (update_manifest.h)
//   }
//
// Relative file names are taken from the scenario file's directory. Files are
// read again for every request, so a test can swap a manifest while the server
// runs; a missing file answers 404. "GET /" and "HEAD /" answer 200 with the
// Date header. One line per request goes to standard output:
// "authority: GET /path -> 200".
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include "base/file_util.h"
#include "base/netaddr.h"
#include "component.h"
#include "update_manifest.h"

namespace q7ts {
namespace {

constexpr const char* kInfraPath = "/.well-known/q7/infra.json";
constexpr const char* kUpdatePath = "/.well-known/q7/update-linux.json";

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

class AuthorityHttp final : public Component {
 public:
  const char* name() const override { return "authority"; }

  q7::Status start(ServerContext& ctx) override {
    if (!ctx.scenario.is_object() || !ctx.scenario.contains("authority")) return {};
    ctx_ = &ctx;
    try {
      const auto& sec = ctx.scenario.at("authority");
      std::string baseDir = ".";
      if (auto slash = ctx.scenarioPath.rfind('/'); slash != std::string::npos)
        baseDir = ctx.scenarioPath.substr(0, slash);
      auto path = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : baseDir + "/" + p; };

      if (sec.contains("infra_file")) files_[kInfraPath] = path(sec.at("infra_file").get<std::string>());
      if (sec.contains("update_file")) files_[kUpdatePath] = path(sec.at("update_file").get<std::string>());
      if (sec.contains("files"))
        for (const auto& [p, f] : sec.at("files").items()) files_[p] = path(f.get<std::string>());
      statusOverride_ = sec.value("status", 0);
      skew_ = std::chrono::seconds(sec.value("date_skew_seconds", 0));

      std::string listen = sec.at("listen").get<std::string>();
      if (sec.contains("update")) {
        auto site = buildUpdateSite(sec.at("update"), listen, path);
        if (!site) return q7::fail("update: " + site.error().message());
        update_ = std::move(*site);
        files_.erase(kUpdatePath);
      }
      auto hp = q7::splitHostPort(listen);
      if (!hp) return q7::fail("listen: " + hp.error().message());
      std::string host = hp->host;
      int port = std::stoi(hp->port);
      if (host.empty()) host = "0.0.0.0";

      std::string cert = path(sec.value("tls_cert", std::string()));
      std::string key = path(sec.value("tls_key", std::string()));
      if (!cert.empty() || !key.empty()) {
        server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
      } else {
        server_ = std::make_unique<httplib::Server>();
      }
      if (!server_->is_valid()) return q7::fail("cannot load the TLS certificate or key");
      if (host.contains(':')) server_->set_address_family(AF_INET6);
      server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
      if (!server_->bind_to_port(host, port)) return q7::fail("cannot listen on " + listen);
    } catch (const std::exception& e) {
      return q7::fail(std::string("bad \"authority\" section: ") + e.what());
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return {};
  }

  void stop() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Date", httpDate(std::chrono::system_clock::now() + skew_));
    bool manifest = req.path == kInfraPath || req.path == kUpdatePath;
    if (manifest && statusOverride_ != 0) {
      res.status = statusOverride_;
      res.set_content("status set by the scenario\n", "text/plain");
    } else if (update_ && req.path == kUpdatePath) {
      res.status = 200;
      res.set_content(update_->manifest, "application/json");
    } else if (update_ && req.path == update_->packagePath) {
      servePackage(res);
    } else if (auto it = files_.find(req.path); it != files_.end()) {
      if (auto data = q7::readFile(it->second)) {
        res.status = 200;
        res.set_content(*data, manifest ? "application/json" : "application/octet-stream");
      } else {
        res.status = 404;
        res.set_content("no such file\n", "text/plain");
      }
    } else if (req.path == "/") {
      res.status = 200;
      res.set_content("q7 authority test host\n", "text/plain");
    } else {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
    }
    ctx_->log("authority: " + req.method + " " + req.path + " -> " + std::to_string(res.status));
  }

  void servePackage(httplib::Response& res) {
    if (update_->fault == "redirect_loop") {
      res.set_redirect(update_->packagePath, 302);
    } else if (update_->fault == "oversize") {
      // Zeros streamed as they are sent: nothing of this size is ever stored.
      res.status = 200;
      res.set_content_provider(static_cast<size_t>(update_->oversizeBytes), "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(65536, '\0');
                                 return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    } else if (auto data = q7::readFile(update_->packageFile)) {
      res.status = 200;
      res.set_content(*data, "application/vnd.debian.binary-package");
    } else {
      res.status = 404;
      res.set_content("no such file\n", "text/plain");
    }
  }

  ServerContext* ctx_ = nullptr;
  std::optional<UpdateSite> update_;
  std::map<std::string, std::string> files_;  // request path -> file
  int statusOverride_ = 0;
  std::chrono::seconds skew_{0};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

REGISTER_COMPONENT(AuthorityHttp);

}  // namespace
}  // namespace q7ts

// The service's client web API, which the panel relays news and support to:
// POST /news/list, /support/list (JSON bodies) and /support/send (a form).
// Started when the scenario has a "client_api" section:
//
//   "client_api": {
//     "listen": "10.77.0.2:8481",     host:port (required)
//     "secret": "ACCESS_KEY",         access key to accept (default: "control"."secret")
//     "news": [ {...}, ... ],         items of the "news" answer, sent as is
//     "support_messages": [ ... ],    the support chat before the client writes
//     "support_typing": "ai",         added to the support list when given
//     "news_padding": 0               bytes of blanks appended to the news answer
//   }
//
// A request without the right secret, device_id, device_model "q7d-linux" and
// client_version "q7d/0.5.63" is answered 403 {"error": "..."}. Sent messages
// join the chat with sender "client". One line per request goes to standard
// output, naming what arrived (never the key itself):
//   client-api: POST /support/send key=ok device=q7d-0123456789abcdef model=q7d-linux version=q7d/0.5.63 text="hi"
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/gotext.h"
#include "base/netaddr.h"
#include "component.h"

namespace q7ts {
namespace {

class ClientApi final : public Component {
 public:
  const char* name() const override { return "client_api"; }

  q7::Status start(ServerContext& ctx) override {
    if (!ctx.scenario.is_object() || !ctx.scenario.contains("client_api")) return {};
    ctx_ = &ctx;
    try {
      const auto& sec = ctx.scenario.at("client_api");
      secret_ = sec.value("secret", std::string());
      if (secret_.empty() && ctx.scenario.contains("control"))
        secret_ = ctx.scenario.at("control").value("secret", std::string());
      news_ = sec.value("news", nlohmann::json::array());
      chat_ = sec.value("support_messages", nlohmann::json::array());
      typing_ = sec.value("support_typing", std::string());
      padding_ = sec.value("news_padding", size_t{0});
      std::string listen = sec.at("listen").get<std::string>();
      auto hp = q7::splitHostPort(listen);
      if (!hp) return q7::fail("listen: " + hp.error().message());
      std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
      server_.Post("/news/list", [this](const httplib::Request& q, httplib::Response& r) { jsonEndpoint(q, r); });
      server_.Post("/support/list", [this](const httplib::Request& q, httplib::Response& r) { jsonEndpoint(q, r); });
      server_.Post("/support/send", [this](const httplib::Request& q, httplib::Response& r) { send(q, r); });
      if (!server_.bind_to_port(host, std::stoi(hp->port))) return q7::fail("cannot listen on " + listen);
    } catch (const std::exception& e) {
      return q7::fail(std::string("bad \"client_api\" section: ") + e.what());
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return {};
  }

  void stop() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Caller {
    std::string secret, device, model, version;
  };

  // Checks the caller and logs the request; false when it was refused.
  bool admit(const httplib::Request& req, httplib::Response& res, const Caller& c, const std::string& extra) {
    bool ok = c.secret == secret_ && c.device.starts_with("q7d-") && c.model == "q7d-linux" &&
              c.version == "q7d/0.5.63";
    ctx_->log("client-api: " + req.method + " " + req.path + " key=" + (c.secret == secret_ ? "ok" : "wrong") +
              " device=" + c.device + " model=" + c.model + " version=" + c.version + extra);
    if (!ok) {
      res.status = 403;
      res.set_content(R"({"error":"unknown client"})", "application/json");
    }
    return ok;
  }

  void jsonEndpoint(const httplib::Request& req, httplib::Response& res) {
    Caller c;
    try {
      auto j = nlohmann::json::parse(req.body);
      c = {j.value("secret", ""), j.value("device_id", ""), j.value("device_model", ""),
           j.value("client_version", "")};
    } catch (const std::exception&) {
      ctx_->log("client-api: " + req.method + " " + req.path + " bad JSON");
      res.status = 400;
      res.set_content(R"({"error":"bad request"})", "application/json");
      return;
    }
    std::string ctype = req.get_header_value("Content-Type");
    if (!admit(req, res, c, " ctype=" + ctype)) return;
    std::lock_guard lk(mu_);
    nlohmann::json answer;
    if (req.path == "/news/list") {
      answer = {{"news", news_}};
      res.set_content(answer.dump() + std::string(padding_, ' '), "application/json");
      return;
    }
    answer = {{"support_messages", chat_}};
    if (!typing_.empty()) answer["support_typing"] = typing_;
    res.set_content(answer.dump(), "application/json");
  }

  void send(const httplib::Request& req, httplib::Response& res) {
    Caller c{req.get_param_value("secret"), req.get_param_value("device_id"), req.get_param_value("device_model"),
             req.get_param_value("client_version")};
    std::string text = req.get_param_value("text");
    std::string kind = req.get_param_value("message_kind");
    if (!admit(req, res, c, " kind=" + kind + " text=" + q7::goQuote(text) + " body=" + q7::goQuote(maskSecret(req.body))))
      return;
    std::lock_guard lk(mu_);
    chat_.push_back({{"sender", "client"}, {"text", text}, {"kind", kind}});
    res.set_content(R"({"ok":true})", "application/json");
  }

  std::string maskSecret(std::string body) const {
    if (secret_.empty()) return body;
    for (size_t at; (at = body.find(secret_)) != std::string::npos;) body.replace(at, secret_.size(), "KEY");
    return body;
  }

  ServerContext* ctx_ = nullptr;
  std::string secret_;
  std::mutex mu_;
  nlohmann::json news_, chat_;
  std::string typing_;
  size_t padding_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

REGISTER_COMPONENT(ClientApi);

}  // namespace
}  // namespace q7ts

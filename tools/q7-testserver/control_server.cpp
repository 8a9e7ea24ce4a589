// The control channel of the reference service: sealed "profile" and "open"
// exchanges on TCP, answered from the scenario.
//
// Scenario section (every key optional except the secret):
//
//   "control": {
//     "listen": "0.0.0.0",           address to listen on
//     "port": 8603,                  port (tests on loopback may move it)
//     "secret": "ACCESS_KEY",        access key the server knows, or
//     "secrets": ["K1", "K2"],       several; a request sealed under none is dropped
//     "max_skew_seconds": 0,         refuse requests whose timestamp is further
//                                    from this host's clock (0 = no check)
//     "profile": { ... },            fields of the "profile" answer, sent as is
//                                    after {"protocol_version": 2, "status": "ok"}
//     "open": { ... },               fields of the "open" answer, sent as is; the
//                                    server also creates a data session (random
//                                    key and id, "cipher", "tunnel_ip",
//                                    "tunnel_mtu", "transport" from here) and
//                                    fills "session_id"/"session_key" unless given
//                                    here; "data_port" defaults to "data"."port"
//                                    "tunnel_pool": "10.8.0.0/24" hands out one
//                                    address per device instead of "tunnel_ip";
//                                    "honor_preference": true answers a specific
//                                    transport preference with that transport;
//                                    "data_conn_count" above 1 without
//                                    "data_features" lists "multi_conn_v1"
//     "fault": "none",               how to answer every action:
//        "none"           the answer above
//        "refuse"         {"status": "error", "message": <"message">}
//        "close"          close the connection without an answer
//        "truncate"       a frame header and half its body, then close
//        "bad_length"     a frame whose length field is 16
//        "stall"          never answer; hold the connection open
//        "short_plaintext"  a sealed plaintext of one byte
//        "json_truncated"   a JSON length field 50 bytes longer than the JSON
//        "wrong_key"      the answer sealed with the client-to-server label
//     "message": "text",             refusal text for "refuse" ("" allowed)
//     "faults": {                    per-action override of "fault"/"message":
//        "open": "refuse"  or  "open": {"fault": "refuse", "message": "..."}
//     },
//     "json_text": {"profile": "..."}  answer this action with this exact JSON text
//   }
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "component.h"
#include "connection_server.h"
#include "protocol/control_channel.h"
#include "protocol/profile.h"
#include "settings/settings.h"

namespace q7ts {
namespace {

using json = nlohmann::json;
using q7::fail;
using q7::Result;
using q7::Status;

struct ActionFault {
  std::string fault = "none";
  std::string message;
};

struct ControlScenario {
  std::string listen = "0.0.0.0";
  int port = q7::kControlPort;
  std::vector<std::string> secrets;
  int64_t maxSkew = 0;
  json answers = json::object();  // action -> object of fields
  ActionFault fault;
  std::map<std::string, ActionFault> faults;
  std::map<std::string, std::string> jsonText;
  int64_t dataPort = 0;  // "data"."port" of the scenario
};

ActionFault readFault(const json& v, const ActionFault& base) {
  ActionFault f = base;
  if (v.is_string()) {
    f.fault = v.get<std::string>();
  } else if (v.is_object()) {
    f.fault = v.value("fault", f.fault);
    f.message = v.value("message", f.message);
  }
  return f;
}

Result<ControlScenario> readScenario(const json& all) {
  ControlScenario s;
  const json& c = all.at("control");
  s.listen = c.value("listen", s.listen);
  s.port = c.value("port", s.port);
  if (c.contains("secret")) s.secrets.push_back(c.at("secret").get<std::string>());
  if (c.contains("secrets"))
    for (const auto& k : c.at("secrets")) s.secrets.push_back(k.get<std::string>());
  if (s.secrets.empty()) return fail("control: the scenario needs \"secret\" or \"secrets\"");
  s.maxSkew = c.value("max_skew_seconds", int64_t{0});
  for (const char* action : {"profile", "open"})
    s.answers[action] = c.contains(action) ? c.at(action) : json::object();
  s.fault.fault = c.value("fault", std::string("none"));
  s.fault.message = c.value("message", std::string());
  if (c.contains("faults"))
    for (const auto& [action, v] : c.at("faults").items()) s.faults[action] = readFault(v, s.fault);
  if (c.contains("json_text"))
    for (const auto& [action, v] : c.at("json_text").items()) s.jsonText[action] = v.get<std::string>();
  if (all.contains("data") && all.at("data").contains("port")) s.dataPort = all.at("data").at("port").get<int64_t>();
  return s;
}

Result<std::string> randomText(size_t n) {
  std::string s(n, '\0');
  if (auto st = q7::randomBytes(reinterpret_cast<uint8_t*>(s.data()), n); !st) return fail(st.error());
  return s;
}

class ControlServer final : public Component {
 public:
  const char* name() const override { return "control"; }

  Status start(ServerContext& ctx) override {
    if (!ctx.scenario.contains("control")) return {};
    ctx_ = &ctx;
    try {
      auto s = readScenario(ctx.scenario);
      if (!s) return fail(s.error());
      sc_ = std::move(*s);
    } catch (const std::exception& e) {
      return fail(std::string("control: bad scenario: ") + e.what());
    }
    auto l = listenOn(sc_.listen, sc_.port);
    if (!l) return fail(l.error());
    server_.start(std::move(*l), [this](q7::Socket& s) { serve(s); });
    return {};
  }

  void stop() override { server_.stop(); }


 private:
  static Result<std::unique_ptr<q7::Socket>> listenOn(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0)
      return fail("control: listen address " + host + ": " + gai_strerror(rc));
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      freeaddrinfo(res);
      return fail(q7::sysError("control: socket", errno));
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = ::bind(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 || ::listen(fd, 64) != 0) {
      int e = errno;
      ::close(fd);
      return fail(q7::sysError("control: listen on " + q7::joinHostPort(host, port), e));
    }
    return std::make_unique<q7::Socket>(fd);
  }


  void log(const std::string& line) { ctx_->log("control: " + line); }

  // Reads and opens the request frame; the secret that opened it is returned.
  std::optional<std::pair<std::string, std::string>> readRequest(q7::Socket& s) {
    s.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto parts = q7::readAeadResponseFrame(s);  // same frame layout in both directions
    if (!parts) {
      log("request frame: " + parts.error().message());
      return std::nullopt;
    }
    for (const auto& secret : sc_.secrets) {
      auto plain = q7::openAeadFrameParts(secret, q7::settings().controlLabelC2S, parts->salt, parts->body);
      if (plain) return std::make_pair(secret, std::move(*plain));
    }
    log("request frame sealed under an unknown key");
    return std::nullopt;
  }

  // Checks the request; an empty text means it is acceptable.
  std::string checkRequest(const json& req, const std::string& secret, int64_t ts) {
    if (!req.is_object()) return "request is not an object";
    if (req.value("protocol_version", json()) != json(2)) return "protocol_version must be 2";
    auto action = req.value("action", json());
    if (action != json("profile") && action != json("open")) return "unknown action";
    if (!req.contains("username") || !req.at("username").is_string()) return "username missing";
    if (req.value("secret_key", json()) != json(secret)) return "secret_key does not match";
    if (req.contains("secret")) return "secret must be left out";
    if (sc_.maxSkew > 0) {
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      if (ts > now + sc_.maxSkew || ts < now - sc_.maxSkew) return "timestamp out of range";
    }
    if (action == json("open")) {
      json want = json::array({"ipv4_reply_batch_v1", "udp_superframe_v1", "multi_conn_v1"});
      if (req.value("data_features", json()) != want) return "data_features missing";
      if (!req.contains("transport_preference")) return "transport_preference missing";
    } else if (req.contains("transport_preference") || req.contains("data_features")) {
      return "profile request carries session keys";
    }
    return "";
  }

  // The data session behind an "open" answer; fills the answer's id and key.
  void createSession(json& answer, const json& fields, const json& request) {
    auto s = std::make_shared<ServerSession>();
    // A real server answers a specific transport preference with that transport.
    std::string pref = q7::normalizeTransportPreference(request.value("transport_preference", std::string()));
    if (fields.value("honor_preference", false) && pref != "auto") answer["transport"] = pref;
    // Tunnel addresses from a pool: one per device, kept across reopenings.
    if (fields.contains("tunnel_pool") && !fields.contains("tunnel_ip")) {
      auto ip = allocateTunnelIP(fields["tunnel_pool"].get<std::string>(), request.value("device_id", std::string()));
      if (ip.empty()) {
        answer = {{"status", "error"}, {"message", "tunnel address pool exhausted"}};
        return;
      }
      answer["tunnel_ip"] = ip;
    }
    auto key = randomText(32);
    if (!key) return;
    s->key = *key;
    do {
      auto id = randomText(4);
      if (!id) return;
      s->id = q7::loadBE32(id->data());
    } while (s->id == 0 || ctx_->sessions.find(s->id));
    s->cipher = q7::normalizeCipher(answer.value("cipher", std::string()), "chacha20-poly1305");
    if (auto ip = q7::parseIP(answer.value("tunnel_ip", std::string())))
      if (auto v4 = ip->v4()) s->tunnelIP = *v4;
    s->mtu = answer.value("tunnel_mtu", int64_t{0});
    q7::ControlResponse t;
    t.Transport = answer.value("transport", std::string());
    s->transport = q7::profileTransport(t);
    bool aes = s->cipher == "aes-128-gcm";
    auto aead = q7::Aead::create(aes ? q7::Aead::Algo::Aes128Gcm : q7::Aead::Algo::ChaCha20Poly1305,
                                 aes ? std::string_view(s->key).substr(0, 16) : std::string_view(s->key));
    if (!aead) return;
    s->aead = std::move(*aead);
    if (!fields.contains("session_id")) answer["session_id"] = fmt::format("{:08x}", s->id);
    if (!fields.contains("session_key")) answer["session_key"] = q7::base64Encode(s->key);
    // Several TCP lanes are granted only together with the feature.
    if (answer.value("data_conn_count", int64_t{0}) > 1 && !fields.contains("data_features"))
      answer["data_features"] = json::array({"multi_conn_v1"});
    if (!fields.contains("data_port") && !fields.contains("udp_port") && sc_.dataPort > 0)
      answer["data_port"] = sc_.dataPort;
    ctx_->sessions.add(s);
    log(fmt::format("session {:08x} created ({}, {})", s->id, s->transport, s->cipher));
  }

  // The device's address from the pool (network + 2 upwards; + 1 is the
  // server's own), or "" when the pool is used up.
  std::string allocateTunnelIP(const std::string& pool, const std::string& device) {
    std::lock_guard lk(poolMu_);
    if (auto it = poolByDevice_.find(device); it != poolByDevice_.end()) return it->second;
    auto prefix = q7::parsePrefix(pool);
    if (!prefix || !prefix->addr.v4() || prefix->bits > 30) return "";
    auto net = *prefix->addr.v4();
    uint32_t base = q7::loadBE32(net.data());
    uint32_t size = uint32_t(1) << (32 - prefix->bits);
    base &= ~(size - 1);
    uint32_t host = 2 + uint32_t(poolByDevice_.size());
    if (host >= size - 1) return "";
    uint32_t a = base + host;
    std::string ip = fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    poolByDevice_[device] = ip;
    return ip;
  }

  void sendFrame(q7::Socket& s, const std::string& secret, std::string_view label, const std::string& plain,
                 const std::string& fault) {
    auto frame = q7::sealAeadFrame(secret, label, plain);
    if (!frame) {
      log("seal: " + frame.error().message());
      return;
    }
    if (fault == "truncate") frame->resize(q7::kAeadHeaderSize + (frame->size() - q7::kAeadHeaderSize) / 2);
    s.setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    (void)s.writeAll(reinterpret_cast<const uint8_t*>(frame->data()), frame->size());
  }

  void serve(q7::Socket& s) {
    auto req = readRequest(s);
    if (!req) return;
    const auto& [secret, plain] = *req;
    if (plain.size() < 26 || plain.size() < 26u + q7::loadBE16(plain.data() + 24)) {
      log("request plaintext too short");
      return;
    }
    int64_t ts = static_cast<int64_t>(q7::loadBE64(plain.data()));
    json request = json::parse(plain.substr(26, q7::loadBE16(plain.data() + 24)), nullptr, false);
    std::string action = request.is_object() ? request.value("action", std::string()) : std::string();

    ActionFault f = sc_.faults.count(action) ? sc_.faults.at(action) : sc_.fault;
    json answer;
    if (std::string bad = checkRequest(request, secret, ts); !bad.empty()) {
      answer = {{"status", "error"}, {"message", "bad request: " + bad}};
      f.fault = "none";
    } else if (f.fault == "refuse") {
      answer = {{"status", "error"}, {"message", f.message}};
    } else {
      answer = {{"protocol_version", 2}, {"status", "ok"}};
      const json& fields = std::as_const(sc_.answers).at(action);
      for (const auto& [k, v] : fields.items())
        if (k != "tunnel_pool" && k != "honor_preference") answer[k] = v;
      if (action == "open") createSession(answer, fields, request);
    }
    log(action + ": " + f.fault);

    if (f.fault == "close") return;
    if (f.fault == "stall") {
      s.setReadDeadline({});
      uint8_t buf[256];
      while (s.read(buf, sizeof buf)) {
      }
      return;
    }
    if (f.fault == "bad_length") {
      std::string frame(32, '\x5a');
      frame += std::string("\x00\x10", 2) + std::string(16, '\x01');
      (void)s.writeAll(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
      return;
    }

    std::string text = sc_.jsonText.count(action) ? sc_.jsonText.at(action) : answer.dump();
    size_t lenField = text.size() + (f.fault == "json_truncated" ? 50 : 0);
    std::string out;
    q7::appendBE16(out, static_cast<uint16_t>(lenField));
    out += text;
    if (f.fault != "json_truncated") {
      auto pad = q7::aeadRandomPad();
      if (pad) out += *pad;
    }
    if (f.fault == "short_plaintext") out = std::string(1, '\x00');
    std::string_view label = f.fault == "wrong_key" ? q7::settings().controlLabelC2S : q7::settings().controlLabelS2C;
    sendFrame(s, secret, label, out, f.fault);
  }

  ServerContext* ctx_ = nullptr;
  std::mutex poolMu_;
  std::map<std::string, std::string> poolByDevice_;  // device id -> tunnel address
  ControlScenario sc_;
  ConnectionServer server_;
};

REGISTER_COMPONENT(ControlServer);

}  // namespace
}  // namespace q7ts

// The WebSocket endpoint of the reference service: plain HTTP upgrades on a
// local port (nginx in front terminates TLS). "/api/v3/sync/channel" relays
// the byte stream to the control component's TCP port; "/api/v3/sync/stream"
// turns each length-prefixed sealed packet into a datagram to the UDP data
// node and each datagram back into one length-prefixed binary message.
//
// Scenario section "ws": {"listen", "port", "upstream" (the address the
// control and data components listen on), "control_port", "data_port",
// "fault": "none" | "bad_accept"}.
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <thread>

#include "base/bytes.h"
#include "base/casefold.h"
#include "base/gotext.h"
#include "base/socket.h"
#include "component.h"
#include "connection_server.h"
#include "protocol/ws_client.h"

namespace q7ts {
namespace {

using q7::Result;
using q7::Status;
using q7::fail;

struct WsScenario {
  std::string listen = "127.0.0.1";
  std::string upstream = "127.0.0.1";
  int port = 0, controlPort = 8603, dataPort = 0;
  std::string fault = "none";
};

// Server side of the frame codec: client frames arrive masked, ours go out
// unmasked. Control frames are handled here; data payloads are returned.
class ServerConn {
 public:
  explicit ServerConn(q7::Socket& s) : s_(s) {}

  // The next data payload (possibly empty); nullopt at close or error.
  std::optional<std::string> next() {
    for (;;) {
      uint8_t h[2];
      if (!s_.readFull(h, 2)) return std::nullopt;
      uint64_t len = h[1] & 0x7F;
      uint8_t ext[8];
      if (len == 126) {
        if (!s_.readFull(ext, 2)) return std::nullopt;
        len = q7::loadBE16(ext);
      } else if (len == 127) {
        if (!s_.readFull(ext, 8)) return std::nullopt;
        len = q7::loadBE64(ext);
      }
      if (len > q7::kWSMaxFrame) return std::nullopt;
      uint8_t key[4] = {};
      if ((h[1] & 0x80) && !s_.readFull(key, 4)) return std::nullopt;
      std::string p(len, '\0');
      if (len && !s_.readFull(reinterpret_cast<uint8_t*>(p.data()), len)) return std::nullopt;
      for (size_t i = 0; i < len; ++i) p[i] = char(p[i] ^ key[i & 3]);
      switch (h[0] & 0x0F) {
        case 0: case 1: case 2: return p;
        case 8: return std::nullopt;
        case 9: send(10, p); continue;
        default: continue;
      }
    }
  }

  // One unmasked frame appended to out.
  static void appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
    out += char(0x80 | opcode);
    size_t n = payload.size();
    if (n <= 125) {
      out += char(n);
    } else if (n <= 65535) {
      out += char(126);
      q7::appendBE16(out, uint16_t(n));
    } else {
      out += char(127);
      for (int i = 7; i >= 0; --i) out += char(uint64_t(n) >> (8 * i));
    }
    out += payload;
  }

  bool send(uint8_t opcode, std::string_view payload) {
    std::string f;
    appendFrame(f, opcode, payload);
    return sendFrames(f);
  }

  // Frames built with appendFrame, in one write.
  bool sendFrames(std::string_view frames) {
    std::lock_guard lk(mu_);
    return bool(s_.writeAll(reinterpret_cast<const uint8_t*>(frames.data()), frames.size()));
  }

 private:
  q7::Socket& s_;
  std::mutex mu_;
};

class WsServer final : public Component {
 public:
  const char* name() const override { return "ws"; }

  Status start(ServerContext& ctx) override {
    if (!ctx.scenario.contains("ws")) return {};
    ctx_ = &ctx;
    const auto& w = ctx.scenario["ws"];
    sc_.listen = w.value("listen", sc_.listen);
    sc_.port = w.value("port", 0);
    sc_.upstream = w.value("upstream", sc_.upstream);
    sc_.controlPort = w.value("control_port", sc_.controlPort);
    sc_.dataPort = w.value("data_port", 0);
    sc_.fault = w.value("fault", sc_.fault);
    if (sc_.port <= 0 || sc_.port > 65535) return fail("ws: the scenario needs a \"port\" of 1 to 65535");
    if (sc_.fault != "none" && sc_.fault != "bad_accept")
      return fail("ws: unknown fault \"" + sc_.fault + "\"");
    auto l = listenOn();
    if (!l) return fail(l.error());
    server_.start(std::move(*l), [this](q7::Socket& s) { serve(s); });
    return {};
  }

  void stop() override { server_.stop(); }


 private:
  Result<std::unique_ptr<q7::Socket>> listenOn() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(sc_.port);
    if (int rc = getaddrinfo(sc_.listen.c_str(), portText.c_str(), &hints, &res); rc != 0)
      return fail("ws: listen address " + sc_.listen + ": " + gai_strerror(rc));
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = fd < 0 ? -1 : ::bind(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 || ::listen(fd, 64) != 0) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      return fail(q7::sysError("ws: listen on " + q7::joinHostPort(sc_.listen, sc_.port), e));
    }
    return std::make_unique<q7::Socket>(fd);
  }


  void log(const std::string& line) { ctx_->log("ws: " + line); }

  void serve(q7::Socket& s) {
    s.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    std::string head;
    uint8_t c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && s.readFull(&c, 1)) head += char(c);
    std::string_view line(head.data(), std::min(head.find("\r\n"), head.size()));
    std::string path;
    if (line.starts_with("GET ")) path = std::string(line.substr(4, line.find(' ', 4) - 4));
    std::string key;
    for (size_t p = head.find("\r\n"); p != std::string::npos && p + 2 < head.size();) {
      size_t e = head.find("\r\n", p + 2);
      std::string_view f(head.data() + p + 2, e - p - 2);
      size_t colon = f.find(':');
      if (colon != std::string_view::npos && q7::equalFold(q7::trimSpace(f.substr(0, colon)), "Sec-WebSocket-Key"))
        key = std::string(q7::trimSpace(f.substr(colon + 1)));
      p = e;
    }
    log(fmt::format("upgrade {} ({})", path, sc_.fault));
    if (key.empty() || (path != q7::kWSDataPath && path != q7::kWSControlPath)) {
      std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)s.writeAll(reinterpret_cast<const uint8_t*>(r.data()), r.size());
      return;
    }
    std::string accept = q7::wsAcceptFor(sc_.fault == "bad_accept" ? key + "x" : key);
    std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    if (!s.writeAll(reinterpret_cast<const uint8_t*>(r.data()), r.size())) return;
    s.setDeadline({});
    if (path == q7::kWSControlPath)
      relayControl(s);
    else
      relayData(s);
  }

  // Client payloads to the control port, its answer back as binary messages.
  void relayControl(q7::Socket& s) {
    auto up = q7::dialTCP(sc_.upstream, sc_.controlPort, std::chrono::seconds(5));
    if (!up) {
      log("control relay: " + up.error().message());
      return;
    }
    q7::Socket& u = **up;
    ServerConn ws(s);
    std::jthread back([&] {
      uint8_t buf[16384];
      while (auto n = u.read(buf, sizeof buf))
        if (!ws.send(2, std::string_view(reinterpret_cast<const char*>(buf), *n))) break;
      s.close();
    });
    while (auto p = ws.next())
      if (!u.writeAll(reinterpret_cast<const uint8_t*>(p->data()), p->size())) break;
    u.close();
  }

  // Stream-framed sealed packets to and from the UDP data node.
  void relayData(q7::Socket& s) {
    auto up = q7::dialUDP(sc_.upstream, sc_.dataPort);
    if (!up) {
      log("data relay: " + up.error().message());
      return;
    }
    q7::Socket& u = **up;
    ServerConn ws(s);
    std::jthread back([&] {
      // One message per datagram, but every datagram already waiting goes
      // out in the same write (the relay costs the bench less CPU).
      std::vector<uint8_t> buf(70000);
      std::string msg, frames;
      auto add = [&](size_t n) {
        msg.clear();
        q7::appendBE32(msg, uint32_t(n));
        msg.append(reinterpret_cast<const char*>(buf.data()), n);
        ServerConn::appendFrame(frames, 2, msg);
      };
      while (auto n = u.read(buf.data(), buf.size())) {
        frames.clear();
        add(*n);
        while (frames.size() < 65536) {
          ssize_t k = ::recv(u.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (k <= 0) break;
          add(size_t(k));
        }
        if (!ws.sendFrames(frames)) break;
      }
      s.close();
    });
    std::string stream;
    while (auto p = ws.next()) {
      stream += *p;
      size_t off = 0;
      while (stream.size() - off >= 4) {
        uint32_t n = q7::loadBE32(stream.data() + off);
        if (n == 0 || n > q7::kMaxStreamFrame) {
          log("data relay: bad frame length");
          u.close();
          return;
        }
        if (stream.size() - off - 4 < n) break;
        (void)u.write(reinterpret_cast<const uint8_t*>(stream.data() + off + 4), n);
        off += 4 + n;
      }
      stream.erase(0, off);
    }
    u.close();
  }

  ServerContext* ctx_ = nullptr;
  WsScenario sc_;
  ConnectionServer server_;
};

REGISTER_COMPONENT(WsServer);

}  // namespace
}  // namespace q7ts

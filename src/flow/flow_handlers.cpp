// Per-flow work of the gateway: the routing decision, the dial out through
// the Outbound, the hand-over of TCP flows to the relay hub, and the UDP and
// DNS relays.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <fmt/format.h>
#include <thread>

#include "flow/fakeip.h"
#include "flow/gateway_core.h"
#include "flow/sni.h"
#include "flow/stack_conn.h"

namespace q7::flow {
namespace {

constexpr size_t kUDPBuffer = 65535;
constexpr size_t kDNSBuffer = 4096;
constexpr auto kSniffWait = std::chrono::seconds(2);
constexpr auto kUDPIdle = std::chrono::seconds(60);
constexpr auto kDNSIdle = std::chrono::seconds(15);
constexpr auto kDNSForwardLimit = std::chrono::seconds(5);

std::optional<IPAddr> addrOf(const IPv4& a) {
  IPAddr r;
  std::copy(a.begin(), a.end(), r.bytes.begin());
  return r;
}

// For log lines: a pool address would say nothing about the real target, so a fake flow is shown
// by its domain.
std::string targetName(const Verdict& v) {
  if (v.fake && !v.domain.empty()) return v.domain;
  return v.dst ? v.dst->str() : "invalid IP";
}

// Anything but a stream socket is left alone. The setsockopt results are ignored, so a refused
// option does not end the flow.
void enableUpstreamKeepalive(Conn& c) {
  auto* s = dynamic_cast<socketConn*>(&c);
  if (!s || !s->stream()) return;
  int fd = s->socket().fd(), one = 1, period = 120;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// The calling thread carries a to b and the jthread b to a. Its join on return means the function
// ends only after both directions have, so the references they use stay valid.
void relayUDP(const std::shared_ptr<Conn>& a, const std::shared_ptr<Conn>& b) {
  auto dir = [](Conn& dst, Conn& src) {
    std::vector<uint8_t> buf(kUDPBuffer);
    for (;;) {
      // Renewed before each read, so the 60 seconds count silence in this direction alone, not the
      // flow's whole life.
      src.SetReadDeadline(std::chrono::steady_clock::now() + kUDPIdle);
      auto r = src.Read(buf.data(), buf.size());
      if (!r) return;
      if (*r > 0 && !dst.Write(buf.data(), *r)) return;
    }
  };
  std::jthread t([&] { dir(*a, *b); });
  dir(*b, *a);
}

// Each query gets its own upstream connection, one write and one read. No configured server, a
// failed dial, a timeout or an empty reply all give nullopt.
std::optional<std::vector<uint8_t>> forwardDNS(const std::shared_ptr<gatewayCore>& gw, std::span<const uint8_t> q) {
  if (!gw->cfg.upstreamDNS) return std::nullopt;
  Verdict v;
  v.dst = addrOf(gw->cfg.upstreamDNS->addr);
  auto up = gw->cfg.outbound->DialUDP(gw->dialContext(), v, gw->cfg.upstreamDNS->port);
  if (!up) return std::nullopt;
  std::unique_ptr<Conn> c = std::move(*up);
  c->SetReadDeadline(std::chrono::steady_clock::now() + kDNSForwardLimit);
  std::optional<std::vector<uint8_t>> out;
  if (c->Write(q.data(), q.size())) {
    std::vector<uint8_t> buf(kDNSBuffer);
    if (auto r = c->Read(buf.data(), buf.size()); r && *r > 0) {
      buf.resize(*r);
      out = std::move(buf);
    }
  }
  c->Close();
  return out;
}

}  // namespace

Verdict routeTCPFlow(const Engine& engine, Conn& client, IPv4 dst, uint16_t port, std::vector<uint8_t>& prefix) {
  auto dstAddr = addrOf(dst);
  bool fake = engine.fakeIP() && engine.fakeIP()->Contains(dstAddr);
  if (fake || port != 443) return engine.RouteConn(dstAddr, "");
  // One read of the ClientHello: its server name decides the route.
  std::vector<uint8_t> buf(4096);
  client.SetReadDeadline(std::chrono::steady_clock::now() + kSniffWait);
  auto r = client.Read(buf.data(), buf.size());
  client.SetReadDeadline(SteadyTime{});
  std::string name;
  if (r && *r > 0) {
    buf.resize(*r);
    name = SNIFromClientHello(buf);
    prefix = std::move(buf);
  }
  return engine.RouteConn(dstAddr, name);
}

bool handleTCP(std::shared_ptr<gatewayCore> gw, uint64_t task, std::shared_ptr<tcpStackConn> client, IPv4 dst,
               uint16_t port, std::function<void()> onEnd) {
  client->enableKeepalive();
  std::vector<uint8_t> prefix;
  Verdict v = routeTCPFlow(*gw->cfg.engine, *client, dst, port, prefix);
  auto up = gw->cfg.outbound->DialTCP(gw->dialContext(), v, port);
  if (!up) {
    gw->logf(fmt::format("tun: dial tcp {}:{} ({}) failed: {}", targetName(v), port, String(v.route),
                         up.error().message()));
    return false;
  }
  std::shared_ptr<Conn> upstream = std::move(*up);
  gw->holdConn(task, upstream);
  enableUpstreamKeepalive(*upstream);
  if (!prefix.empty() && !upstream->Write(prefix.data(), prefix.size())) {
    upstream->Close();
    return false;
  }
  // The relay runs on the gateway's hub thread, which relays socket streams
  // (what every Outbound dials for TCP); this task ends here.
  if (auto sock = std::dynamic_pointer_cast<socketConn>(upstream); sock && sock->stream()) {
    gw->releaseConns(task);
    if (gw->hub.adopt(client, sock, std::move(onEnd))) return true;
  }
  upstream->Close();
  return false;
}

void handleUDP(std::shared_ptr<gatewayCore> gw, uint64_t task, std::shared_ptr<Conn> client, IPv4 dst,
               uint16_t port) {
  // Port 53 is treated as DNS whatever the destination address, and no connection to that address
  // is dialed.
  if (port == 53) {
    handleDNS(gw, client);
    return;
  }
  Verdict v = gw->cfg.engine->RouteConn(addrOf(dst), "");
  auto up = gw->cfg.outbound->DialUDP(gw->dialContext(), v, port);
  if (!up) {
    gw->logf(fmt::format("tun: dial udp {}:{} ({}) failed: {}", targetName(v), port, String(v.route),
                         up.error().message()));
    return;
  }
  std::shared_ptr<Conn> upstream = std::move(*up);
  gw->holdConn(task, upstream);
  relayUDP(client, upstream);
  upstream->Close();
}

// Serves queries one after another on the same flow until a read fails, which includes 15 seconds
// without a datagram. A slow forward therefore delays the next query.
void handleDNS(std::shared_ptr<gatewayCore> gw, std::shared_ptr<Conn> client) {
  std::vector<uint8_t> buf(kDNSBuffer);
  for (;;) {
    client->SetReadDeadline(std::chrono::steady_clock::now() + kDNSIdle);
    auto r = client->Read(buf.data(), buf.size());
    if (!r) return;
    std::vector<uint8_t> q(buf.begin(), buf.begin() + static_cast<long>(*r));
    std::vector<uint8_t> answer;
    if (gw->cfg.dns) answer = gw->cfg.dns->Rewrite(q);
    // An empty result from the rewriter sends the query on to the upstream server. If that gives
    // nothing either, the client gets no reply and the loop goes on.
    if (answer.empty()) {
      if (auto f = forwardDNS(gw, q)) answer = std::move(*f);
    }
    if (!answer.empty()) (void)client->Write(answer.data(), answer.size());
  }
}

}  // namespace q7::flow

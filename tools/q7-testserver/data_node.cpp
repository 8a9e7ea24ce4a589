// The data node of the reference service: the UDP data port of the sessions
// the control component creates on "open". Started when the scenario has a
// "data" section:
//
//   "data": {
//     "listen": "0.0.0.0",          address of the UDP socket ("::" for IPv6)
//     "port": 8700,                 the data port (required; the control
//                                   component puts it into "open" answers)
//     "fault": "none",              "silent": no answers at all, pings included
//                                   "wrong_pong": pings answered with a 0x82 frame
//     "drop_percent": 0,            share of datagrams dropped, each direction
//     "superframe_over": 0,         sealed replies longer than this many bytes
//                                   leave as superframe fragments (0 = never)
//     "superframe_fragment": 1200   fragment size (raised when a packet would
//                                   need more than 128 fragments)
//   }
//
// Datagrams are looked up by the session id in their first 4 bytes and opened
// with that session's key; pings are answered with pongs, IPv4 frames (0x02
// and 0x03) go to the packet handler (data_node.h), and packets back to the
// client leave as 0x82 or 0x83 frames sealed under the header session id,
// the server's own sequence number and "S2C\0".
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/socket.h"
#include "component.h"
#include "data_node.h"
#include "protocol/data_session.h"

namespace q7ts {
namespace {

using json = nlohmann::json;
using q7::fail;
using q7::Result;
using q7::Status;

constexpr size_t kSealOverhead = 12 + 16;
constexpr size_t kMaxDatagram = 65507;
constexpr size_t kMaxSuperframe = 262144;
constexpr size_t kMaxBatchItems = 64;
constexpr int kSocketBuffer = 4 << 20;

std::mutex handlerMu;
std::shared_ptr<PacketHandler> installedHandler;  // null: the built-in one

std::shared_ptr<PacketHandler> currentHandler() {
  std::lock_guard lk(handlerMu);
  return installedHandler ? installedHandler : icmpEchoHandler();
}

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return q7::joinHostPort(host, port);
}

struct DataScenario {
  std::string listen = "0.0.0.0";
  int port = 0;
  std::string fault = "none";
  int dropPercent = 0;
  size_t superframeOver = 0;
  size_t superframeFragment = 1200;
};

Result<DataScenario> readScenario(const json& d) {
  DataScenario s;
  s.listen = d.value("listen", s.listen);
  s.port = d.value("port", 0);
  if (s.port <= 0 || s.port > 65535) return fail("data: the scenario needs a \"port\" of 1 to 65535");
  s.fault = d.value("fault", s.fault);
  if (s.fault != "none" && s.fault != "silent" && s.fault != "wrong_pong")
    return fail("data: unknown fault \"" + s.fault + "\"");
  s.dropPercent = d.value("drop_percent", 0);
  if (s.dropPercent < 0 || s.dropPercent > 100) return fail("data: drop_percent must be 0 to 100");
  s.superframeOver = d.value("superframe_over", size_t{0});
  s.superframeFragment = d.value("superframe_fragment", s.superframeFragment);
  if (s.superframeFragment < 1) return fail("data: superframe_fragment must be positive");
  return s;
}

class DataNode final : public Component, public PacketSink {
 public:
  const char* name() const override { return "data"; }

  Status start(ServerContext& ctx) override {
    if (!ctx.scenario.contains("data")) return {};
    ctx_ = &ctx;
    try {
      auto s = readScenario(ctx.scenario.at("data"));
      if (!s) return fail(s.error());
      sc_ = *s;
    } catch (const std::exception& e) {
      return fail(std::string("data: bad scenario: ") + e.what());
    }
    auto sock = bindUDP(sc_.listen, sc_.port);
    if (!sock) return fail(sock.error());
    sock_ = std::move(*sock);
    reader_ = std::jthread([this] { readLoop(); });
    return {};
  }

  void stop() override {
    if (sock_) sock_->close();
    if (reader_.joinable()) reader_.join();
  }

  void sendPackets(uint32_t id, PacketList packets) override {
    auto session = ctx_->sessions.find(id);
    if (!session) return;
    // Batches must fit one datagram unless they may travel as superframes.
    size_t limit = (sc_.superframeOver > 0 ? kMaxSuperframe : kMaxDatagram) - kSealOverhead;
    size_t i = 0;
    while (i < packets.size()) {
      if (packets[i].size() + 1 > limit) {  // cannot travel at all
        ++i;
        continue;
      }
      size_t n = 0, bytes = 3;
      while (i + n < packets.size() && n < kMaxBatchItems && packets[i + n].size() <= 0xFFFF &&
             bytes + 2 + packets[i + n].size() <= limit) {
        bytes += 2 + packets[i + n].size();
        ++n;
      }
      if (n <= 1) {
        std::vector<uint8_t> plain;
        plain.reserve(1 + packets[i].size());
        plain.push_back(q7::frameIPv4Reply);
        plain.insert(plain.end(), packets[i].begin(), packets[i].end());
        sendFrame(*session, plain);
        ++i;
        continue;
      }
      std::vector<uint8_t> plain;
      plain.reserve(bytes);
      plain.push_back(q7::frameIPv4ReplyBatch);
      q7::appendBE16(plain, static_cast<uint16_t>(n));
      for (size_t k = 0; k < n; ++k) {
        auto p = packets[i + k];
        q7::appendBE16(plain, static_cast<uint16_t>(p.size()));
        plain.insert(plain.end(), p.begin(), p.end());
      }
      sendFrame(*session, plain);
      i += n;
    }
  }

 private:
  struct Peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
    uint32_t seq = 0;
    uint32_t superframeID = 0;
  };

  static Result<std::unique_ptr<q7::Socket>> bindUDP(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0)
      return fail("data: listen address " + host + ": " + gai_strerror(rc));
    int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : ::bind(fd, res->ai_addr, res->ai_addrlen);
    int e = errno;
    freeaddrinfo(res);
    if (rc != 0) {
      if (fd >= 0) ::close(fd);
      return fail(q7::sysError("data: listen on " + q7::joinHostPort(host, port), e));
    }
    int size = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    int off = IP_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
    return std::make_unique<q7::Socket>(fd);
  }

  bool dropNow() {
    if (sc_.dropPercent <= 0) return false;
    std::lock_guard lk(rngMu_);
    return int(rng_() % 100) < sc_.dropPercent;
  }

  void readLoop() {
    std::vector<uint8_t> buf(65536), plain(65536);
    for (;;) {
      if (!sock_->wait(POLLIN)) return;  // closed by stop()
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (sock_->closed()) return;
      if (n < 0) continue;
      handleDatagram(std::span<const uint8_t>(buf.data(), size_t(n)), from, len, plain);
    }
  }

  void handleDatagram(std::span<const uint8_t> dg, const sockaddr_storage& from, socklen_t len,
                      std::vector<uint8_t>& plain) {
    if (dropNow() || dg.size() < kSealOverhead + 1) return;
    uint32_t id = q7::loadBE32(dg.data());
    auto session = ctx_->sessions.find(id);
    if (!session || !session->aead) return;
    size_t n = dg.size() - kSealOverhead;
    if (!session->aead->open(dg.data(), dg.data() + 12, dg.size() - 12, plain.data())) {
      ctx_->log(fmt::format("data: session {:08x}: datagram does not open", id));
      return;
    }
    learnPeer(id, from, len);
    if (sc_.fault == "silent") return;

    std::span<const uint8_t> payload(plain.data() + 1, n - 1);
    switch (plain[0]) {
      case q7::framePing: {
        std::vector<uint8_t> pong;
        pong.push_back(sc_.fault == "wrong_pong" ? uint8_t(q7::frameIPv4Reply) : uint8_t(q7::framePong));
        pong.insert(pong.end(), payload.begin(), payload.end());
        sendFrame(*session, pong);
        break;
      }
      case q7::frameIPv4: {
        std::span<const uint8_t> one[1] = {payload};
        currentHandler()->onPackets(*session, one, *this);
        break;
      }
      case q7::frameIPv4Batch: {
        std::vector<std::span<const uint8_t>> packets;
        auto st = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) {
          packets.push_back(p);
          return Status{};
        });
        if (!st) {
          ctx_->log(fmt::format("data: session {:08x}: {}", id, st.error().message()));
          return;
        }
        currentHandler()->onPackets(*session, packets, *this);
        break;
      }
      default:
        break;
    }
  }

  void learnPeer(uint32_t id, const sockaddr_storage& from, socklen_t len) {
    std::lock_guard lk(peersMu_);
    Peer& p = peers_[id];
    bool moved = p.len != len || std::memcmp(&p.addr, &from, len) != 0;
    p.addr = from;
    p.len = len;
    if (moved) ctx_->log(fmt::format("data: session {:08x} from {}", id, addrText(from)));
  }

  // Seals one frame for the session and sends it, as superframe fragments
  // when it is large and the scenario asks for them.
  void sendFrame(const ServerSession& s, std::span<const uint8_t> plain) {
    Peer peer;
    {
      std::lock_guard lk(peersMu_);
      auto it = peers_.find(s.id);
      if (it == peers_.end()) return;  // no address yet
      it->second.seq = it->second.seq == 0xFFFFFFFFu ? 1 : it->second.seq + 1;
      peer = it->second;
      if (sc_.superframeOver > 0 && plain.size() + kSealOverhead > sc_.superframeOver) ++it->second.superframeID;
    }
    std::vector<uint8_t> sealed(kSealOverhead + plain.size());
    q7::storeBE32(sealed.data(), s.id);
    q7::storeBE32(sealed.data() + 4, peer.seq);
    std::memcpy(sealed.data() + 8, "S2C\0", 4);
    if (!s.aead->seal(sealed.data(), plain.data(), plain.size(), sealed.data() + 12)) return;

    if (sc_.superframeOver == 0 || sealed.size() <= sc_.superframeOver) {
      sendDatagram(peer, sealed);
      return;
    }
    if (sealed.size() > kMaxSuperframe) return;
    size_t frag = std::max(sc_.superframeFragment, (sealed.size() + 127) / 128);
    size_t count = (sealed.size() + frag - 1) / frag;
    std::vector<uint8_t> dg;
    for (size_t i = 0; i < count; ++i) {
      size_t off = i * frag, len = std::min(frag, sealed.size() - off);
      dg.assign(20, 0);
      q7::storeBE32(dg.data(), s.id);
      std::memcpy(dg.data() + 4, "q7SF", 4);
      q7::storeBE32(dg.data() + 8, peer.superframeID + 1);
      q7::storeBE16(dg.data() + 12, static_cast<uint16_t>(i));
      q7::storeBE16(dg.data() + 14, static_cast<uint16_t>(count));
      q7::storeBE32(dg.data() + 16, uint32_t(sealed.size()));
      dg.insert(dg.end(), sealed.begin() + off, sealed.begin() + off + len);
      sendDatagram(peer, dg);
    }
  }

  void sendDatagram(const Peer& peer, std::span<const uint8_t> dg) {
    if (dropNow()) return;
    std::lock_guard lk(sendMu_);
    (void)::sendto(sock_->fd(), dg.data(), dg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer.addr),
                   peer.len);
  }

  ServerContext* ctx_ = nullptr;
  DataScenario sc_;
  std::unique_ptr<q7::Socket> sock_;
  std::jthread reader_;
  std::mutex peersMu_;
  std::map<uint32_t, Peer> peers_;
  std::mutex sendMu_;
  std::mutex rngMu_;
  std::mt19937 rng_{std::random_device{}()};
};

REGISTER_COMPONENT(DataNode);

}  // namespace

void setPacketHandler(std::shared_ptr<PacketHandler> handler) {
  std::lock_guard lk(handlerMu);
  installedHandler = std::move(handler);
}

}  // namespace q7ts

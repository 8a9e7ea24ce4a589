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
//     "replies": "mtu",             how packets back to the client are framed:
//                                   "mtu": every datagram fits the path (below)
//                                   "jumbo": batches of up to 64 KiB as one
//                                   datagram (IP-fragmented by the kernel), or
//                                   with superframe_over up to 256 KiB cut
//                                   into superframe fragments
//     "superframe_over": 0,         jumbo only: sealed replies longer than this
//                                   many bytes leave as superframe fragments
//                                   (0 = never)
//     "superframe_fragment": 1200   jumbo only: fragment size (raised when a
//                                   packet would need more than 128 fragments)
//   }
//
// With "mtu" replies a datagram is never larger than the sealed single-packet
// frame of a tunnel-MTU packet (tunnel MTU + 1 type byte + 28 bytes of seal;
// the client's default 1360 when "open" announced none): packets are grouped
// into 0x83 batches (3 bytes + 2 per packet of overhead) that fit that size,
// a packet that fills a datagram alone leaves as 0x82, and only a packet
// larger than the tunnel MTU is sealed whole and sent as superframe
// fragments of at most that size. One lost IP packet then costs one datagram,
// not a whole 64 KiB batch.
//
// Datagrams are looked up by the session id in their first 4 bytes and opened
// with that session's key; pings are answered with pongs, IPv4 frames (0x02
// and 0x03) go to the packet handler (data_node.h), and packets back to the
// client leave as 0x82 or 0x83 frames sealed under the header session id,
// the server's own sequence number and "S2C\0". The datagrams of one call
// leave with one sendmmsg.
//
// With more than one CPU (at most four) the node opens in parallel, as the
// client does: the receive thread hands each batch's session datagrams to
// workers in turn, each opens with a cipher of its own, and the packets
// reach the handler in the order they were received. Foreign datagrams
// (QUIC) stay on the receive thread.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/socket.h"
#include "base/sync.h"
#include "base/udp_gso.h"
#include "component.h"
#include "data_node.h"
#include "protocol/data_session.h"
#include "quic/endpoint.h"
#include "tunnel/data_workers.h"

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
constexpr size_t kMaxFragments = 128;
constexpr size_t kFragmentHeader = 20;
constexpr int64_t kDefaultTunnelMTU = 1360;  // what the client uses when "open" names none
constexpr int kSocketBuffer = 4 << 20;
constexpr unsigned kMaxMessagesPerCall = 1024;  // the kernel's limit for sendmmsg

std::mutex handlerMu;
std::shared_ptr<PacketHandler> installedHandler;  // null: the built-in one
std::shared_ptr<ForeignDatagramHandler> foreignHandler;  // under handlerMu

std::shared_ptr<ForeignDatagramHandler> currentForeignHandler() {
  std::lock_guard lk(handlerMu);
  return foreignHandler;
}

std::shared_ptr<PacketHandler> currentHandler() {
  std::lock_guard lk(handlerMu);
  return installedHandler ? installedHandler : icmpEchoHandler();
}


}  // namespace

std::shared_ptr<PacketHandler> currentPacketHandler() { return currentHandler(); }

namespace {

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
  bool jumbo = false;  // "replies": "jumbo"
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
  std::string replies = d.value("replies", std::string("mtu"));
  if (replies != "mtu" && replies != "jumbo") return fail("data: unknown replies \"" + replies + "\"");
  s.jumbo = replies == "jumbo";
  s.superframeOver = d.value("superframe_over", size_t{0});
  s.superframeFragment = d.value("superframe_fragment", s.superframeFragment);
  if (s.superframeFragment < 1) return fail("data: superframe_fragment must be positive");
  return s;
}

// Size limits of the replies of one session.
struct ReplyLimits {
  size_t framePlain = 0;      // largest plaintext frame that packets are grouped into
  size_t sealedMax = 0;       // largest sealed frame sent at all
  size_t superframeOver = 0;  // sealed frames longer than this leave as fragments (0: never)
  size_t fragmentBytes = 0;   // fragment payload size
};

ReplyLimits replyLimits(const DataScenario& sc, int64_t tunnelMTU) {
  ReplyLimits l;
  if (sc.jumbo) {
    l.sealedMax = sc.superframeOver > 0 ? kMaxSuperframe : kMaxDatagram;
    l.framePlain = l.sealedMax - kSealOverhead;
    l.superframeOver = std::min(sc.superframeOver, kMaxDatagram);
    l.fragmentBytes = sc.superframeFragment;
    return l;
  }
  size_t mtu = size_t(tunnelMTU > 0 ? tunnelMTU : kDefaultTunnelMTU);
  size_t datagram = std::min(mtu + 1 + kSealOverhead, kMaxDatagram);
  l.framePlain = datagram - kSealOverhead;
  l.sealedMax = kMaxSuperframe;
  l.superframeOver = datagram;
  l.fragmentBytes = datagram - kFragmentHeader;
  return l;
}

// One reply frame: packets [first, first + count), 0x82 for one, 0x83 for
// several; plainSize counts the type byte.
struct ReplyFrame {
  size_t first = 0, count = 0, plainSize = 0;
};

// Groups consecutive packets into batches while they fit framePlain; a
// packet that fits only alone leaves as 0x82 (cut into superframe fragments
// later when it is larger than a datagram), and one that cannot travel at
// all (or is empty) is dropped.
void planReplies(PacketList packets, const ReplyLimits& l, std::vector<ReplyFrame>& out) {
  out.clear();
  size_t i = 0;
  while (i < packets.size()) {
    size_t n = 0, bytes = 3;
    while (i + n < packets.size() && n < kMaxBatchItems && !packets[i + n].empty() &&
           packets[i + n].size() <= 0xFFFF && bytes + 2 + packets[i + n].size() <= l.framePlain) {
      bytes += 2 + packets[i + n].size();
      ++n;
    }
    if (n >= 2) {
      out.push_back({i, n, bytes});
      i += n;
      continue;
    }
    size_t single = 1 + packets[i].size();
    if (!packets[i].empty() && single + kSealOverhead <= l.sealedMax) out.push_back({i, 1, single});
    ++i;
  }
}

void writeReplyFrame(uint8_t* dst, PacketList packets, const ReplyFrame& f) {
  if (f.count == 1) {
    dst[0] = q7::frameIPv4Reply;
    std::memcpy(dst + 1, packets[f.first].data(), packets[f.first].size());
    return;
  }
  dst[0] = q7::frameIPv4ReplyBatch;
  q7::storeBE16(dst + 1, uint16_t(f.count));
  uint8_t* w = dst + 3;
  for (size_t k = 0; k < f.count; ++k) {
    auto p = packets[f.first + k];
    q7::storeBE16(w, uint16_t(p.size()));
    std::memcpy(w + 2, p.data(), p.size());
    w += 2 + p.size();
  }
}

uint32_t nextSeq(uint32_t v) { return v == 0xFFFFFFFFu ? 1 : v + 1; }

// Per-thread buffers of the send path, reused from call to call: the
// datagrams of one call are built and sealed back to back in `arena` and
// leave with sendmmsg.
struct Burst {
  std::vector<uint8_t> arena = std::vector<uint8_t>(256 << 10);
  size_t used = 0;
  std::vector<std::pair<size_t, size_t>> datagrams;  // offset and length in arena
  std::vector<uint8_t> whole;                        // a sealed frame before it is cut
  std::vector<ReplyFrame> plan;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
  std::vector<size_t> sizes;
  q7::quic::UDPBatchSender sender{-1};  // runs of equal datagrams leave as one segmented send

  void clear() {
    used = 0;
    datagrams.clear();
  }
  // Room for one more datagram of n bytes; valid until the next take.
  uint8_t* take(size_t n) {
    if (arena.size() < used + n) arena.resize(std::max(arena.size() * 2, used + n));
    datagrams.emplace_back(used, n);
    uint8_t* p = arena.data() + used;
    used += n;
    return p;
  }
  void dropLast() {
    used -= datagrams.back().second;
    datagrams.pop_back();
  }
};

Burst& burst() {
  thread_local Burst b;
  return b;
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
    int on = 1;
    gro_ = ::setsockopt(sock_->fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    if (int w = q7::dataPathWorkers(); w > 1) {
      freeJobs_ = std::make_unique<q7::Channel<rxJob>>(size_t(w) * 2);
      for (int i = 0; i < w; ++i) workers_.push_back(std::make_unique<rxWorker>());
      for (int i = 0; i < w * 2; ++i) freeJobs_->trySend(rxJob{});
      for (auto& wk : workers_) wk->thread = std::jthread([this, w = wk.get()] { workerLoop(*w); });
    }
    reader_ = std::jthread([this] { readLoop(); });
    return {};
  }

  void stop() override {
    if (sock_) sock_->close();
    if (reader_.joinable()) reader_.join();
    turns_.close();
    if (freeJobs_) freeJobs_->close();
    for (auto& w : workers_) w->jobs.close();
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
  }

  void sendPackets(uint32_t id, PacketList packets) override {
    auto session = ctx_->sessions.find(id);
    if (!session || !session->aead) return;
    ReplyLimits limits = replyLimits(sc_, session->mtu);
    Burst& b = burst();
    b.clear();
    planReplies(packets, limits, b.plan);
    if (b.plan.empty()) return;
    size_t cut = 0;
    for (const auto& f : b.plan) cut += isCut(limits, f.plainSize);
    Peer peer;
    if (!reserve(id, b.plan.size(), cut, peer)) return;
    for (const auto& f : b.plan) {
      peer.seq = nextSeq(peer.seq);
      queueFrame(b, *session, limits, peer, f.plainSize,
                 [&](uint8_t* dst) { writeReplyFrame(dst, packets, f); });
    }
    flush(b, peer);
  }

 private:
  struct Peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
    uint32_t seq = 0;           // last sequence number used
    uint32_t superframeID = 0;  // last superframe id used
  };

  static bool isCut(const ReplyLimits& l, size_t plainSize) {
    return l.superframeOver > 0 && plainSize + kSealOverhead > l.superframeOver;
  }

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
    // Off, so that jumbo replies still leave (as IP fragments); replies of
    // the "mtu" kind never need it.
    int off = IP_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
    return std::make_unique<q7::Socket>(fd);
  }

  bool dropNow() {
    if (sc_.dropPercent <= 0) return false;
    std::lock_guard lk(rngMu_);
    return int(rng_() % 100) < sc_.dropPercent;
  }

  // Takes up to kRecvBatch reads per system call until the socket is empty,
  // then waits for more. With UDP_GRO one read may hold a run of datagrams
  // the kernel coalesced (a client's segmented send): they are taken apart
  // here, each handled as it was sent.
  void readLoop() {
    constexpr size_t kRecvBatch = 16, kRecvSize = 65536;
    std::vector<uint8_t> bufs(kRecvBatch * kRecvSize), plain(kRecvBatch * kRecvSize);
    std::vector<sockaddr_storage> from(kRecvBatch);
    std::vector<iovec> iov(kRecvBatch);
    std::vector<mmsghdr> msgs(kRecvBatch);
    std::vector<q7::groControl> control(kRecvBatch);
    for (;;) {
      for (size_t i = 0; i < kRecvBatch; ++i) {
        iov[i] = {bufs.data() + i * kRecvSize, kRecvSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (gro_) {
          msgs[i].msg_hdr.msg_control = control[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
        }
      }
      int n = ::recvmmsg(sock_->fd(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (sock_->closed()) return;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // A pending error (an ICMP answer to an earlier send) is consumed
          // by this call; anything else is worth a pause, not a busy loop.
          if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (!sock_->wait(POLLIN)) return;  // closed by stop()
        continue;
      }
      if (!workers_.empty()) {
        if (!dispatch(msgs, bufs, from, n, kRecvSize)) return;
        continue;
      }
      // The packets of one receive batch reach the handler together (one
      // device write on the VPN node), as long as they belong to one session.
      for (int i = 0; i < n; ++i) {
        const size_t base = size_t(i) * kRecvSize;
        const size_t len = std::min<size_t>(msgs[i].msg_len, kRecvSize);
        const size_t seg = gro_ ? q7::groSegmentSize(msgs[i].msg_hdr) : 0;
        q7::forEachGROSegment(bufs.data() + base, len, seg, [&](std::span<const uint8_t> dg) {
          // Each datagram's plaintext goes to the same offset of the plain
          // buffer: a plaintext is never longer than its datagram.
          const size_t at = size_t(dg.data() - bufs.data());
          handleDatagram(dg, from[i], msgs[i].msg_hdr.msg_namelen, plain.data() + at);
        });
      }
      flushPackets();
      if (foreignSeen_) {
        foreignSeen_ = false;
        if (auto h = currentForeignHandler()) (*h)(sock_->fd(), {}, from[0], 0);
      }
    }
  }

  // The parallel receive path. A job holds copies of one receive batch's
  // session datagrams; workers open jobs side by side and hand their packets
  // to the handler in ticket order.
  struct rxItem {
    size_t off = 0, len = 0;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
  };
  struct rxJob {
    uint64_t ticket = 0;
    std::vector<uint8_t> bytes;
    std::vector<rxItem> items;
  };
  struct rxWorker {
    q7::Channel<rxJob> jobs{2};
    std::jthread thread;
  };

  bool isSessionDatagram(std::span<const uint8_t> dg) {
    if (dg.size() < kSealOverhead + 1) return false;
    auto session = ctx_->sessions.find(q7::loadBE32(dg.data()));
    return session && session->aead;
  }

  // Reader thread: sorts one receive batch into a job and foreign datagrams;
  // false once the node stops.
  bool dispatch(std::vector<mmsghdr>& msgs, std::vector<uint8_t>& bufs, std::vector<sockaddr_storage>& from, int n,
                size_t recvSize) {
    std::optional<rxJob> job = freeJobs_->recv();
    if (!job) return false;
    job->bytes.clear();
    job->items.clear();
    for (int i = 0; i < n; ++i) {
      const size_t len = std::min<size_t>(msgs[i].msg_len, recvSize);
      const size_t seg = gro_ ? q7::groSegmentSize(msgs[i].msg_hdr) : 0;
      const socklen_t fromLen = msgs[i].msg_hdr.msg_namelen;
      q7::forEachGROSegment(bufs.data() + size_t(i) * recvSize, len, seg, [&](std::span<const uint8_t> dg) {
        if (dropNow()) return;
        if (!isSessionDatagram(dg)) {
          if (auto h = currentForeignHandler()) {
            (*h)(sock_->fd(), dg, from[i], fromLen);
            foreignSeen_ = true;
          }
          return;
        }
        rxItem it{job->bytes.size(), dg.size(), from[i], fromLen};
        job->bytes.insert(job->bytes.end(), dg.begin(), dg.end());
        job->items.push_back(it);
      });
    }
    if (foreignSeen_) {
      foreignSeen_ = false;
      if (auto h = currentForeignHandler()) (*h)(sock_->fd(), {}, from[0], 0);
    }
    if (job->items.empty()) {
      freeJobs_->trySend(std::move(*job));
      return true;
    }
    job->ticket = nextTicket_++;
    return workers_[job->ticket % workers_.size()]->jobs.send(std::move(*job));
  }

  void workerLoop(rxWorker& w) {
    std::vector<uint8_t> plain;
    // Runs of one session's packets, in the order received.
    std::vector<std::pair<std::shared_ptr<ServerSession>, size_t>> runs;  // session, packets in the run
    std::vector<std::span<const uint8_t>> packets;
    while (auto job = w.jobs.recv()) {
      if (plain.size() < job->bytes.size()) plain.resize(job->bytes.size());
      runs.clear();
      packets.clear();
      for (const rxItem& it : job->items) {
        std::span<const uint8_t> dg(job->bytes.data() + it.off, it.len);
        uint32_t id = q7::loadBE32(dg.data());
        auto session = ctx_->sessions.find(id);
        if (!session) continue;
        uint8_t* pl = plain.data() + it.off;  // a plaintext is never longer than its datagram
        size_t n = dg.size() - kSealOverhead;
        if (!threadCipher(*session)->open(dg.data(), dg.data() + 12, dg.size() - 12, pl)) {
          ctx_->log(fmt::format("data: session {:08x}: datagram does not open", id));
          continue;
        }
        learnPeer(id, it.from, it.fromLen);
        if (sc_.fault == "silent" || ctx_->dataSilent.load(std::memory_order_relaxed)) continue;
        std::span<const uint8_t> payload(pl + 1, n - 1);
        auto add = [&](std::span<const uint8_t> p) {
          if (runs.empty() || runs.back().first != session) runs.emplace_back(session, 0);
          packets.push_back(p);
          ++runs.back().second;
        };
        switch (pl[0]) {
          case q7::framePing: {
            uint8_t type = sc_.fault == "wrong_pong" ? uint8_t(q7::frameIPv4Reply) : uint8_t(q7::framePong);
            sendFrame(*session, type, payload);
            break;
          }
          case q7::frameIPv4:
            add(payload);
            break;
          case q7::frameIPv4Batch: {
            size_t before = packets.size();
            auto st = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) {
              add(p);
              return Status{};
            });
            if (!st) {
              // A broken batch delivers nothing.
              size_t added = packets.size() - before;
              packets.resize(before);
              if (added > 0 && (runs.back().second -= added) == 0) runs.pop_back();
              ctx_->log(fmt::format("data: session {:08x}: {}", id, st.error().message()));
            }
            break;
          }
          default:
            break;
        }
      }
      if (!turns_.wait(job->ticket)) return;
      size_t at = 0;
      auto handler = currentHandler();
      for (auto& [session, count] : runs) {
        handler->onPackets(*session, PacketList(packets.data() + at, count), *this);
        at += count;
      }
      turns_.pass(job->ticket);
      freeJobs_->trySend(std::move(*job));
    }
  }

  // Hands the gathered packets of one session to the packet handler.
  void flushPackets() {
    if (pendingSession_ && !packets_.empty()) currentHandler()->onPackets(*pendingSession_, packets_, *this);
    packets_.clear();
    pendingSession_.reset();
  }

  // plain: room for the datagram's plaintext, kept until flushPackets.
  void handleDatagram(std::span<const uint8_t> dg, const sockaddr_storage& from, socklen_t len, uint8_t* plain) {
    if (dropNow()) return;
    // Anything that is not a sealed packet of a known session may be QUIC.
    auto foreign = [&] {
      auto h = currentForeignHandler();
      if (h) (*h)(sock_->fd(), dg, from, len);
      foreignSeen_ = foreignSeen_ || h;
      return bool(h);
    };
    if (dg.size() < kSealOverhead + 1) {
      foreign();
      return;
    }
    uint32_t id = q7::loadBE32(dg.data());
    auto session = ctx_->sessions.find(id);
    if (!session || !session->aead) {
      foreign();
      return;
    }
    size_t n = dg.size() - kSealOverhead;
    if (!session->aead->open(dg.data(), dg.data() + 12, dg.size() - 12, plain)) {
      if (!foreign()) ctx_->log(fmt::format("data: session {:08x}: datagram does not open", id));
      return;
    }
    learnPeer(id, from, len);
    if (sc_.fault == "silent" || ctx_->dataSilent.load(std::memory_order_relaxed)) return;

    std::span<const uint8_t> payload(plain + 1, n - 1);
    switch (plain[0]) {
      case q7::framePing: {
        uint8_t type = sc_.fault == "wrong_pong" ? uint8_t(q7::frameIPv4Reply) : uint8_t(q7::framePong);
        sendFrame(*session, type, payload);
        break;
      }
      case q7::frameIPv4: {
        if (pendingSession_ != session) flushPackets();
        pendingSession_ = session;
        packets_.push_back(payload);
        break;
      }
      case q7::frameIPv4Batch: {
        if (pendingSession_ != session) flushPackets();
        pendingSession_ = session;
        size_t before = packets_.size();
        auto st = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) {
          packets_.push_back(p);
          return Status{};
        });
        if (!st) {
          packets_.resize(before);  // a broken batch delivers nothing
          ctx_->log(fmt::format("data: session {:08x}: {}", id, st.error().message()));
          return;
        }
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

  // Copies the session's peer into `out` and sets aside `frames` sequence
  // numbers and `superframes` superframe ids for the caller; false while the
  // session has no address yet.
  bool reserve(uint32_t id, size_t frames, size_t superframes, Peer& out) {
    std::lock_guard lk(peersMu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    out = it->second;
    for (size_t i = 0; i < frames; ++i) it->second.seq = nextSeq(it->second.seq);
    it->second.superframeID += uint32_t(superframes);
    return true;
  }

  // A frame of one type byte and a payload (pongs).
  void sendFrame(const ServerSession& s, uint8_t type, std::span<const uint8_t> payload) {
    ReplyLimits limits = replyLimits(sc_, s.mtu);
    size_t plainSize = 1 + payload.size();
    if (plainSize + kSealOverhead > limits.sealedMax) return;
    Peer peer;
    if (!reserve(s.id, 1, isCut(limits, plainSize), peer)) return;
    peer.seq = nextSeq(peer.seq);
    Burst& b = burst();
    b.clear();
    queueFrame(b, s, limits, peer, plainSize, [&](uint8_t* dst) {
      dst[0] = type;
      if (!payload.empty()) std::memcpy(dst + 1, payload.data(), payload.size());
    });
    flush(b, peer);
  }

  // Seals the frame of plainSize bytes that `fill` writes, under the
  // sequence number peer.seq, and queues it as one datagram or, when it is
  // larger than the limits allow, as superframe fragments (advancing
  // peer.superframeID).
  template <class Fill>
  void queueFrame(Burst& b, const ServerSession& s, const ReplyLimits& l, Peer& peer, size_t plainSize,
                  Fill&& fill) {
    size_t sealedSize = kSealOverhead + plainSize;
    bool cut = isCut(l, plainSize);
    uint8_t* p;
    if (cut) {
      if (b.whole.size() < sealedSize) b.whole.resize(sealedSize);
      p = b.whole.data();
    } else {
      p = b.take(sealedSize);
    }
    q7::storeBE32(p, s.id);
    q7::storeBE32(p + 4, peer.seq);
    std::memcpy(p + 8, "S2C\0", 4);
    fill(p + 12);
    if (!threadCipher(s)->seal(p, p + 12, plainSize, p + 12)) {
      if (!cut) b.dropLast();
      return;
    }
    if (!cut) return;
    peer.superframeID = peer.superframeID + 1;
    size_t frag = std::max(l.fragmentBytes, (sealedSize + kMaxFragments - 1) / kMaxFragments);
    size_t count = (sealedSize + frag - 1) / frag;
    for (size_t i = 0; i < count; ++i) {
      size_t off = i * frag, len = std::min(frag, sealedSize - off);
      uint8_t* d = b.take(kFragmentHeader + len);
      q7::storeBE32(d, s.id);
      std::memcpy(d + 4, "q7SF", 4);
      q7::storeBE32(d + 8, peer.superframeID);
      q7::storeBE16(d + 12, uint16_t(i));
      q7::storeBE16(d + 14, uint16_t(count));
      q7::storeBE32(d + 16, uint32_t(sealedSize));
      std::memcpy(d + kFragmentHeader, b.whole.data() + off, len);
    }
  }

  // Sends the queued datagrams with as few system calls as the kernel
  // allows: runs of equal-size datagrams as segmented sends, several runs
  // per sendmmsg. A full socket buffer waits for room; a datagram the kernel
  // refuses is skipped.
  void flush(Burst& b, const Peer& peer) {
    if (b.datagrams.empty()) return;
    if (sc_.dropPercent <= 0) {
      // The datagrams lie back to back in the arena.
      b.sender.setSocket(sock_->fd());
      b.sender.setDestination(reinterpret_cast<const sockaddr*>(&peer.addr), peer.len);
      const uint8_t* at = b.arena.data() + b.datagrams.front().first;
      for (size_t first = 0; first < b.datagrams.size();) {
        size_t count = std::min(b.datagrams.size() - first, q7::quic::UDPBatchSender::kMaxDatagrams);
        b.sizes.clear();
        size_t bytes = 0;
        for (size_t k = first; k < first + count; ++k) {
          b.sizes.push_back(b.datagrams[k].second);
          bytes += b.datagrams[k].second;
        }
        b.sender.send(at, b.sizes, kMaxDatagram);
        at += bytes;
        first += count;
      }
      return;
    }
    if (b.iov.size() < b.datagrams.size()) {
      b.iov.resize(b.datagrams.size());
      b.msgs.resize(b.datagrams.size());
    }
    size_t n = 0;
    for (auto [off, len] : b.datagrams) {
      if (dropNow()) continue;
      b.iov[n] = {b.arena.data() + off, len};
      b.msgs[n] = {};
      b.msgs[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&peer.addr);
      b.msgs[n].msg_hdr.msg_namelen = peer.len;
      b.msgs[n].msg_hdr.msg_iov = &b.iov[n];
      b.msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    size_t done = 0;
    while (done < n) {
      unsigned vlen = unsigned(std::min<size_t>(n - done, kMaxMessagesPerCall));
      int r = ::sendmmsg(sock_->fd(), b.msgs.data() + done, vlen, MSG_NOSIGNAL);
      if (r > 0) {
        done += size_t(r);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!sock_->wait(POLLOUT)) return;  // closed
      } else {
        ++done;  // refused (too large, no route, a stale ICMP error): skip it
      }
    }
  }

  ServerContext* ctx_ = nullptr;
  DataScenario sc_;
  std::unique_ptr<q7::Socket> sock_;
  std::vector<std::unique_ptr<rxWorker>> workers_;  // empty: the reader opens everything
  std::unique_ptr<q7::Channel<rxJob>> freeJobs_;
  q7::TurnGate turns_;
  uint64_t nextTicket_ = 0;  // reader thread only
  std::jthread reader_;
  std::vector<std::span<const uint8_t>> packets_;  // reader thread only: gathered for one handler call
  std::shared_ptr<ServerSession> pendingSession_;  // whose packets_ they are
  bool foreignSeen_ = false;  // reader thread only: this batch held foreign datagrams
  bool gro_ = false;          // the socket hands over coalesced runs (UDP_GRO)
  std::mutex peersMu_;
  std::map<uint32_t, Peer> peers_;
  std::mutex rngMu_;
  std::mt19937 rng_{std::random_device{}()};
};

REGISTER_COMPONENT(DataNode);

}  // namespace

void setForeignDatagramHandler(ForeignDatagramHandler handler) {
  std::lock_guard lk(handlerMu);
  foreignHandler = handler ? std::make_shared<ForeignDatagramHandler>(std::move(handler)) : nullptr;
}

void setPacketHandler(std::shared_ptr<PacketHandler> handler) {
  std::lock_guard lk(handlerMu);
  installedHandler = std::move(handler);
}

}  // namespace q7ts

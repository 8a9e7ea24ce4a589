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
// With several CPUs (q7::dataPathWorkers) the socket is served by that many
// receive workers taking tickets in turn: a worker reads one batch under the
// read turn, opens it with ciphers of its own while the next worker reads,
// and hands the packets on (device write, pongs, peer addresses) under the
// commit turn, so one flow spreads over the cores and nothing is reordered.
// With one CPU a single thread does all three, one batch after the other.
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
// The frames are appended to `out`.
void planReplies(PacketList packets, const ReplyLimits& l, std::vector<ReplyFrame>& out) {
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

// Where a session's replies go, and what they were last numbered.
struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  uint32_t seq = 0;           // last sequence number used
  uint32_t superframeID = 0;  // last superframe id used
};

// One session's frames in a Burst: planned, then sealed into datagrams.
struct ReplyGroup {
  std::shared_ptr<ServerSession> session;
  ReplyLimits limits;
  Peer peer;  // the numbers before the group's first frame
  PacketList packets;
  size_t planFirst = 0, planEnd = 0;  // its frames in Burst::plan
  size_t dgFirst = 0, dgEnd = 0;      // its datagrams in Burst::datagrams, once sealed
};

// Buffers of the send path, reused from call to call: the datagrams of one
// call are built and sealed back to back in `arena` and leave with
// sendmmsg.
struct Burst {
  std::vector<uint8_t> arena = std::vector<uint8_t>(256 << 10);
  size_t used = 0;
  std::vector<std::pair<size_t, size_t>> datagrams;  // offset and length in arena
  std::vector<uint8_t> whole;                        // a sealed frame before it is cut
  std::vector<ReplyFrame> plan;
  std::vector<ReplyGroup> groups;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
  std::vector<size_t> sizes;
  q7::quic::UDPBatchSender sender{-1};  // runs of equal datagrams leave as one segmented send

  void clear() {
    used = 0;
    datagrams.clear();
    plan.clear();
    groups.clear();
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
    const int n = workerCount_;
    for (int i = 0; i < n; ++i) workers_.emplace_back([this, i, n] { receiveLoop(uint64_t(i), uint64_t(n)); });
    return {};
  }

  void stop() override {
    if (sock_) sock_->close();
    endWorkers();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
  }

  void sendPackets(uint32_t id, PacketList packets) override {
    Burst& b = burst();
    b.clear();
    prepareReplies(b, id, packets);
    sealReplies(b);
    sendReplies(b);
  }

  std::unique_ptr<ReplyBatch> newReplyBatch() override { return std::make_unique<Replies>(*this); }

 private:
  // A sending thread's own burst, for callers that seal in parallel.
  class Replies final : public ReplyBatch {
   public:
    explicit Replies(DataNode& node) : node_(node) {}
    void prepare(uint32_t id, PacketList packets) override { node_.prepareReplies(b_, id, packets); }
    void seal() override { node_.sealReplies(b_); }
    void send() override { node_.sendReplies(b_); }

   private:
    DataNode& node_;
    Burst b_;
  };

  // Plans the frames of `packets` into b and reserves their sequence
  // numbers and superframe ids: the order of these calls is the order the
  // session's frames are numbered in.
  void prepareReplies(Burst& b, uint32_t id, PacketList packets) {
    auto session = ctx_->sessions.find(id);
    if (!session || !session->aead) return;
    ReplyGroup g;
    g.limits = replyLimits(sc_, session->mtu);
    g.packets = packets;
    g.planFirst = b.plan.size();
    planReplies(packets, g.limits, b.plan);
    g.planEnd = b.plan.size();
    if (g.planEnd == g.planFirst) return;
    size_t cut = 0;
    for (size_t k = g.planFirst; k < g.planEnd; ++k) cut += isCut(g.limits, b.plan[k].plainSize);
    if (!reserve(id, g.planEnd - g.planFirst, cut, g.peer)) {
      b.plan.resize(g.planFirst);
      return;
    }
    g.session = std::move(session);
    b.groups.push_back(std::move(g));
  }

  // Seals the planned frames of b under the numbers reserved for them.
  void sealReplies(Burst& b) {
    for (ReplyGroup& g : b.groups) {
      g.dgFirst = b.datagrams.size();
      for (size_t k = g.planFirst; k < g.planEnd; ++k) {
        const ReplyFrame& f = b.plan[k];
        g.peer.seq = nextSeq(g.peer.seq);
        queueFrame(b, *g.session, g.limits, g.peer, f.plainSize,
                   [&](uint8_t* dst) { writeReplyFrame(dst, g.packets, f); });
      }
      g.dgEnd = b.datagrams.size();
    }
  }

  void sendReplies(Burst& b) {
    for (const ReplyGroup& g : b.groups) flush(b, g.dgFirst, g.dgEnd, g.peer);
    b.clear();
  }

  // One cipher context serves one thread at a time: parallel workers (and
  // the threads that call them) each keep their own.
  q7::Aead* cipherFor(const ServerSession& s) const { return workerCount_ > 1 ? threadCipher(s) : s.aead.get(); }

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

  static constexpr size_t kRecvBatch = 16, kWorkerRecvBatch = 32, kRecvSize = 65536;

  // A datagram of a known session, from its read to its delivery.
  struct Inbound {
    std::shared_ptr<ServerSession> session;
    std::span<const uint8_t> sealed;
    std::span<const uint8_t> plain;  // empty until it opened
    uint32_t slot = 0;               // the receive slot (the sender's address)
  };

  // One receive worker's buffers: kRecvBatch slots alone, kWorkerRecvBatch
  // each for workers taking turns (the service's memory is no concern, and
  // every turn handed on costs more than a larger batch: small datagrams
  // would otherwise cross four threads in runs of four).
  struct Receiver {
    explicit Receiver(size_t n)
        : slots(n), bufs(n * kRecvSize), plain(n * kRecvSize), from(n), iov(n), msgs(n), control(n) {}
    size_t slots;
    std::vector<uint8_t> bufs, plain;
    std::vector<sockaddr_storage> from;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
    std::vector<q7::groControl> control;
    std::vector<Inbound> inbound;
    std::vector<std::span<const uint8_t>> packets;  // gathered for one handler call
    std::shared_ptr<ServerSession> pending;         // whose packets they are
    bool foreignSeen = false;                       // this batch held foreign datagrams
  };

  // Worker `first` of `stride` takes tickets first, first + stride, ...: it
  // reads under its read turn, opens while others read, and delivers under
  // its commit turn. A single worker needs no turns.
  void receiveLoop(uint64_t first, uint64_t stride) {
    const bool gated = stride > 1;
    Receiver r(gated ? kWorkerRecvBatch : kRecvBatch);
    for (uint64_t t = first;; t += stride) {
      if (gated && !readTurn_.wait(t)) return;
      const bool got = receive(r);
      if (gated) readTurn_.pass(t);
      if (!got) {
        endWorkers();
        return;
      }
      open(r);
      if (gated && !commitTurn_.wait(t)) return;
      deliver(r);
      if (gated) commitTurn_.pass(t);
    }
  }

  void endWorkers() {
    readTurn_.close();
    commitTurn_.close();
  }

  // Takes up to r.slots reads in one system call, waiting for the socket to
  // have any; false once it is closed. With UDP_GRO one read may hold a run
  // of datagrams the kernel coalesced (a client's segmented send): they are
  // taken apart here, each handled as it was sent. Datagrams of no session
  // go to the foreign handler at once, in the order they came.
  bool receive(Receiver& r) {
    r.inbound.clear();
    r.foreignSeen = false;
    for (;;) {
      for (size_t i = 0; i < r.slots; ++i) {
        r.iov[i] = {r.bufs.data() + i * kRecvSize, kRecvSize};
        r.msgs[i] = {};
        r.msgs[i].msg_hdr.msg_name = &r.from[i];
        r.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        r.msgs[i].msg_hdr.msg_iov = &r.iov[i];
        r.msgs[i].msg_hdr.msg_iovlen = 1;
        if (gro_) {
          r.msgs[i].msg_hdr.msg_control = r.control[i].bytes;
          r.msgs[i].msg_hdr.msg_controllen = sizeof r.control[i].bytes;
        }
      }
      int n = ::recvmmsg(sock_->fd(), r.msgs.data(), unsigned(r.slots), MSG_DONTWAIT, nullptr);
      if (sock_->closed()) return false;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // A pending error (an ICMP answer to an earlier send) is consumed
          // by this call; anything else is worth a pause, not a busy loop.
          if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (!sock_->wait(POLLIN)) return false;  // closed by stop()
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const size_t base = size_t(i) * kRecvSize;
        const size_t len = std::min<size_t>(r.msgs[i].msg_len, kRecvSize);
        const size_t seg = gro_ ? q7::groSegmentSize(r.msgs[i].msg_hdr) : 0;
        q7::forEachGROSegment(r.bufs.data() + base, len, seg,
                              [&](std::span<const uint8_t> dg) { classify(r, dg, uint32_t(i)); });
      }
      return true;
    }
  }

  void classify(Receiver& r, std::span<const uint8_t> dg, uint32_t slot) {
    if (dropNow()) return;
    // Anything that is not a sealed packet of a known session may be QUIC.
    if (dg.size() < kSealOverhead + 1) {
      foreign(r, dg, slot);
      return;
    }
    auto session = ctx_->sessions.find(q7::loadBE32(dg.data()));
    if (!session || !session->aead) {
      foreign(r, dg, slot);
      return;
    }
    r.inbound.push_back({std::move(session), dg, {}, slot});
  }

  // Hands a datagram to the foreign handler; false when none is installed.
  // Workers call it from their read turns and while opening, so the calls
  // are serialized here.
  bool foreign(Receiver& r, std::span<const uint8_t> dg, uint32_t slot) {
    auto h = currentForeignHandler();
    if (!h) return false;
    std::lock_guard lk(foreignMu_);
    (*h)(sock_->fd(), dg, r.from[slot], r.msgs[slot].msg_hdr.msg_namelen);
    r.foreignSeen = true;
    return true;
  }

  // Opens the batch's datagrams with this thread's ciphers. Each
  // plaintext goes to the same offset of the plain buffer as its datagram:
  // a plaintext is never longer than its datagram.
  void open(Receiver& r) {
    for (Inbound& in : r.inbound) {
      uint8_t* plain = r.plain.data() + (in.sealed.data() - r.bufs.data());
      q7::Aead* cipher = cipherFor(*in.session);
      const uint8_t* dg = in.sealed.data();
      if (!cipher || !cipher->open(dg, dg + 12, in.sealed.size() - 12, plain)) {
        if (!foreign(r, in.sealed, in.slot))
          ctx_->log(fmt::format("data: session {:08x}: datagram does not open", in.session->id));
        continue;
      }
      in.plain = {plain, in.sealed.size() - kSealOverhead};
    }
    if (r.foreignSeen) {
      if (auto h = currentForeignHandler()) {
        std::lock_guard lk(foreignMu_);
        (*h)(sock_->fd(), {}, r.from[0], 0);  // the batch is over
      }
    }
  }

  // Learns the senders' addresses, answers pings and hands the packets to
  // the packet handler: the packets of one receive batch reach it together
  // (one device write on the VPN node), as long as they belong to one
  // session.
  void deliver(Receiver& r) {
    const bool silent = sc_.fault == "silent" || ctx_->dataSilent.load(std::memory_order_relaxed);
    for (Inbound& in : r.inbound) {
      if (in.plain.empty()) continue;
      const uint32_t id = in.session->id;
      learnPeer(id, r.from[in.slot], r.msgs[in.slot].msg_hdr.msg_namelen);
      if (silent) continue;
      std::span<const uint8_t> payload = in.plain.subspan(1);
      switch (in.plain[0]) {
        case q7::framePing: {
          uint8_t type = sc_.fault == "wrong_pong" ? uint8_t(q7::frameIPv4Reply) : uint8_t(q7::framePong);
          sendFrame(*in.session, type, payload);
          break;
        }
        case q7::frameIPv4: {
          if (r.pending != in.session) flushPackets(r);
          r.pending = in.session;
          r.packets.push_back(payload);
          break;
        }
        case q7::frameIPv4Batch: {
          if (r.pending != in.session) flushPackets(r);
          r.pending = in.session;
          size_t before = r.packets.size();
          auto st = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) {
            r.packets.push_back(p);
            return Status{};
          });
          if (!st) {
            r.packets.resize(before);  // a broken batch delivers nothing
            ctx_->log(fmt::format("data: session {:08x}: {}", id, st.error().message()));
          }
          break;
        }
        default:
          break;
      }
    }
    flushPackets(r);
    r.inbound.clear();
  }

  // Hands the gathered packets of one session to the packet handler.
  void flushPackets(Receiver& r) {
    if (r.pending && !r.packets.empty()) currentHandler()->onPackets(*r.pending, r.packets, *this);
    r.packets.clear();
    r.pending.reset();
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
    flush(b, 0, b.datagrams.size(), peer);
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
    q7::Aead* cipher = cipherFor(s);
    if (!cipher || !cipher->seal(p, p + 12, plainSize, p + 12)) {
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

  // Sends the queued datagrams [first, end) with as few system calls as the
  // kernel allows: runs of equal-size datagrams as segmented sends, several
  // runs per sendmmsg. A full socket buffer waits for room; a datagram the
  // kernel refuses is skipped.
  void flush(Burst& b, size_t from, size_t end, const Peer& peer) {
    if (from >= end) return;
    if (sc_.dropPercent <= 0) {
      // The datagrams lie back to back in the arena.
      b.sender.setSocket(sock_->fd());
      b.sender.setDestination(reinterpret_cast<const sockaddr*>(&peer.addr), peer.len);
      const uint8_t* at = b.arena.data() + b.datagrams[from].first;
      for (size_t first = from; first < end;) {
        size_t count = std::min(end - first, q7::quic::UDPBatchSender::kMaxDatagrams);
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
    if (b.iov.size() < end - from) {
      b.iov.resize(end - from);
      b.msgs.resize(end - from);
    }
    size_t n = 0;
    for (size_t k = from; k < end; ++k) {
      auto [off, len] = b.datagrams[k];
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
  std::vector<std::jthread> workers_;
  q7::TurnGate readTurn_, commitTurn_;
  std::mutex foreignMu_;  // one foreign handler call at a time
  // Known before any start: the VPN node's readers may seal (with ciphers
  // per thread when there are several workers) before this node starts.
  const int workerCount_ = q7::dataPathWorkers();
  bool gro_ = false;  // the socket hands over coalesced runs (UDP_GRO)
  std::mutex peersMu_;
  std::map<uint32_t, Peer> peers_;
  std::mutex rngMu_;
  std::mt19937 rng_{std::random_device{}()};
};

REGISTER_COMPONENT(DataNode);

}  // namespace

namespace {

// Keeps the calls until send(), then makes them: for sinks that seal as
// they send.
class DeferredReplies final : public ReplyBatch {
 public:
  explicit DeferredReplies(PacketSink& sink) : sink_(sink) {}
  void prepare(uint32_t id, PacketList packets) override { calls_.emplace_back(id, packets); }
  void seal() override {}
  void send() override {
    for (auto [id, packets] : calls_) sink_.sendPackets(id, packets);
    calls_.clear();
  }

 private:
  PacketSink& sink_;
  std::vector<std::pair<uint32_t, PacketList>> calls_;
};

}  // namespace

std::unique_ptr<ReplyBatch> PacketSink::newReplyBatch() { return std::make_unique<DeferredReplies>(*this); }

void setForeignDatagramHandler(ForeignDatagramHandler handler) {
  std::lock_guard lk(handlerMu);
  foreignHandler = handler ? std::make_shared<ForeignDatagramHandler>(std::move(handler)) : nullptr;
}

void setPacketHandler(std::shared_ptr<PacketHandler> handler) {
  std::lock_guard lk(handlerMu);
  installedHandler = std::move(handler);
}

}  // namespace q7ts

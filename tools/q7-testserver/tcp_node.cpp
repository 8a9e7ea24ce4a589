// The TCP data node of the reference service: length-prefixed sealed packets
// on TCP lanes to the data port ("data"."port", the same number as the UDP
// node). A lane belongs to the session named by its first frame; a session
// may have several. Client packets go to the installed PacketHandler, and
// replies leave on the lane the flow came in on (lane 0 otherwise).
//
//   "data": {
//     "tcp": true,                    serve TCP lanes too (default)
//     "tcp_stats": "/path/lanes.json" per-lane counters, rewritten whole every
//                                     200 ms while they change
//     "tcp_bad_frame_size": N         fault: the first reply to a tunnel packet
//                                     is a bare frame length N (0, or beyond
//                                     the limit) on its lane
//   }
//
// The counters file holds, per session id, a list of lanes in the order the
// node learnt them: frames and bytes each way, and the upload flows that led
// a frame on it (their client-side flow hashes), plus "split_flows": how many
// flows led frames on more than one lane.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/file_util.h"
#include "base/socket.h"
#include "component.h"
#include "data_node.h"
#include "protocol/data_session.h"
#include "protocol/session.h"

namespace q7ts {
namespace {

using json = nlohmann::json;
using q7::fail;
using q7::Status;

constexpr size_t kSealOverhead = 12 + 16;
constexpr size_t kMaxStreamFrame = 2097152;
constexpr size_t kMaxBatchItems = 64;
constexpr size_t kMaxReplyPlain = 65535;
constexpr size_t kMaxFlowsKept = 4096;

// Client-direction flow hash of a server-to-client packet: its addresses and
// ports swapped, as the client would have hashed the same flow.
uint32_t uploadHashOfReply(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  std::vector<uint8_t> r(p.begin(), p.end());
  std::memcpy(r.data() + 12, p.data() + 16, 4);
  std::memcpy(r.data() + 16, p.data() + 12, 4);
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  if ((p[9] == 6 || p[9] == 17) && p.size() >= ihl + 4) {
    std::memcpy(r.data() + ihl, p.data() + ihl + 2, 2);
    std::memcpy(r.data() + ihl + 2, p.data() + ihl, 2);
  }
  return q7::uploadFlowHash(r);
}

struct Lane {
  std::shared_ptr<q7::Socket> sock;  // shared with the lane's reader
  std::mutex writeMu;
  size_t index = 0;  // within its session, in the order the node learnt it
  std::atomic<uint64_t> framesUp{0}, bytesUp{0}, framesDown{0}, bytesDown{0};
  std::mutex flowsMu;
  std::set<uint32_t> flows;  // upload flow hashes seen on this lane
};

struct SessionLanes {
  std::vector<std::shared_ptr<Lane>> lanes;
  std::map<uint32_t, size_t> flowLane;  // upload flow hash -> lane index it last used
  std::set<uint32_t> splitFlows;        // flows seen on more than one lane
  uint32_t seq = 0;                     // last sequence number sent
};

class TCPNode final : public Component, public PacketSink {
 public:
  const char* name() const override { return "tcp_data"; }

  Status start(ServerContext& ctx) override {
    if (!ctx.scenario.contains("data")) return {};
    const json& d = ctx.scenario["data"];
    if (!d.value("tcp", true)) return {};
    ctx_ = &ctx;
    statsPath_ = d.value("tcp_stats", std::string());
    badFrameSize_ = d.value("tcp_bad_frame_size", int64_t(-1));
    std::string host = d.value("listen", std::string("0.0.0.0"));
    int port = d.value("port", 0);
    int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(q7::sysError("tcp data: socket", errno));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto ip = q7::parseIP(host);
    if (!ip) {
      ::close(fd);
      return fail("tcp data: listen address " + host);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ip->is6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(port));
      std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(uint16_t(port));
      std::memcpy(&a->sin_addr, ip->v4()->data(), 4);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
      int e = errno;
      ::close(fd);
      return fail(q7::sysError("tcp data: listen on " + q7::joinHostPort(host, port), e));
    }
    listener_ = std::make_unique<q7::Socket>(fd);
    acceptor_ = std::thread([this] { acceptLoop(); });
    if (!statsPath_.empty()) stats_ = std::jthread([this](std::stop_token st) { statsLoop(st); });
    return {};
  }

  void stop() override {
    if (!listener_) return;
    listener_->close();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->close();
    }
    for (auto& t : readers_) t.join();
    if (stats_.joinable()) {
      stats_.request_stop();
      stats_.join();
    }
    writeStats();
  }

  void sendPackets(uint32_t id, PacketList packets) override {
    auto session = ctx_->sessions.find(id);
    if (!session || !session->aead) return;
    // Packets grouped by the lane their flow came in on, order kept per lane.
    std::map<size_t, std::vector<std::span<const uint8_t>>> byLane;
    std::vector<std::shared_ptr<Lane>> lanes;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second.lanes.empty()) return;
      lanes = it->second.lanes;
      for (auto p : packets) {
        auto f = it->second.flowLane.find(uploadHashOfReply(p));
        byLane[f == it->second.flowLane.end() ? 0 : f->second].push_back(p);
      }
    }
    for (auto& [idx, pkts] : byLane) {
      size_t i = 0;
      while (i < pkts.size()) {
        size_t n = 0, bytes = 3;
        while (i + n < pkts.size() && n < kMaxBatchItems && bytes + 2 + pkts[i + n].size() <= kMaxReplyPlain) {
          bytes += 2 + pkts[i + n].size();
          ++n;
        }
        if (n == 0) n = 1;  // one oversize packet travels alone
        std::vector<uint8_t> plain;
        if (n == 1) {
          plain.push_back(q7::frameIPv4Reply);
          plain.insert(plain.end(), pkts[i].begin(), pkts[i].end());
        } else {
          plain = {q7::frameIPv4ReplyBatch, uint8_t(n >> 8), uint8_t(n)};
          for (size_t k = i; k < i + n; ++k) {
            plain.push_back(uint8_t(pkts[k].size() >> 8));
            plain.push_back(uint8_t(pkts[k].size()));
            plain.insert(plain.end(), pkts[k].begin(), pkts[k].end());
          }
        }
        Lane& lane = *lanes[idx < lanes.size() ? idx : 0];
        if (badFrameSize_ >= 0 && !badFrameSent_.exchange(true)) {
          uint8_t len[4];
          q7::storeBE32(len, uint32_t(badFrameSize_));
          std::lock_guard lk(lane.writeMu);
          (void)lane.sock->writeAll(len, sizeof len);
          return;
        }
        sendFrame(*session, lane, plain);
        i += n;
      }
    }
  }

 private:
  uint32_t takeSeq(uint32_t id) {
    std::lock_guard lk(mu_);
    uint32_t& s = sessions_[id].seq;
    s = s == 0xFFFFFFFFu ? 1 : s + 1;
    return s;
  }

  void sendFrame(const ServerSession& s, Lane& lane, std::span<const uint8_t> plain) {
    std::vector<uint8_t> out(4 + kSealOverhead + plain.size());
    q7::storeBE32(out.data(), uint32_t(kSealOverhead + plain.size()));
    uint8_t* p = out.data() + 4;
    q7::storeBE32(p, s.id);
    q7::storeBE32(p + 4, takeSeq(s.id));
    std::memcpy(p + 8, "S2C\0", 4);
    std::memcpy(p + 12, plain.data(), plain.size());
    if (!s.aead->seal(p, p + 12, plain.size(), p + 12)) return;
    std::lock_guard lk(lane.writeMu);
    if (!lane.sock->writeAll(out.data(), out.size())) return;
    lane.framesDown.fetch_add(1, std::memory_order_relaxed);
    lane.bytesDown.fetch_add(out.size(), std::memory_order_relaxed);
    dirty_ = true;
  }

  void acceptLoop() {
    for (;;) {
      if (!listener_->wait(POLLIN)) return;
      int c = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto sock = std::make_shared<q7::Socket>(c);
      std::lock_guard lk(mu_);
      conns_.push_back(sock);
      readers_.emplace_back([this, sock] { laneLoop(sock); });
    }
  }

  // One lane: frames until the client closes it or a frame is bad.
  void laneLoop(std::shared_ptr<q7::Socket> sock) {
    std::shared_ptr<Lane> lane;
    std::shared_ptr<ServerSession> session;
    std::vector<uint8_t> buf, plain;
    std::vector<std::span<const uint8_t>> packets;
    for (;;) {
      uint8_t pre[4];
      if (!sock->readFull(pre, 4)) break;
      uint32_t n = q7::loadBE32(pre);
      if (n < kSealOverhead + 1 || n > kMaxStreamFrame) {
        ctx_->log(fmt::format("tcp data: bad frame length {}", n));
        break;
      }
      buf.resize(n);
      if (!sock->readFull(buf.data(), n)) break;
      uint32_t id = q7::loadBE32(buf.data());
      if (!session) {
        session = ctx_->sessions.find(id);
        if (!session || !session->aead) break;
      } else if (id != session->id) {
        break;
      }
      plain.resize(n - kSealOverhead);
      if (!session->aead->open(buf.data(), buf.data() + 12, n - 12, plain.data())) {
        ctx_->log(fmt::format("tcp data: session {:08x}: frame does not open", id));
        break;
      }
      if (!lane) lane = attach(*session, sock);
      lane->framesUp.fetch_add(1, std::memory_order_relaxed);
      lane->bytesUp.fetch_add(4 + n, std::memory_order_relaxed);
      dirty_ = true;
      if (ctx_->dataSilent.load(std::memory_order_relaxed)) continue;
      std::span<const uint8_t> payload(plain.data() + 1, plain.size() - 1);
      packets.clear();
      switch (plain[0]) {
        case q7::framePing:
          // The lane warm-up ("w") only introduces the lane.
          if (!(payload.size() == 1 && payload[0] == 'w')) sendFrame(*session, *lane, std::vector<uint8_t>{q7::framePong});
          break;
        case q7::frameIPv4:
          packets.push_back(payload);
          break;
        case q7::frameIPv4Batch: {
          auto st = q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) {
            packets.push_back(p);
            return Status{};
          });
          if (!st) packets.clear();
          break;
        }
        default:
          break;
      }
      if (packets.empty()) continue;
      noteFlows(*session, *lane, packets);
      currentPacketHandler()->onPackets(*session, packets, *this);
    }
    sock->close();
    if (lane)
      ctx_->log(fmt::format("tcp data: session {:08x} lane {} closed ({} frames up, {} down)", session->id, lane->index,
                            lane->framesUp.load(), lane->framesDown.load()));
  }

  std::shared_ptr<Lane> attach(const ServerSession& s, std::shared_ptr<q7::Socket> sock) {
    auto lane = std::make_shared<Lane>();
    lane->sock = std::move(sock);
    std::lock_guard lk(mu_);
    auto& sl = sessions_[s.id];
    lane->index = sl.lanes.size();
    sl.lanes.push_back(lane);
    ctx_->log(fmt::format("tcp data: session {:08x} lane {}", s.id, lane->index));
    return lane;
  }

  // The first packet of a frame is the one that chose its lane (the rest of
  // a batch rides along), so only it counts as the flow's lane.
  void noteFlows(const ServerSession& s, Lane& lane, const std::vector<std::span<const uint8_t>>& packets) {
    std::span<const uint8_t> p = packets.front();
    if (p.size() < 24 || (p[9] != 6 && p[9] != 17)) return;
    uint32_t h = q7::uploadFlowHash(p);
    std::lock_guard lk(mu_);
    auto& sl = sessions_[s.id];
    auto [it, fresh] = sl.flowLane.emplace(h, lane.index);
    if (!fresh && it->second != lane.index) {
      if (sl.splitFlows.size() < kMaxFlowsKept) sl.splitFlows.insert(h);
      it->second = lane.index;
    }
    std::lock_guard fl(lane.flowsMu);
    if (lane.flows.size() < kMaxFlowsKept) lane.flows.insert(h);
  }

  void statsLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (dirty_.exchange(false)) writeStats();
    }
  }

  void writeStats() {
    if (statsPath_.empty()) return;
    json doc = json::object();
    {
      std::lock_guard lk(mu_);
      for (auto& [id, sl] : sessions_) {
        json lanes = json::array();
        for (auto& l : sl.lanes) {
          std::lock_guard fl(l->flowsMu);
          lanes.push_back({{"frames_up", l->framesUp.load()},
                           {"bytes_up", l->bytesUp.load()},
                           {"frames_down", l->framesDown.load()},
                           {"bytes_down", l->bytesDown.load()},
                           {"flows", json(l->flows)}});
        }
        doc[fmt::format("{:08x}", id)] = {{"lanes", lanes}, {"split_flows", sl.splitFlows.size()}};
      }
    }
    (void)q7::writeFileAtomic(statsPath_, doc.dump(1) + "\n");
  }

  ServerContext* ctx_ = nullptr;
  std::string statsPath_;
  int64_t badFrameSize_ = -1;
  std::atomic<bool> badFrameSent_{false};
  std::unique_ptr<q7::Socket> listener_;
  std::thread acceptor_;
  std::jthread stats_;
  std::atomic<bool> dirty_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<q7::Socket>> conns_;
  std::vector<std::thread> readers_;
  std::map<uint32_t, SessionLanes> sessions_;
};

REGISTER_COMPONENT(TCPNode);

}  // namespace
}  // namespace q7ts

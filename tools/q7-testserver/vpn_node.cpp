// The reference service as a real VPN node: client packets go into a server
// TUN device, the kernel forwards them (the test topology NATs them into its
// "internet" namespace), and whatever the kernel routes back into the TUN is
// sent to the client session that owns the destination address. Started
// when the scenario has a "vpn" section:
//
//   "vpn": {
//     "tun": "q7srv0",             name of the server TUN device
//     "address": "10.8.0.1/24",    its address (the tunnel subnet)
//     "mtu": 1500,                 its MTU
//     "offload": true              segmentation offloads on the server TUN
//   }
//
// A client address belongs to the session that last sent a packet from it,
// so a client that reopens its session (transport fallback) keeps working.
//
// With several CPUs (q7::dataPathWorkers) the device is read by that many
// workers taking tickets in turn: a worker reads one batch whole under the
// read turn, cuts its super-packets while the next worker reads, numbers its
// frames under the order turn, seals them alongside the others and sends
// them under the commit turn, so one flow spreads over the cores and its
// frames leave in order. With one CPU a single thread does it all.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/sync.h"
#include "component.h"
#include "data_node.h"
#include "tunnel/data_workers.h"
#include "tunnel/gso.h"
#include "tunnel/linux_tun.h"

namespace q7ts {
namespace {

using json = nlohmann::json;

class VpnNode final : public Component, public PacketHandler {
 public:
  const char* name() const override { return "vpn"; }

  q7::Status start(ServerContext& ctx) override {
    if (!ctx.scenario.contains("vpn")) return {};
    const json& cfg = ctx.scenario["vpn"];
    ctx_ = &ctx;
    std::string name = cfg.value("tun", std::string("q7srv0"));
    std::string address = cfg.value("address", std::string("10.8.0.1/24"));
    int mtu = cfg.value("mtu", 1500);
    q7::LinuxTunOptions opts;
    opts.offload = cfg.value("offload", true);
    auto tun = q7::LinuxTun::Create(name, mtu, opts);
    if (!tun) return q7::fail(q7::wrap("create server tun: ", tun.error()));
    tun_ = std::move(*tun);
    auto& run = q7::systemRunner();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", address, "dev", name}, {"ip", "link", "set", "dev", name, "up"}}) {
      auto r = run.run(args);
      if (!r.ok) {
        tun_->Close();
        return q7::fail(fmt::format("{}: {}: {}", fmt::join(args, " "), r.error.message(), r.combined));
      }
    }
    setPacketHandler(std::shared_ptr<PacketHandler>(this, [](PacketHandler*) {}));
    const int n = q7::dataPathWorkers();
    for (int i = 0; i < n; ++i) readers_.emplace_back([this, i, n] { readLoop(uint64_t(i), uint64_t(n)); });
    ctx.log(fmt::format("q7-testserver: vpn node on {} ({})", name, address));
    return {};
  }

  void stop() override {
    if (!tun_) return;
    setPacketHandler(nullptr);
    tun_->Close();
    endReaders();
    for (auto& r : readers_)
      if (r.joinable()) r.join();
    readers_.clear();
  }

  // Client packets into the server TUN. Each receiving thread copies into
  // its own arena, reused from call to call: no allocation per packet.
  void onPackets(const ServerSession& session, PacketList packets, PacketSink& sink) override {
    thread_local std::vector<uint8_t> arena;
    thread_local std::vector<std::span<uint8_t>> views;
    size_t total = 0;
    for (auto p : packets) total += q7::kTunHeadroom + p.size();
    if (arena.size() < total) arena.resize(total);  // sized once, so the views stay valid
    views.clear();
    uint8_t* at = arena.data();
    {
      std::lock_guard lk(mu_);
      for (auto p : packets) {
        if (p.size() < 20 || (p[0] >> 4) != 4) continue;
        uint32_t src;
        std::memcpy(&src, p.data() + 12, 4);
        owner_[src] = {session.id, &sink};
        std::memcpy(at + q7::kTunHeadroom, p.data(), p.size());
        views.emplace_back(at, q7::kTunHeadroom + p.size());
        at += q7::kTunHeadroom + p.size();
      }
    }
    if (views.empty()) return;
    tun_->Write(views, q7::kTunHeadroom);
  }

 private:
  // One reader's buffers and reply batches, kept from batch to batch. With
  // one reader the device cuts its super-packets and the reader holds the
  // device's batch; readers taking turns read whole and cut outside the read
  // turn, each with room for every segment of a super-packet. Left
  // uninitialised: pages become resident only as reads fill them.
  struct Reader {
    static constexpr size_t kSlot = 65535 + q7::kTunHeadroom;
    static constexpr size_t kArena = q7::kTunHeadroom + q7::kMaxIPPacket + 16384;
    Reader(size_t n, bool whole) : storage(new uint8_t[n * kSlot]), sizes(n) {
      for (size_t i = 0; i < n; ++i) bufs.emplace_back(storage.get() + i * kSlot, kSlot);
      if (whole) {
        arena.reset(new uint8_t[kArena]);
        reads.resize(64);
      }
    }
    std::unique_ptr<uint8_t[]> storage;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes;
    std::unique_ptr<uint8_t[]> arena;
    std::vector<std::span<uint8_t>> reads;
    q7::gsoSplitter split;
    std::map<std::pair<uint32_t, PacketSink*>, std::vector<std::span<const uint8_t>>> bySession;
    std::map<PacketSink*, std::unique_ptr<ReplyBatch>> batches;
    std::vector<ReplyBatch*> used;  // the batches this read filled

    ReplyBatch& batchFor(PacketSink* sink) {
      auto& b = batches[sink];
      if (!b) b = sink->newReplyBatch();
      if (std::find(used.begin(), used.end(), b.get()) == used.end()) used.push_back(b.get());
      return *b;
    }
  };

  // Reader `first` of `stride` takes tickets first, first + stride, ...:
  // packets the kernel routes into the TUN go to the owning client session,
  // as many per frame as one read returned for that session. A single
  // reader needs no turns.
  void readLoop(uint64_t first, uint64_t stride) {
    const bool gated = stride > 1;
    const bool whole = gated && tun_->ReadsWhole();
    const size_t batch = size_t(std::max(1, tun_->BatchSize()));
    Reader r(whole ? batch : std::max<size_t>(1, batch / stride), whole);
    for (uint64_t t = first;; t += stride) {
      if (gated && !readTurn_.wait(t)) return;
      std::optional<size_t> got;
      if (whole) {
        got = readWhole(r);
        readTurn_.pass(t);
        if (got) {
          // The sessions' sequence numbers are taken in read order.
          if (!orderTurn_.wait(t)) return;
          prepareBatch(r, *got);
          orderTurn_.pass(t);
        }
      } else {
        got = readCut(r);
        if (got) prepareBatch(r, *got);
        if (gated) readTurn_.pass(t);
      }
      if (!got) {
        endReaders();
        return;
      }
      for (ReplyBatch* b : r.used) b->seal();
      if (gated && !commitTurn_.wait(t)) return;
      for (ReplyBatch* b : r.used) b->send();
      if (gated) commitTurn_.pass(t);
      r.used.clear();
    }
  }

  void endReaders() {
    readTurn_.close();
    orderTurn_.close();
    commitTurn_.close();
  }

  // One batch read by the device, which cuts the super-packets: the packets
  // in r.bufs; empty once the device is gone.
  std::optional<size_t> readCut(Reader& r) {
    auto got = tun_->Read(r.bufs, r.sizes, q7::kTunHeadroom);
    if (!got) return std::nullopt;
    return *got;
  }

  // One batch read whole (under the read turn), then cut into r.bufs.
  std::optional<size_t> readWhole(Reader& r) {
    auto n = tun_->ReadWhole(std::span<uint8_t>(r.arena.get(), Reader::kArena), r.reads);
    if (!n) return std::nullopt;
    size_t got = 0, dropped = 0;
    for (size_t i = 0; i < *n; ++i) {
      got = q7::gsoCutRead(r.reads[i].data(), r.reads[i].size(), r.split, r.bufs, r.sizes, q7::kTunHeadroom, got,
                           dropped);
      r.split.clear();  // segments beyond the buffers are dropped
    }
    return got;
  }

  // Sorts the batch's packets by owner and prepares the replies (the
  // sessions' sequence numbers are taken here).
  void prepareBatch(Reader& r, size_t got) {
    for (auto& [owner, pkts] : r.bySession) pkts.clear();
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < got; ++i) {
        std::span<const uint8_t> p(r.bufs[i].data() + q7::kTunHeadroom, r.sizes[i]);
        if (p.size() < 20 || (p[0] >> 4) != 4) continue;
        uint32_t dst;
        std::memcpy(&dst, p.data() + 16, 4);
        auto it = owner_.find(dst);
        if (it != owner_.end()) r.bySession[it->second].push_back(p);
      }
    }
    for (auto& [owner, pkts] : r.bySession) {
      auto [id, sink] = owner;
      for (size_t off = 0; off < pkts.size(); off += 64) {
        size_t cnt = std::min<size_t>(64, pkts.size() - off);
        r.batchFor(sink).prepare(id, PacketList(pkts.data() + off, cnt));
      }
    }
  }

  ServerContext* ctx_ = nullptr;
  std::unique_ptr<q7::LinuxTun> tun_;
  std::vector<std::thread> readers_;
  q7::TurnGate readTurn_, orderTurn_, commitTurn_;
  std::mutex mu_;
  // client tunnel address -> session id and the data node that carries it
  std::map<uint32_t, std::pair<uint32_t, PacketSink*>> owner_;
};

REGISTER_COMPONENT(VpnNode);

}  // namespace
}  // namespace q7ts

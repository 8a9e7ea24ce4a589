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
// With more than one CPU (at most four) the packets read from the TUN are
// sealed and sent by workers, each flow (by its hash) always by the same
// one, so each flow's packets leave in the order read.
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/process.h"
#include "component.h"
#include "data_node.h"
#include "base/sync.h"
#include "tunnel/data_workers.h"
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
    if (int w = q7::dataPathWorkers(); w > 1)
      for (int i = 0; i < w; ++i) {
        auto wk = std::make_unique<txWorker>();
        for (int j = 0; j < 2; ++j) wk->free.trySend(txJob{});
        wk->thread = std::thread([this, p = wk.get()] { workerLoop(*p); });
        workers_.push_back(std::move(wk));
      }
    reader_ = std::thread([this] { readLoop(); });
    ctx.log(fmt::format("q7-testserver: vpn node on {} ({})", name, address));
    return {};
  }

  void stop() override {
    if (!tun_) return;
    setPacketHandler(nullptr);
    tun_->Close();
    if (reader_.joinable()) reader_.join();
    for (auto& w : workers_) {
      w->jobs.close();
      w->free.close();
      if (w->thread.joinable()) w->thread.join();
    }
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
  // Copies of one read's packets for one worker, with their owners.
  struct txJob {
    std::vector<uint8_t> bytes;
    struct item {
      size_t off, len;
      uint32_t id;
      PacketSink* sink;
    };
    std::vector<item> items;
  };
  struct txWorker {
    q7::Channel<txJob> jobs{2};
    q7::Channel<txJob> free{2};
    std::thread thread;
  };

  void workerLoop(txWorker& w) {
    std::map<std::pair<uint32_t, PacketSink*>, std::vector<std::span<const uint8_t>>> bySession;
    while (auto job = w.jobs.recv()) {
      for (auto& [owner, pkts] : bySession) pkts.clear();
      for (const auto& it : job->items)
        bySession[{it.id, it.sink}].emplace_back(job->bytes.data() + it.off, it.len);
      sendAll(bySession);
      w.free.trySend(std::move(*job));
    }
  }

  static void sendAll(std::map<std::pair<uint32_t, PacketSink*>, std::vector<std::span<const uint8_t>>>& bySession) {
    for (auto& [owner, pkts] : bySession) {
      auto [id, sink] = owner;
      for (size_t off = 0; off < pkts.size(); off += 64) {
        size_t cnt = std::min<size_t>(64, pkts.size() - off);
        sink->sendPackets(id, std::span<const std::span<const uint8_t>>(pkts.data() + off, cnt));
      }
    }
  }

  // Packets the kernel routes into the TUN go to the owning client session,
  // as many per frame as one read returned for that session.
  void readLoop() {
    int n = std::max(1, tun_->BatchSize());
    std::vector<std::vector<uint8_t>> storage(n, std::vector<uint8_t>(65535 + q7::kTunHeadroom));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(n);
    std::map<std::pair<uint32_t, PacketSink*>, std::vector<std::span<const uint8_t>>> bySession;
    std::vector<std::optional<txJob>> jobs(workers_.size());
    for (;;) {
      auto got = tun_->Read(bufs, sizes, q7::kTunHeadroom);
      if (!got) return;
      for (auto& [owner, pkts] : bySession) pkts.clear();
      // A job for every worker, taken before the owner lock (a worker with
      // both of its jobs in flight makes the reader wait).
      for (size_t k = 0; k < jobs.size(); ++k)
        if (!jobs[k]) {
          jobs[k] = workers_[k]->free.recv();
          if (!jobs[k]) return;
          jobs[k]->bytes.clear();
          jobs[k]->items.clear();
        }
      {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < *got; ++i) {
          std::span<const uint8_t> p(storage[i].data() + q7::kTunHeadroom, sizes[i]);
          if (p.size() < 20 || (p[0] >> 4) != 4) continue;
          uint32_t dst;
          std::memcpy(&dst, p.data() + 16, 4);
          auto it = owner_.find(dst);
          if (it == owner_.end()) continue;
          if (workers_.empty()) {
            bySession[it->second].push_back(p);
            continue;
          }
          size_t k = q7::flowShardHash(p) % workers_.size();
          jobs[k]->items.push_back({jobs[k]->bytes.size(), p.size(), it->second.first, it->second.second});
          jobs[k]->bytes.insert(jobs[k]->bytes.end(), p.begin(), p.end());
        }
      }
      if (workers_.empty()) {
        sendAll(bySession);
        continue;
      }
      for (size_t k = 0; k < jobs.size(); ++k)
        if (!jobs[k]->items.empty()) {
          if (!workers_[k]->jobs.send(std::move(*jobs[k]))) return;
          jobs[k].reset();
        }
    }
  }

  ServerContext* ctx_ = nullptr;
  std::unique_ptr<q7::LinuxTun> tun_;
  std::thread reader_;
  std::vector<std::unique_ptr<txWorker>> workers_;  // empty: the reader sends everything
  std::mutex mu_;
  // client tunnel address -> session id and the data node that carries it
  std::map<uint32_t, std::pair<uint32_t, PacketSink*>> owner_;
};

REGISTER_COMPONENT(VpnNode);

}  // namespace
}  // namespace q7ts

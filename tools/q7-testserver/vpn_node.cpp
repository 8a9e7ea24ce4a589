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
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "component.h"
#include "data_node.h"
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
    reader_ = std::thread([this] { readLoop(); });
    ctx.log(fmt::format("q7-testserver: vpn node on {} ({})", name, address));
    return {};
  }

  void stop() override {
    if (!tun_) return;
    setPacketHandler(nullptr);
    tun_->Close();
    if (reader_.joinable()) reader_.join();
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
  // Packets the kernel routes into the TUN go to the owning client session,
  // as many per frame as one read returned for that session.
  void readLoop() {
    int n = std::max(1, tun_->BatchSize());
    std::vector<std::vector<uint8_t>> storage(n, std::vector<uint8_t>(65535 + q7::kTunHeadroom));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(n);
    std::map<std::pair<uint32_t, PacketSink*>, std::vector<std::span<const uint8_t>>> bySession;
    for (;;) {
      auto got = tun_->Read(bufs, sizes, q7::kTunHeadroom);
      if (!got) return;
      bySession.clear();
      {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < *got; ++i) {
          std::span<const uint8_t> p(storage[i].data() + q7::kTunHeadroom, sizes[i]);
          if (p.size() < 20 || (p[0] >> 4) != 4) continue;
          uint32_t dst;
          std::memcpy(&dst, p.data() + 16, 4);
          auto it = owner_.find(dst);
          if (it != owner_.end()) bySession[it->second].push_back(p);
        }
      }
      for (auto& [owner, pkts] : bySession) {
        auto [id, sink] = owner;
        for (size_t off = 0; off < pkts.size(); off += 64) {
          size_t cnt = std::min<size_t>(64, pkts.size() - off);
          sink->sendPackets(id, std::span<const std::span<const uint8_t>>(pkts.data() + off, cnt));
        }
      }
    }
  }

  ServerContext* ctx_ = nullptr;
  std::unique_ptr<q7::LinuxTun> tun_;
  std::thread reader_;
  std::mutex mu_;
  // client tunnel address -> session id and the data node that carries it
  std::map<uint32_t, std::pair<uint32_t, PacketSink*>> owner_;
};

REGISTER_COMPONENT(VpnNode);

}  // namespace
}  // namespace q7ts

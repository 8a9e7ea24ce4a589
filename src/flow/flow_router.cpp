#include "flow/flow_router.h"

#include <exception>

#include "flow/fakeip.h"
#include "flow/kernel_tcp.h"

namespace q7::flow {

Result<std::vector<uint8_t>> flowLink::ReadPacket() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
  // This error is what ends the gateway's inbound pump. closed_ is never reset, so later reads
  // return at once.
  return fail(Error("use of closed network connection", ErrorKind::Closed));
}

Status flowLink::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

Result<std::unique_ptr<FlowRouter>> NewFlowRouter(const std::vector<std::string>& direct,
                                                  const std::vector<std::string>& proxy,
                                                  std::shared_ptr<Outbound> outbound, PacketWriter write,
                                                  uint32_t mtu, EventFunc log, Clock* clock,
                                                  PacketBatchWriter writeBatch, std::optional<IPv4> kernelAddr,
                                                  PacketSlotWriter writeSlots) {
  if (!outbound) return fail("flow: Outbound is required");
  if (!write) return fail("flow: WritePacket is required");
  if (direct.empty()) return fail("flow: no direct domains to route");
  auto pool = NewFakeIP(kFakeIPCIDR, kFakeIPTTL, clock);
  if (!pool) return fail(pool.error());
  // The kernel core's client alias lies inside the range: no domain gets it.
  (*pool)->Reserve(kKernelAlias);
  Classifier cls = NewClassifier(direct, proxy);
  auto engine = NewEngine(cls, *pool);
  auto dns = NewDNSRewriter(*pool, &cls);
  std::unique_ptr<FlowRouter> r(new FlowRouter());
  r->logf_ = log ? std::move(log) : EventFunc([](const std::string&) {});
  auto gw = Gateway::New(GatewayConfig{.engine = engine,
                                       .dns = dns,
                                       .link = std::make_shared<flowLink>(std::move(write), std::move(writeBatch), std::move(writeSlots)),
                                       .outbound = std::move(outbound),
                                       .mtu = mtu,
                                       .upstreamDNS = std::nullopt,
                                       .log = r->logf_,
                                       .clock = clock},
                         kernelAddr);
  if (!gw) return fail(gw.error());
  r->engine_ = engine;
  r->clock_ = clock;
  r->gateway_ = std::move(*gw);
  r->splitter_ = std::make_unique<Splitter>(r->gateway_.get(), engine, dns, clock);
  return r;
}

void FlowRouter::Start() {
  std::call_once(started_, [&] {
    // The gateway runs before the flag is set, so no packet is taken while its threads are not yet
    // started.
    gateway_->Start();
    active_.store(true);
  });
}

Status FlowRouter::Close() {
  Status result;
  std::call_once(closed_, [&] {
    // Cleared first, so that new packets go to the tunnel while the gateway shuts down.
    active_.store(false);
    result = gateway_->Close();
  });
  return result;
}

bool FlowRouter::Consumes(std::span<const uint8_t> pkt) {
  return take(pkt, std::nullopt, [&] { splitter_->Inject(pkt); });
}

bool FlowRouter::Takes(std::span<uint8_t> slot, size_t offset) {
  auto pkt = slot.subspan(offset);
  if (!readNow_) readNow_ = (clock_ ? *clock_ : systemClock()).now();
  return take(pkt, readNow_, [&] { gateway_->InjectInPlace(slot, offset); });
}

void FlowRouter::Flush() {
  // Even once switched off: what was taken before goes out, and no view
  // into the reader's buffers outlives this call.
  readNow_.reset();
  try {
    gateway_->Flush();
  } catch (const std::exception& e) {
    failSafe(e);
  }
}

template <typename F>
bool FlowRouter::take(std::span<const uint8_t> pkt, std::optional<WallTime> now, F&& inject) {
  if (!active_.load(std::memory_order_acquire)) return false;
  try {
    if ((now ? splitter_->Classify(pkt, *now) : splitter_->Classify(pkt)) != Disposition::Consume) return false;
    if (injectForTest_) {
      injectForTest_(pkt);
    } else {
      inject();
    }
    return true;
  } catch (const std::exception& e) {
    failSafe(e);
    return false;
  }
}

void FlowRouter::failSafe(const std::exception& e) {
  if (active_.exchange(false)) logf_(std::string("flow-router: сбой движка — весь трафик уходит в туннель: ") + e.what());
}

}  // namespace q7::flow

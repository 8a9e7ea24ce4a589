#pragma once
// The flow router: classifier, fake pool, DNS rewriter, gateway and
// splitter wired together, offered to the data loop as its packet consumer.
// Fail-safe: a failure inside the engine switches it off for good, and
// every packet goes through the tunnel again.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/event.h"
#include "flow/gateway.h"
#include "flow/splitter.h"
#include "tunnel/data_loop.h"

namespace q7::flow {

inline constexpr const char* kFakeIPCIDR = "198.18.0.0/15";
inline constexpr auto kFakeIPTTL = std::chrono::hours(24);

using PacketWriter = std::function<Status(std::span<const uint8_t>)>;
// Several packets in one call, in order; optional beside a PacketWriter.
using PacketBatchWriter = std::function<Status(std::span<const std::vector<uint8_t>>)>;
// Packets rewritten where they were read: each slot holds `offset` bytes of
// headroom, then the packet (the TUN device's own write).
using PacketSlotWriter = std::function<Status(std::span<std::span<uint8_t>>, size_t offset)>;

// The gateway's link as the router provides it: packets are injected straight
// through the splitter, so reads only wait for Close.
class flowLink final : public Link {
 public:
  explicit flowLink(PacketWriter write, PacketBatchWriter writeBatch = {}, PacketSlotWriter writeSlots = {})
      : write_(std::move(write)), writeBatch_(std::move(writeBatch)), writeSlots_(std::move(writeSlots)) {}
  Result<std::vector<uint8_t>> ReadPacket() override;
  Status WritePacket(std::span<const uint8_t> pkt) override { return write_(pkt); }
  Status WritePackets(std::span<const std::vector<uint8_t>> pkts) override {
    return writeBatch_ ? writeBatch_(pkts) : Link::WritePackets(pkts);
  }
  Status WriteSlots(std::span<std::span<uint8_t>> slots, size_t offset) override {
    return writeSlots_ ? writeSlots_(slots, offset) : Link::WriteSlots(slots, offset);
  }
  Status Close() override;

 private:
  PacketWriter write_;
  PacketBatchWriter writeBatch_;
  PacketSlotWriter writeSlots_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class FlowRouter final : public PacketConsumer {
 public:
  void Start();
  Status Close();
  bool Consumes(std::span<const uint8_t> pkt) override;
  bool Takes(std::span<uint8_t> slot, size_t offset) override;
  void Flush() override;
  bool Active() const { return active_.load(); }
  std::string FakeIPCIDR() const { return kFakeIPCIDR; }
  uint64_t ConsumedDNSQueries() const { return splitter_->ConsumedDNS(); }
  Gateway& gateway() { return *gateway_; }
  Engine& engine() { return *engine_; }
  // Tests: what Consumes does with a taken packet (the splitter's Inject).
  void setInjectForTest(std::function<void(std::span<const uint8_t>)> f) { injectForTest_ = std::move(f); }

 private:
  friend Result<std::unique_ptr<FlowRouter>> NewFlowRouter(const std::vector<std::string>&,
                                                           const std::vector<std::string>&, std::shared_ptr<Outbound>,
                                                           PacketWriter, uint32_t, EventFunc, Clock*,
                                                           PacketBatchWriter, std::optional<IPv4>,
                                                           PacketSlotWriter);
  FlowRouter() = default;

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Splitter> splitter_;
  EventFunc logf_;
  std::atomic<bool> active_{false};
  std::once_flag started_, closed_;
  std::function<void(std::span<const uint8_t>)> injectForTest_;

  template <typename F>
  bool take(std::span<const uint8_t> pkt, std::optional<WallTime> now, F&& inject);
  // The reader's clock reading for the packets of one device read.
  std::optional<WallTime> readNow_;
  Clock* clock_ = nullptr;
  void failSafe(const std::exception& e);
};

Result<std::unique_ptr<FlowRouter>> NewFlowRouter(const std::vector<std::string>& direct,
                                                  const std::vector<std::string>& proxy,
                                                  std::shared_ptr<Outbound> outbound, PacketWriter write,
                                                  uint32_t mtu, EventFunc log, Clock* clock = nullptr,
                                                  PacketBatchWriter writeBatch = {},
                                                  std::optional<IPv4> kernelAddr = std::nullopt,
                                                  PacketSlotWriter writeSlots = {});

}  // namespace q7::flow

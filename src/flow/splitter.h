#pragma once
// Decides for each upstream packet whether the flow router takes it: DNS
// queries for direct names, and every packet of a flow towards the fake
// range. A flow's first packet decides; the decision is remembered.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/clock.h"
#include "flow/classifier.h"
#include "flow/dns_rewriter.h"
#include "flow/gateway.h"

namespace q7::flow {

enum class Disposition : int { Pass = 0, Consume = 1 };

struct flowKey {
  uint8_t proto = 0;
  IPAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  bool operator==(const flowKey& o) const {
    return proto == o.proto && src.is6 == o.src.is6 && dst.is6 == o.dst.is6 && src.bytes == o.src.bytes &&
           dst.bytes == o.dst.bytes && srcPort == o.srcPort && dstPort == o.dstPort;
  }
};
struct flowKeyHash {
  size_t operator()(const flowKey& k) const;
};

std::optional<flowKey> parseFlowKey(std::span<const uint8_t> pkt);
std::span<const uint8_t> udpPayload(std::span<const uint8_t> pkt);

inline constexpr auto kSplitterTTL = std::chrono::minutes(5);
inline constexpr size_t kSplitterSweepAt = 2048;

class Splitter {
 public:
  Splitter(Gateway* gw, std::shared_ptr<Engine> engine, std::shared_ptr<DNSRewriter> dns, Clock* clock = nullptr)
      : gw_(gw), engine_(std::move(engine)), dns_(std::move(dns)), clock_(clock ? *clock : systemClock()) {}
  Disposition Classify(std::span<const uint8_t> pkt) { return Classify(pkt, clock_.now()); }
  // With the time read once for a batch of packets.
  Disposition Classify(std::span<const uint8_t> pkt, WallTime now);
  void Inject(std::span<const uint8_t> pkt) { gw_->InjectPacket(pkt); }
  uint64_t ConsumedDNS() const { return consumedDNS_.load(); }
  size_t flowCount();

 private:
  Disposition decide(const flowKey& k, WallTime now);
  void sweepLocked(WallTime now);

  Gateway* gw_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<DNSRewriter> dns_;
  Clock& clock_;
  std::mutex mu_;
  struct flowState {
    Disposition disposition;
    WallTime lastSeen;
  };
  std::unordered_map<flowKey, flowState, flowKeyHash> flows_;
  std::atomic<uint64_t> consumedDNS_{0};
};

}  // namespace q7::flow

#pragma once
// The flow gateway: a user-space TCP/IP stack whose one interface is wired
// to a packet link. It terminates the flows the splitter takes out of the
// tunnel path (answering as their real destinations) and hands each one to
// a flow handler that dials it out through the Outbound.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "flow/classifier.h"
#include "flow/conn.h"
#include "flow/dns_rewriter.h"

namespace q7::flow {

class Link {
 public:
  virtual ~Link() = default;
  // Blocks until a packet is there for the stack; fails once closed.
  virtual Result<std::vector<uint8_t>> ReadPacket() = 0;
  // One whole IP packet the stack sent; the bytes are valid during the call only.
  virtual Status WritePacket(std::span<const uint8_t> pkt) = 0;
  // Several packets in the order the stack sent them; a link that can hand
  // them on together (one TUN write, TCP segments coalesced) overrides this.
  virtual Status WritePackets(std::span<const std::vector<uint8_t>> pkts) {
    for (const auto& p : pkts)
      if (auto s = WritePacket(p); !s) return s;
    return {};
  }
  // Packets rewritten in the reader's buffers: each slot holds `offset`
  // bytes of headroom, then the packet. A link that writes them where they
  // lie (the TUN device) overrides this.
  virtual Status WriteSlots(std::span<std::span<uint8_t>> slots, size_t offset) {
    for (auto s : slots)
      if (auto st = WritePacket(s.subspan(offset)); !st) return st;
    return {};
  }
  virtual Status Close() = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual Result<std::unique_ptr<Conn>> DialTCP(const DialContext& ctx, const Verdict& v, uint16_t port) = 0;
  virtual Result<std::unique_ptr<Conn>> DialUDP(const DialContext& ctx, const Verdict& v, uint16_t port) = 0;
};

struct UpstreamDNS {
  IPv4 addr{};
  uint16_t port = 53;
};

struct GatewayConfig {
  std::shared_ptr<Engine> engine;          // required
  std::shared_ptr<DNSRewriter> dns;        // may be null
  std::shared_ptr<Link> link;              // required
  std::shared_ptr<Outbound> outbound;      // required
  uint32_t mtu = 0;                        // 0: 1500
  std::optional<UpstreamDNS> upstreamDNS;  // unset: unhandled queries go unanswered
  EventFunc log;
  Clock* clock = nullptr;  // flow activity times and relay watchdogs; null: the system clock
};

struct GatewayCounters {
  int64_t live = 0, peak = 0, refused = 0, evicted = 0;
};

// Process-wide relay idle limit and its check interval (600 s and 30 s).
struct RelayTimeouts {
  std::atomic<int64_t> idleNs{600'000'000'000};
  std::atomic<int64_t> checkNs{30'000'000'000};
};
RelayTimeouts& relayTimeouts();

class gatewayCore;

class Gateway {
 public:
  // kernelAddr: the TUN interface's own address, when the link is that
  // device: TCP flows are then terminated by the kernel there (kernel_tcp.h)
  // instead of the user-space stack.
  static Result<std::unique_ptr<Gateway>> New(GatewayConfig cfg, std::optional<IPv4> kernelAddr = std::nullopt);
  ~Gateway();
  void Start();
  // Ends every TCP relay, stops the pumps, removes the interface. Returns the
  // link's close result.
  Status Close();
  // Copies the packet into the stack; the caller may reuse its buffer at once.
  void InjectPacket(std::span<const uint8_t> pkt);
  // The same for a packet in the caller's buffer (`offset` bytes of
  // headroom, then the packet): the kernel core rewrites it there and keeps
  // the view until Flush, which writes every packet kept to the link at once.
  // One caller at a time (the device's reader).
  void InjectInPlace(std::span<uint8_t> slot, size_t offset);
  void Flush();
  GatewayCounters Counters() const;
  uint32_t MTU() const;

 private:
  explicit Gateway(std::shared_ptr<gatewayCore> c) : core_(std::move(c)) {}
  std::shared_ptr<gatewayCore> core_;
};

}  // namespace q7::flow

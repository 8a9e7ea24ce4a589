#pragma once
// The address translation in front of the user-space stack. The stack only
// accepts packets for its own address, so each flow's client address and
// port and its real destination are mapped on the way in to one stack-side
// alias (the client alias and a port of its own, talking to the stack's
// address on one listening port) and back on the way out. Checksums are
// fixed incrementally. Fragments follow their first fragment by IP id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/netaddr.h"
#include "base/resolve.h"

namespace q7::flow {

inline constexpr uint16_t kStackListenPort = 1;

struct natFlow {
  uint8_t proto = 0;
  IPv4 client{};  // the client's address and port as it sent them
  uint16_t clientPort = 0;
  IPv4 dst{};  // the destination the client addressed
  uint16_t dstPort = 0;
  uint16_t stackPort = 0;  // the alias port inside the stack
  bool bound = false;      // a flow task owns it
  bool released = false;
  SteadyTime created{};
  SteadyTime releasedAt{};
  std::shared_ptr<void> udpConn;  // the UDP flow's stack connection, once started
};

enum class natResult { Inject, Drop, Refused };

class natTable {
 public:
  // stackAddr: the stack's own address; alias: the client alias (same subnet).
  natTable(IPv4 stackAddr, IPv4 alias) : stack_(stackAddr), alias_(alias) {}

  // Rewrites one packet from a client in place. A new TCP flow starts only
  // with a SYN, a new UDP flow with any datagram; each new flow asks
  // `admit` first (Refused when it says no). Other protocols are dropped.
  natResult translateIn(uint8_t* pkt, size_t len, const std::function<bool()>& admit);
  // Rewrites one packet the stack sent back to its flow's real addresses; false
  // when it belongs to no flow.
  bool translateOut(uint8_t* pkt, size_t len);

  std::shared_ptr<natFlow> byStackPort(uint8_t proto, uint16_t port);
  // Claims an admitted flow for its task; false when it was claimed or released.
  bool bindFlow(const std::shared_ptr<natFlow>& f);
  // The UDP flow's stack connection, made by `make` on its first datagram;
  // null once the flow was released.
  std::shared_ptr<void> udpConn(const std::shared_ptr<natFlow>& f, const std::function<std::shared_ptr<void>()>& make);
  // The flow task has ended. TCP mappings linger for the stack's TIME-WAIT.
  void release(const std::shared_ptr<natFlow>& f);
  // Mappings of TCP flows that were admitted but never accepted, dropped
  // after a minute; `onAbandoned` is told of each (its admission is void).
  void sweep(SteadyTime now, const std::function<void(const natFlow&)>& onAbandoned);
  size_t size();

  // Told when an admission turned out not to be needed.
  void setOnUnused(std::function<void()> f) { onUnused_ = std::move(f); }
  IPv4 stackAddr() const { return stack_; }
  IPv4 alias() const { return alias_; }

 private:
  struct origKey {
    uint8_t proto;
    uint32_t client, dst;
    uint16_t clientPort, dstPort;
    bool operator==(const origKey&) const = default;
  };
  struct origHash {
    size_t operator()(const origKey& k) const {
      uint64_t h = (uint64_t(k.client) << 32 | k.dst) * 0x9E3779B97F4A7C15ull;
      return h ^ (uint64_t(k.clientPort) << 24 | uint64_t(k.dstPort) << 8 | k.proto);
    }
  };
  struct fragKey {
    uint32_t a, b;
    uint16_t id;
    uint8_t proto;
    bool operator==(const fragKey&) const = default;
  };
  struct fragHash {
    size_t operator()(const fragKey& k) const {
      return ((uint64_t(k.a) << 32 | k.b) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(k.id) << 8 | k.proto);
    }
  };
  struct fragEntry {
    std::shared_ptr<natFlow> flow;
    SteadyTime at;
  };

  std::shared_ptr<natFlow> createLocked(const origKey& k, SteadyTime now);
  std::unordered_map<uint16_t, std::shared_ptr<natFlow>>& portsFor(uint8_t proto) {
    return proto == 6 ? tcpPorts_ : udpPorts_;
  }
  void eraseLocked(const natFlow& f);

  const IPv4 stack_;
  const IPv4 alias_;
  std::mutex mu_;
  std::unordered_map<origKey, std::shared_ptr<natFlow>, origHash> byOrig_;
  std::unordered_map<uint16_t, std::shared_ptr<natFlow>> tcpPorts_, udpPorts_;
  std::unordered_map<fragKey, fragEntry, fragHash> fragIn_, fragOut_;
  uint16_t nextPort_ = 1024;
  SteadyTime lastFragSweep_{};
  std::function<void()> onUnused_;
};

// Replaces `len` bytes at `field` by `repl` and fixes the 16-bit one's
// complement checksum at `check` incrementally (RFC 1624).
void checksumReplace(uint8_t* check, const uint8_t* oldBytes, const uint8_t* newBytes, size_t len);

}  // namespace q7::flow

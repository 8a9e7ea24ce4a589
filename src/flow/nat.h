#pragma once
// The address translation in front of the user-space stack. The stack only
// accepts packets for its own address, so each flow's client address and
// port and its real destination are mapped on the way in to one stack-side
// alias (the client alias and a port of its own, talking to the stack's
// address on one listening port) and back on the way out. Checksums are
// fixed incrementally. Fragments follow their first fragment by IP id.
//
// A TCP mapping holds its flow slot from the SYN until a flow task binds it
// (the stack accepted the connection); one whose handshake fails (a reset
// either way, or the stack's own handshake limit passing) gives it back at
// once. A UDP mapping holds no slot: the gateway takes one when the stack
// delivers the flow's first whole datagram.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/netaddr.h"
#include "base/resolve.h"

namespace q7::flow {

inline constexpr uint16_t kStackListenPort = 1;
// The stack drops a connection still in its handshake 20 s after the
// client's last segment, and an unfinished reassembly after 15 s; a mapping
// nothing was delivered for is gone a little after that.
inline constexpr auto kHandshakeLimit = std::chrono::seconds(21);
inline constexpr auto kReassemblyLimit = std::chrono::seconds(16);

struct natFlow {
  uint8_t proto = 0;
  IPv4 client{};  // the client's address and port as it sent them
  uint16_t clientPort = 0;
  IPv4 dst{};  // the destination the client addressed
  uint16_t dstPort = 0;
  uint16_t stackPort = 0;  // the alias port inside the stack
  uint32_t clientISN = 0;  // TCP: the sequence number of the client's SYN
  bool bound = false;      // a flow task owns it
  bool released = false;
  WallTime lastIn{};  // the client's last packet
  WallTime releasedAt{};
  std::shared_ptr<void> udpConn;  // the UDP flow's stack connection, once started
};

enum class natResult { Inject, Drop, Refused };

class natTable {
 public:
  // stackAddr: the stack's own address; alias: the client alias (same subnet).
  natTable(IPv4 stackAddr, IPv4 alias, Clock& clock = systemClock())
      : stack_(stackAddr), alias_(alias), clock_(clock) {}

  // Rewrites one packet from a client in place. A new TCP flow starts only
  // with a SYN and asks `admit` for its slot first (Refused when it says
  // no); a new UDP flow starts with any datagram or first fragment. Other
  // protocols are dropped.
  natResult translateIn(uint8_t* pkt, size_t len, const std::function<bool()>& admit);
  // Rewrites one packet the stack sent back to its flow's real addresses; false
  // when it belongs to no flow.
  bool translateOut(uint8_t* pkt, size_t len);

  std::shared_ptr<natFlow> byStackPort(uint8_t proto, uint16_t port);
  // Claims an admitted flow for its task; false when it was claimed or released.
  bool bindFlow(const std::shared_ptr<natFlow>& f);
  // The UDP flow's stack connection; null before its first datagram was
  // delivered and once the flow was released.
  std::shared_ptr<void> udpConn(const std::shared_ptr<natFlow>& f);
  // Claims a UDP flow for its task with its stack connection; false when it
  // was claimed or released.
  bool bindUDP(const std::shared_ptr<natFlow>& f, std::shared_ptr<void> conn);
  // Removes a mapping no task has claimed (its flow was refused).
  void drop(const std::shared_ptr<natFlow>& f);
  // The flow task has ended. TCP mappings linger for the stack's TIME-WAIT.
  void release(const std::shared_ptr<natFlow>& f);
  // Drops what has outlived the stack's own limits: lingering TCP mappings,
  // handshakes and datagrams that never completed, fragment routes.
  void sweep();
  size_t size();

  // Told, outside the table's lock, each time a TCP mapping that held a flow
  // slot goes without a task: its handshake failed, or a retransmitted SYN
  // raced its admission.
  void setOnAbandoned(std::function<void()> f) { onAbandoned_ = std::move(f); }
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
    WallTime at;
  };

  std::shared_ptr<natFlow> createLocked(const origKey& k);
  // A TCP mapping still in its handshake ends without a task; true when it
  // held a slot (the caller tells onAbandoned_ once the lock is gone).
  bool abandonLocked(const std::shared_ptr<natFlow>& f);
  std::unordered_map<uint16_t, std::shared_ptr<natFlow>>& portsFor(uint8_t proto) {
    return proto == 6 ? tcpPorts_ : udpPorts_;
  }
  void eraseLocked(const natFlow& f);

  const IPv4 stack_;
  const IPv4 alias_;
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<origKey, std::shared_ptr<natFlow>, origHash> byOrig_;
  std::unordered_map<uint16_t, std::shared_ptr<natFlow>> tcpPorts_, udpPorts_;
  std::unordered_map<fragKey, fragEntry, fragHash> fragIn_, fragOut_;
  uint16_t nextPort_ = 1024;
  std::function<void()> onAbandoned_;
};

// Replaces `len` bytes at `field` by `repl` and fixes the 16-bit one's
// complement checksum at `check` incrementally (RFC 1624).
void checksumReplace(uint8_t* check, const uint8_t* oldBytes, const uint8_t* newBytes, size_t len);

}  // namespace q7::flow

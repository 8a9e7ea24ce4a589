#pragma once
// Reassembly of superframe fragments: one large sealed packet from the server
// split over several datagrams (UDP, or QUIC datagrams). One reassembler per
// datagram path, used by its one reading thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace q7 {

inline constexpr size_t kSuperframeHeaderSize = 20;
inline constexpr uint8_t kSuperframeMagic[4] = {'q', '7', 'S', 'F'};
inline constexpr uint32_t kSuperframeMaxFragments = 128;
inline constexpr uint32_t kSuperframeMaxTotal = 262144;
inline constexpr std::chrono::seconds kSuperframeLifetime{2};
// Reassemblies held at once; a new one beyond this evicts the oldest, so a
// stream of never-completed superframes cannot pin memory for 2 s each.
inline constexpr size_t kSuperframeMaxOpen = 64;

struct udpSuperframeReassembly {
  uint32_t totalLength = 0;
  uint32_t fragmentCount = 0;
  uint32_t received = 0;       // distinct fragments stored
  uint64_t receivedBytes = 0;  // their total size
  std::vector<std::vector<uint8_t>> parts;  // empty until that fragment arrives
  WallTime createdAt;
  uint64_t order = 0;  // creation order, for eviction
};

// What consume made of one datagram.
struct SuperframeStep {
  bool fragment = false;            // the datagram was a superframe fragment
  std::span<const uint8_t> packet;  // the reassembled sealed packet once complete
};

class SuperframeReassembler {
 public:
  SuperframeReassembler(uint32_t sessionID, Clock& clock, size_t maxOpen = kSuperframeMaxOpen)
      : sessionID_(sessionID), clock_(clock), maxOpen_(maxOpen > 0 ? maxOpen : 1) {}

  // Not a fragment: {false, {}} (the datagram is a sealed packet itself).
  // A fragment of an incomplete superframe: {true, {}}. The last fragment:
  // {true, packet}, a view valid until the next call. Errors name what was
  // wrong with the fragment; the reassembly it belonged to is dropped.
  Result<SuperframeStep> consume(std::span<const uint8_t> datagram);
  // Drops every reassembly older than the lifetime.
  void cleanup(WallTime now);

  size_t openCount() const { return open_ ? open_->size() : 0; }
  bool pending(uint32_t id) const { return open_ && find(id) != open_->end(); }
  bool hasTable() const { return open_ != nullptr; }
  void reset() { open_.reset(); }

 private:
  using Open = std::vector<std::pair<uint32_t, udpSuperframeReassembly>>;
  Open::iterator find(uint32_t id) const;
  void erase(Open::iterator it);
  void evictOldest();

  uint32_t sessionID_;
  Clock& clock_;
  size_t maxOpen_;
  uint64_t created_ = 0;
  // Created with the first fragment. At most maxOpen_ entries, found by a
  // linear scan: cheaper than hashing at this size, and an insert runs no
  // floating point (the hash table's growth policy does, which the FPU-less
  // MIPS routers emulate in the kernel, trap by trap).
  std::unique_ptr<Open> open_;
  std::vector<uint8_t> reassembled_;
};

}  // namespace q7

#pragma once
// Reassembly of superframe fragments: one large sealed packet from the server
// split over several datagrams (UDP, or QUIC datagrams). One reassembler per
// datagram path, used by its one reading thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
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

  size_t openCount() const { return map_ ? map_->size() : 0; }
  bool pending(uint32_t id) const { return map_ && map_->count(id) != 0; }
  bool hasTable() const { return map_ != nullptr; }
  void reset() { map_.reset(); }

 private:
  void evictOldest();

  uint32_t sessionID_;
  Clock& clock_;
  size_t maxOpen_;
  uint64_t created_ = 0;
  // Created with the first fragment.
  std::unique_ptr<std::unordered_map<uint32_t, udpSuperframeReassembly>> map_;
  std::vector<uint8_t> reassembled_;
};

}  // namespace q7

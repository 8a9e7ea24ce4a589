// Reassembly of superframe fragments: one large sealed packet from the server
// split over several datagrams.
#include "protocol/superframe.h"
#include "base/bytes.h"

#include <cstring>

namespace q7 {
namespace {


}  // namespace

void SuperframeReassembler::cleanup(WallTime now) {
  if (!map_) return;
  // There is no timer: consume() runs this for each fragment that passes its header checks, so
  // expired entries stay until then or until a direct call.
  std::erase_if(*map_, [&](const auto& kv) { return now - kv.second.createdAt > kSuperframeLifetime; });
}

void SuperframeReassembler::evictOldest() {
  // The creation counter decides, not createdAt, since wall times can tie or step back. The scan
  // is linear over at most maxOpen_ entries, and map_ must exist.
  auto oldest = map_->begin();
  for (auto it = map_->begin(); it != map_->end(); ++it)
    if (it->second.order < oldest->second.order) oldest = it;
  if (oldest != map_->end()) map_->erase(oldest);
}

Result<SuperframeStep> SuperframeReassembler::consume(std::span<const uint8_t> dg) {
  if (dg.size() < kSuperframeHeaderSize || std::memcmp(dg.data() + 4, kSuperframeMagic, 4) != 0)
    return SuperframeStep{};  // an ordinary sealed packet
  if (loadBE32(dg.data()) != sessionID_) return fail("UDP superframe session mismatch");

  // Header layout: session at 0, magic at 4, id at 8, index at 12, count at 14, total at 16, body
  // from 20.
  uint32_t id = loadBE32(dg.data() + 8);
  uint32_t index = loadBE16(dg.data() + 12);
  uint32_t count = loadBE16(dg.data() + 14);
  uint32_t total = loadBE32(dg.data() + 16);
  std::span<const uint8_t> body = dg.subspan(kSuperframeHeaderSize);
  // Runs before map_ is created below, hence the null check.
  auto forget = [&] {
    if (map_) map_->erase(id);
  };
  if (count < 1 || count > kSuperframeMaxFragments || index >= count || total < 1 || total > kSuperframeMaxTotal) {
    forget();
    return fail("invalid UDP superframe header");
  }
  if (body.empty() || body.size() > total) {
    forget();
    return fail("invalid UDP superframe fragment");
  }

  WallTime now = clock_.now();
  // Expiry comes before the lookup, so a reused id cannot join fragments of a stale superframe.
  cleanup(now);
  if (!map_) map_ = std::make_unique<std::unordered_map<uint32_t, udpSuperframeReassembly>>();
  auto it = map_->find(id);
  if (it == map_->end()) {
    // Evicting before the insert keeps the table within maxOpen_, which is at least 1, so there is
    // an entry to evict.
    if (map_->size() >= maxOpen_) evictOldest();
    it = map_->try_emplace(id).first;
    udpSuperframeReassembly& r = it->second;
    r.totalLength = total;
    r.fragmentCount = count;
    r.parts.resize(count);
    r.createdAt = now;
    r.order = ++created_;
  }
  udpSuperframeReassembly& r = it->second;
  if (r.totalLength != total || r.fragmentCount != count) {
    map_->erase(it);
    return fail("UDP superframe metadata changed");
  }
  // Empty can stand for "not arrived" because empty bodies were refused above.
  if (r.parts[index].empty()) {  // a repeated fragment changes nothing
    // Fragments that already exceed the total can never complete well; fail
    // now rather than hold up to 128 datagrams until the last one arrives.
    if (r.receivedBytes + body.size() > r.totalLength) {
      map_->erase(it);
      return fail("UDP superframe length mismatch");
    }
    r.parts[index].assign(body.begin(), body.end());
    r.received++;
    r.receivedBytes += body.size();
  }
  if (r.received < r.fragmentCount) return SuperframeStep{true, {}};

  // Moved out first, because r refers into the entry that the erase destroys.
  udpSuperframeReassembly done = std::move(r);
  map_->erase(it);
  // Only a shortfall gets here: total 3000 in fragments of 1000, 1000 and 900 adds up to 2900 and
  // fails.
  if (done.receivedBytes != done.totalLength) return fail("UDP superframe length mismatch");
  reassembled_.resize(done.totalLength);
  size_t off = 0;
  // Parts lie in index order, so the order of arrival does not matter.
  for (const auto& part : done.parts) {
    std::memcpy(reassembled_.data() + off, part.data(), part.size());
    off += part.size();
  }
  return SuperframeStep{true, std::span<const uint8_t>(reassembled_)};
}

}  // namespace q7

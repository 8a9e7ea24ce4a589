// Reassembly of superframe fragments: one large sealed packet from the server
// split over several datagrams.
#include "protocol/superframe.h"
#include "base/bytes.h"

#include <algorithm>
#include <cstring>

namespace q7 {
SuperframeReassembler::Open::iterator SuperframeReassembler::find(uint32_t id) const {
  return std::find_if(open_->begin(), open_->end(), [id](const auto& e) { return e.first == id; });
}

// Order does not matter (eviction goes by creation order): the last entry
// fills the gap.
void SuperframeReassembler::erase(Open::iterator it) {
  if (it != open_->end() - 1) *it = std::move(open_->back());
  open_->pop_back();
}

void SuperframeReassembler::cleanup(WallTime now) {
  if (!open_) return;
  std::erase_if(*open_, [&](const auto& e) { return now - e.second.createdAt > kSuperframeLifetime; });
}

void SuperframeReassembler::evictOldest() {
  auto oldest = open_->begin();
  for (auto it = open_->begin(); it != open_->end(); ++it)
    if (it->second.order < oldest->second.order) oldest = it;
  if (oldest != open_->end()) erase(oldest);
}

Result<SuperframeStep> SuperframeReassembler::consume(std::span<const uint8_t> dg) {
  if (dg.size() < kSuperframeHeaderSize || std::memcmp(dg.data() + 4, kSuperframeMagic, 4) != 0)
    return SuperframeStep{};  // an ordinary sealed packet
  if (loadBE32(dg.data()) != sessionID_) return fail("UDP superframe session mismatch");

  uint32_t id = loadBE32(dg.data() + 8);
  uint32_t index = loadBE16(dg.data() + 12);
  uint32_t count = loadBE16(dg.data() + 14);
  uint32_t total = loadBE32(dg.data() + 16);
  std::span<const uint8_t> body = dg.subspan(kSuperframeHeaderSize);
  auto forget = [&] {
    if (!open_) return;
    if (auto it = find(id); it != open_->end()) erase(it);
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
  cleanup(now);
  if (!open_) open_ = std::make_unique<Open>();
  auto it = find(id);
  if (it == open_->end()) {
    if (open_->size() >= maxOpen_) evictOldest();
    open_->emplace_back(id, udpSuperframeReassembly{});
    it = open_->end() - 1;
    udpSuperframeReassembly& r = it->second;
    r.totalLength = total;
    r.fragmentCount = count;
    r.parts.resize(count);
    r.createdAt = now;
    r.order = ++created_;
  }
  udpSuperframeReassembly& r = it->second;
  if (r.totalLength != total || r.fragmentCount != count) {
    erase(it);
    return fail("UDP superframe metadata changed");
  }
  if (r.parts[index].empty()) {  // a repeated fragment changes nothing
    // Fragments that already exceed the total can never complete well; fail
    // now rather than hold up to 128 datagrams until the last one arrives.
    if (r.receivedBytes + body.size() > r.totalLength) {
      erase(it);
      return fail("UDP superframe length mismatch");
    }
    r.parts[index].assign(body.begin(), body.end());
    r.received++;
    r.receivedBytes += body.size();
  }
  if (r.received < r.fragmentCount) return SuperframeStep{true, {}};

  udpSuperframeReassembly done = std::move(r);
  erase(it);
  if (done.receivedBytes != done.totalLength) return fail("UDP superframe length mismatch");
  reassembled_.resize(done.totalLength);
  size_t off = 0;
  for (const auto& part : done.parts) {
    std::memcpy(reassembled_.data() + off, part.data(), part.size());
    off += part.size();
  }
  return SuperframeStep{true, std::span<const uint8_t>(reassembled_)};
}

}  // namespace q7

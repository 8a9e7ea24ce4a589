#include "flow/fakeip.h"

#include <algorithm>

#include "flow/classifier.h"

namespace q7::flow {

uint32_t ip4ToUint(const IPv4& a) {
  return (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
}

IPv4 uintToAddr(uint32_t v) {
  return IPv4{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
              static_cast<uint8_t>(v)};
}

Result<std::shared_ptr<FakeIP>> NewFakeIP(std::string_view cidr, std::chrono::nanoseconds ttl, Clock* clock) {
  auto p = parsePrefix(cidr);
  if (!p) return fail("netip.ParsePrefix(" + std::string(cidr) + "): invalid prefix");
  if (p->addr.is6) return fail("fakeip: only IPv4 pools are supported");
  uint32_t bits = static_cast<uint32_t>(p->bits);
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  uint32_t net = ip4ToUint(IPv4{p->addr.bytes[0], p->addr.bytes[1], p->addr.bytes[2], p->addr.bytes[3]}) & mask;
  uint32_t n = bits == 0 ? 0 : uint32_t(1) << (32 - bits);  // 2^32 wraps to 0 in 32 bits
  // The first and last addresses stay unused: a /29 has n = 8, giving base net + 1 and size 6. A
  // /32, a /31 and the wrapped /0 stop here.
  if (n <= 2) return fail("fakeip: pool too small");
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = std::chrono::minutes(30);
  return std::shared_ptr<FakeIP>(new FakeIP(net + 1, n - 2, ttl, clock ? *clock : systemClock()));
}

IPv4 FakeIP::Allocate(std::string_view domain) {
  std::string d = normalizeDomain(domain);
  std::lock_guard lk(mu_);
  WallTime now = clock_.now();
  // An entry past its ttl is still reused while it is in the map; expiry only lets claimSlotLocked
  // take its slot.
  if (auto it = byDomain_.find(d); it != byDomain_.end()) {
    it->second->lastSeen = now;
    return uintToAddr(it->second->ip);
  }
  uint32_t ip = claimSlotLocked(now);
  auto e = std::make_shared<fakeEntry>(fakeEntry{d, ip, now});
  byDomain_.emplace(std::move(d), e);
  byIP_.emplace(ip, std::move(e));
  return uintToAddr(ip);
}

uint32_t FakeIP::claimSlotLocked(WallTime now) {
  const fakeEntry* oldest = nullptr;
  for (uint32_t i = 0; i < size_; ++i) {
    uint32_t slot = static_cast<uint32_t>((uint64_t(i) + cursor_) % size_);
    uint32_t ip = base_ + slot;
    if (std::find(reserved_.begin(), reserved_.end(), ip) != reserved_.end()) continue;
    auto it = byIP_.find(ip);
    if (it == byIP_.end() || now - it->second->lastSeen >= ttl_) {
      if (it != byIP_.end()) evictLocked(ip);
      cursor_ = (slot + 1) % size_;
      return ip;
    }
    if (!oldest || it->second->lastSeen < oldest->lastSeen) oldest = it->second.get();
  }
  uint32_t ip = oldest->ip;  // every slot is live: the least recently used goes
  evictLocked(ip);
  return ip;
}

void FakeIP::Reserve(const IPv4& a) {
  uint32_t ip = ip4ToUint(a);
  if (!Contains(ip)) return;
  std::lock_guard lk(mu_);
  if (std::find(reserved_.begin(), reserved_.end(), ip) != reserved_.end()) return;
  if (reserved_.size() + 1 >= size_) return;  // one address at least stays to hand out
  reserved_.push_back(ip);
  evictLocked(ip);
}

void FakeIP::evictLocked(uint32_t ip) {
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return;
  byDomain_.erase(it->second->domain);
  byIP_.erase(it);
}

std::optional<std::string> FakeIP::Lookup(const std::optional<IPAddr>& addr) {
  if (!addr || addr->is6) return std::nullopt;
  uint32_t ip = ip4ToUint(IPv4{addr->bytes[0], addr->bytes[1], addr->bytes[2], addr->bytes[3]});
  std::lock_guard lk(mu_);
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return std::nullopt;
  it->second->lastSeen = clock_.now();
  return it->second->domain;
}

bool FakeIP::Contains(const std::optional<IPAddr>& addr) const {
  if (!addr || addr->is6) return false;
  return Contains(ip4ToUint(IPv4{addr->bytes[0], addr->bytes[1], addr->bytes[2], addr->bytes[3]}));
}

size_t FakeIP::allocated() const {
  std::lock_guard lk(mu_);
  return byIP_.size();
}

}  // namespace q7::flow

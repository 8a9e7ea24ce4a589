#include "flow/splitter.h"

#include <cstring>

#include "base/bytes.h"
#include "flow/fakeip.h"

namespace q7::flow {
namespace {

IPAddr v4At(const uint8_t* p) {
  IPAddr a;
  std::memcpy(a.bytes.data(), p, 4);
  return a;
}

// An IPv6 address, turned into its IPv4 value when it is IPv4-mapped.
IPAddr v6At(const uint8_t* p) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p, mapped, 12) == 0) return v4At(p + 12);
  IPAddr a;
  a.is6 = true;
  std::memcpy(a.bytes.data(), p, 16);
  return a;
}

}  // namespace

// Mixes in only fields that equality also compares, so equal keys hash alike.
size_t flowKeyHash::operator()(const flowKey& k) const {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.src.bytes.data(), k.src.is6 ? 16 : 4);
  mix(k.dst.bytes.data(), k.dst.is6 ? 16 : 4);
  uint8_t rest[5] = {k.proto, static_cast<uint8_t>(k.srcPort >> 8), static_cast<uint8_t>(k.srcPort),
                     static_cast<uint8_t>(k.dstPort >> 8), static_cast<uint8_t>(k.dstPort)};
  mix(rest, 5);
  return h;
}

std::optional<flowKey> parseFlowKey(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20) return std::nullopt;
  flowKey k;
  const uint8_t* p = pkt.data();
  size_t ports = 0;
  switch (p[0] >> 4) {
    case 4: {
      size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
      // The header length counts 4-byte words, and the ports right behind it must be present too:
      // a nibble of 5 gives 20 bytes and needs a packet of at least 24.
      if (hl < 20 || pkt.size() < hl + 4) return std::nullopt;
      k.proto = p[9];
      k.src = v4At(p + 12);
      k.dst = v4At(p + 16);
      ports = hl;
      break;
    }
    case 6:
      if (pkt.size() < 44) return std::nullopt;
      k.proto = p[6];
      k.src = v6At(p + 8);
      k.dst = v6At(p + 24);
      ports = 40;
      break;
    default:
      return std::nullopt;
  }
  // Other protocols keep both ports at zero, so their packets between the same two addresses share
  // one flow entry.
  if (k.proto == 6 || k.proto == 17) {
    k.srcPort = loadBE16(p + ports);
    k.dstPort = loadBE16(p + ports + 2);
  }
  return k;
}

std::span<const uint8_t> udpPayload(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20) return {};
  const uint8_t* p = pkt.data();
  if ((p[0] >> 4) == 4) {
    size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (p[9] != 17 || hl < 20 || pkt.size() < hl + 8) return {};
    return pkt.subspan(hl + 8);
  }
  if ((p[0] >> 4) == 6) {
    if (pkt.size() < 48 || p[6] != 17) return {};
    return pkt.subspan(48);
  }
  return {};
}

Disposition Splitter::Classify(std::span<const uint8_t> pkt, WallTime now) {
  auto k = parseFlowKey(pkt);
  if (!k) return Disposition::Pass;
  if (k->dstPort != 53) return decide(*k, now);
  if (!dns_) return Disposition::Pass;
  auto payload = udpPayload(pkt);
  if (payload.empty() || !dns_->Handles(payload)) return Disposition::Pass;
  consumedDNS_.fetch_add(1);
  return Disposition::Consume;
}

Disposition Splitter::decide(const flowKey& k, WallTime now) {
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(k); it != flows_.end()) {
      it->second.lastSeen = now;
      return it->second.disposition;
    }
  }
  FakeIP* pool = engine_->fakeIP();
  Disposition d = pool && pool->Contains(k.dst) ? Disposition::Consume : Disposition::Pass;
  // The lock was dropped for the pool lookup, so another thread may have stored this key
  // meanwhile; the later write replaces it.
  std::lock_guard lk(mu_);
  sweepLocked(now);
  flows_[k] = flowState{d, now};
  return d;
}

void Splitter::sweepLocked(WallTime now) {
  // Sweeping starts only at 2048 entries and removes just those idle for over five minutes, so the
  // table can grow past that size while its flows are fresh.
  if (flows_.size() < kSplitterSweepAt) return;
  std::erase_if(flows_, [&](const auto& e) { return now - e.second.lastSeen > kSplitterTTL; });
}

size_t Splitter::flowCount() {
  std::lock_guard lk(mu_);
  return flows_.size();
}

}  // namespace q7::flow

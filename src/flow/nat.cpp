#include "flow/nat.h"

#include <cstring>

#include "base/bytes.h"
#include "base/inet_checksum.h"

namespace q7::flow {
namespace {

constexpr auto kTimeWaitLinger = std::chrono::seconds(150);
constexpr uint8_t kRST = 0x04;

uint32_t u32(const uint8_t* p) { return loadBE32(p); }

}  // namespace

void checksumReplace(uint8_t* check, const uint8_t* oldBytes, const uint8_t* newBytes, size_t len) {
  // HC' = ~(~HC + ~m + m'), over 16-bit words of the (even-length) field.
  uint64_t sum = static_cast<uint16_t>(~loadBE16(check));
  // Replacing port 80 (0x0050) by 1 under checksum 0x1234: 0xEDCB + 0xFFAF + 0x0001 = 0x1ED7B,
  // which folds to 0xED7C and inverts to 0x1283.
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint16_t>(~loadBE16(oldBytes + i));
  sum = checksumAdd(sum, newBytes, len);
  storeBE16(check, static_cast<uint16_t>(~checksumFold(sum)));
}

namespace {

// Rewrites the addresses at ip+12/ip+16 and, when ports are present, the
// ports at t/t+2, fixing the IP header checksum and the transport checksum.
void rewrite(uint8_t* ip, uint8_t* t, uint8_t proto, const IPv4& src, uint16_t sport, const IPv4& dst,
             uint16_t dport) {
  uint8_t oldAddrs[8], newAddrs[8];
  std::memcpy(oldAddrs, ip + 12, 8);
  std::memcpy(newAddrs, src.data(), 4);
  std::memcpy(newAddrs + 4, dst.data(), 4);
  // A later fragment passes null: it has no transport header, and the first fragment's checksum
  // already took in the new addresses.
  if (t) {
    uint8_t* check = proto == 6 ? t + 16 : t + 6;
    // Zero in a UDP checksum over IPv4 means none was computed; adjusting it would turn it into a
    // wrong one.
    bool udpNone = proto == 17 && loadBE16(check) == 0;
    if (!udpNone) {
      uint8_t oldPorts[4], newPorts[4];
      std::memcpy(oldPorts, t, 4);
      storeBE16(newPorts, sport);
      storeBE16(newPorts + 2, dport);
      checksumReplace(check, oldAddrs, newAddrs, 8);
      checksumReplace(check, oldPorts, newPorts, 4);
      // A computed zero has to be sent as 0xFFFF, or the receiver would take it for no checksum.
      if (proto == 17 && loadBE16(check) == 0) storeBE16(check, 0xFFFF);
    }
    storeBE16(t, sport);
    storeBE16(t + 2, dport);
  }
  checksumReplace(ip + 10, oldAddrs, newAddrs, 8);
  std::memcpy(ip + 12, newAddrs, 8);
}

}  // namespace

std::shared_ptr<natFlow> natTable::createLocked(const origKey& k) {
  auto& ports = portsFor(k.proto);
  for (int i = 0; i < 65536 - 1024; ++i) {
    uint16_t p = nextPort_;
    nextPort_ = nextPort_ == 65535 ? 1024 : static_cast<uint16_t>(nextPort_ + 1);
    if (ports.contains(p)) continue;
    auto f = std::make_shared<natFlow>();
    f->proto = k.proto;
    storeBE32(f->client.data(), k.client);
    storeBE32(f->dst.data(), k.dst);
    f->clientPort = k.clientPort;
    f->dstPort = k.dstPort;
    f->stackPort = p;
    ports[p] = f;
    byOrig_[k] = f;
    return f;
  }
  return nullptr;
}

natResult natTable::translateIn(uint8_t* pkt, size_t len, const std::function<bool()>& admit) {
  if (len < 20 || (pkt[0] >> 4) != 4) return natResult::Drop;
  size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  uint8_t proto = pkt[9];
  if (hl < 20 || len < hl || (proto != 6 && proto != 17)) return natResult::Drop;
  uint16_t frag = loadBE16(pkt + 6);
  bool more = frag & 0x2000;
  uint16_t offset = frag & 0x1FFF;
  uint16_t id = loadBE16(pkt + 4);
  auto now = clock_.now();
  std::unique_lock lk(mu_);
  if (offset != 0) {
    auto it = fragIn_.find(fragKey{u32(pkt + 12), u32(pkt + 16), id, proto});
    if (it == fragIn_.end()) return natResult::Drop;  // its first fragment was not seen
    it->second.flow->lastIn = now;
    rewrite(pkt, nullptr, proto, alias_, 0, stack_, 0);
    if (!more) fragIn_.erase(it);
    return natResult::Inject;
  }
  size_t th = proto == 6 ? 20 : 8;
  if (len < hl + th) return natResult::Drop;
  uint8_t* t = pkt + hl;
  origKey k{proto, u32(pkt + 12), u32(pkt + 16), loadBE16(t), loadBE16(t + 2)};
  const bool syn = proto == 6 && (t[13] & 0x12) == 0x02;
  auto existing = [&]() -> std::shared_ptr<natFlow> {
    auto it = byOrig_.find(k);
    if (it == byOrig_.end()) return nullptr;
    // A finished TCP flow keeps its mapping for the stack's closing
    // segments; only a new SYN starts over.
    if (!it->second->released || (proto == 6 && !syn)) return it->second;
    return nullptr;
  };
  std::shared_ptr<natFlow> f = existing();
  if (!f) {
    if (proto == 6 && !syn) return natResult::Drop;  // only a SYN opens a TCP flow
    if (proto == 6) {
      // Admission may close an evicted flow, which sends through this
      // table: it runs without the lock.
      lk.unlock();
      if (!admit()) return natResult::Refused;
      lk.lock();
      f = existing();
      if (f) {
        lk.unlock();
        if (onAbandoned_) onAbandoned_();  // a retransmission raced us: give the slot back
        lk.lock();
      }
    }
    if (!f) {
      f = createLocked(k);
      if (!f) {
        lk.unlock();
        if (proto == 6 && onAbandoned_) onAbandoned_();
        return natResult::Drop;
      }
      if (proto == 6) f->clientISN = loadBE32(t + 4);
    }
  }
  f->lastIn = now;
  if (more) fragIn_[fragKey{k.client, k.dst, id, proto}] = fragEntry{f, now};
  rewrite(pkt, t, proto, alias_, f->stackPort, stack_, kStackListenPort);
  // A reset the stack takes (it must carry exactly the next sequence
  // number) ends a handshake: the client refused our SYN-ACK, as a port
  // scan does.
  if (proto == 6 && (t[13] & kRST) && loadBE32(t + 4) == f->clientISN + 1 && abandonLocked(f)) {
    lk.unlock();
    if (onAbandoned_) onAbandoned_();
  }
  return natResult::Inject;
}

bool natTable::abandonLocked(const std::shared_ptr<natFlow>& f) {
  if (f->proto != 6 || f->bound || f->released) return false;
  f->released = true;  // a late accept finds nothing to bind
  eraseLocked(*f);
  return true;
}

bool natTable::translateOut(uint8_t* pkt, size_t len) {
  if (len < 20 || (pkt[0] >> 4) != 4) return false;
  size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  uint8_t proto = pkt[9];
  if (hl < 20 || len < hl || (proto != 6 && proto != 17)) return false;
  uint16_t frag = loadBE16(pkt + 6);
  bool more = frag & 0x2000;
  uint16_t offset = frag & 0x1FFF;
  uint16_t id = loadBE16(pkt + 4);
  std::unique_lock lk(mu_);
  if (offset != 0) {
    auto it = fragOut_.find(fragKey{0, 0, id, proto});
    if (it == fragOut_.end()) return false;
    auto f = it->second.flow;
    if (!more) fragOut_.erase(it);
    rewrite(pkt, nullptr, proto, f->dst, 0, f->client, 0);
    return true;
  }
  size_t th = proto == 6 ? 20 : 8;
  if (len < hl + th) return false;
  uint8_t* t = pkt + hl;
  auto& ports = portsFor(proto);
  auto it = ports.find(loadBE16(t + 2));
  if (it == ports.end()) return false;
  auto f = it->second;
  if (more) fragOut_[fragKey{0, 0, id, proto}] = fragEntry{f, clock_.now()};
  rewrite(pkt, t, proto, f->dst, f->dstPort, f->client, f->clientPort);
  // The stack reset a connection it never accepted: that handshake is over.
  if (proto == 6 && (t[13] & kRST) && abandonLocked(f)) {
    lk.unlock();
    if (onAbandoned_) onAbandoned_();
  }
  return true;
}

std::shared_ptr<natFlow> natTable::byStackPort(uint8_t proto, uint16_t port) {
  std::lock_guard lk(mu_);
  auto& ports = portsFor(proto);
  auto it = ports.find(port);
  return it == ports.end() ? nullptr : it->second;
}

void natTable::eraseLocked(const natFlow& f) {
  auto& ports = portsFor(f.proto);
  if (auto it = ports.find(f.stackPort); it != ports.end() && it->second.get() == &f) ports.erase(it);
  origKey k{f.proto, u32(f.client.data()), u32(f.dst.data()), f.clientPort, f.dstPort};
  // Compares the flow itself: a new SYN on the same four-tuple may have given this entry to a
  // later flow, which must keep it.
  if (auto it = byOrig_.find(k); it != byOrig_.end() && it->second.get() == &f) byOrig_.erase(it);
}

void natTable::release(const std::shared_ptr<natFlow>& f) {
  std::lock_guard lk(mu_);
  f->released = true;
  f->releasedAt = clock_.now();
  f->udpConn.reset();
  if (f->proto == 17) eraseLocked(*f);
}

void natTable::drop(const std::shared_ptr<natFlow>& f) {
  std::lock_guard lk(mu_);
  if (f->bound || f->released) return;
  f->released = true;
  eraseLocked(*f);
}

void natTable::sweep() {
  auto now = clock_.now();
  size_t abandoned = 0;
  {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<natFlow>> gone;
    for (auto* ports : {&tcpPorts_, &udpPorts_}) {
      for (const auto& [port, f] : *ports) {
        if (f->released ? now - f->releasedAt > kTimeWaitLinger
                        : !f->bound && now - f->lastIn > (f->proto == 6 ? kHandshakeLimit : kReassemblyLimit))
          gone.push_back(f);
      }
    }
    for (const auto& f : gone) {
      if (abandonLocked(f)) ++abandoned;
      else eraseLocked(*f);
    }
    std::erase_if(fragIn_, [&](const auto& e) { return now - e.second.at > kReassemblyLimit; });
    std::erase_if(fragOut_, [&](const auto& e) { return now - e.second.at > kReassemblyLimit; });
  }
  for (size_t i = 0; i < abandoned && onAbandoned_; ++i) onAbandoned_();
}

bool natTable::bindFlow(const std::shared_ptr<natFlow>& f) {
  std::lock_guard lk(mu_);
  if (f->bound || f->released) return false;
  f->bound = true;
  return true;
}

std::shared_ptr<void> natTable::udpConn(const std::shared_ptr<natFlow>& f) {
  std::lock_guard lk(mu_);
  return f->released ? nullptr : f->udpConn;
}

bool natTable::bindUDP(const std::shared_ptr<natFlow>& f, std::shared_ptr<void> conn) {
  std::lock_guard lk(mu_);
  if (f->bound || f->released) return false;
  f->bound = true;
  f->udpConn = std::move(conn);
  return true;
}

size_t natTable::size() {
  std::lock_guard lk(mu_);
  return tcpPorts_.size() + udpPorts_.size();
}

}  // namespace q7::flow

#pragma once
// Data sessions the control component creates on "open" and the data node
// serves.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/crypto.h"

namespace q7ts {

struct ServerSession {
  uint32_t id = 0;
  std::string key;          // 32 raw bytes
  std::string cipher;       // "aes-128-gcm" or "chacha20-poly1305"
  std::array<uint8_t, 4> tunnelIP{};
  int64_t mtu = 0;
  std::string transport;    // what the server chose
  std::unique_ptr<q7::Aead> aead;
};

// The calling thread's own cipher for a session: one cipher context serves
// one thread at a time, so the node's parallel workers each keep theirs (a
// few sessions per thread, the least recently made one replaced).
inline q7::Aead* threadCipher(const ServerSession& s) {
  struct entry {
    uint32_t id = 0;
    std::string key;
    std::unique_ptr<q7::Aead> aead;
  };
  thread_local std::array<entry, 4> cache;
  thread_local size_t nextSlot = 0;
  for (entry& e : cache)
    if (e.aead && e.id == s.id && e.key == s.key) return e.aead.get();
  auto a = q7::Aead::create(s.cipher == "aes-128-gcm" ? q7::Aead::Algo::Aes128Gcm : q7::Aead::Algo::ChaCha20Poly1305,
                            s.key);
  if (!a) return s.aead.get();
  entry& e = cache[nextSlot++ % cache.size()];
  e = entry{s.id, s.key, std::move(*a)};
  return e.aead.get();
}

class SessionRegistry {
 public:
  // Stores a session and returns it (shared with the data node).
  std::shared_ptr<ServerSession> add(std::shared_ptr<ServerSession> s) {
    std::lock_guard lk(mu_);
    byId_[s->id] = s;
    return s;
  }
  std::shared_ptr<ServerSession> find(uint32_t id) const {
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return byId_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<ServerSession>> byId_;
};

}  // namespace q7ts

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

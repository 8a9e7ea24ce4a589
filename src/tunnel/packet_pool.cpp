/*
 * Keeps returned packet buffers on a free list guarded by mu_ and hands them out again from its
 * back, allocating when it runs dry. Buffers come back through put or putAll until the list holds
 * kMaxFree.
 */
#include "tunnel/packet_pool.h"

#include <cstring>

namespace q7 {

void packetBuffer::assign(std::span<const uint8_t> pkt) {
  if (cap_ < pkt.size()) {
    mem_.reset(new uint8_t[pkt.size()]);
    cap_ = pkt.size();
  }
  // memcpy must not get a null pointer even for zero bytes, so an empty packet just sets the
  // length to 0.
  if (!pkt.empty()) std::memcpy(mem_.get(), pkt.data(), pkt.size());
  len_ = pkt.size();
}

packetBuffer packetPool::get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      packetBuffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return packetBuffer(kPacketBufferCap);
}

void packetPool::getMany(std::vector<packetBuffer>& out, size_t n) {
  {
    std::lock_guard lk(mu_);
    while (n > 0 && !free_.empty()) {
      out.push_back(std::move(free_.back()));
      free_.pop_back();
      --n;
    }
  }
  for (; n > 0; --n) out.emplace_back(kPacketBufferCap);
}

void packetPool::put(packetBuffer b) {
  if (b.capacity() == 0) return;
  std::lock_guard lk(mu_);
  if (free_.size() >= kMaxFree) return;
  // Reserved at the first return, so later push_backs don't reallocate under the lock.
  if (free_.capacity() == 0) free_.reserve(kMaxFree);
  free_.push_back(std::move(b));
}

void packetPool::putAll(std::span<packetBuffer> bufs) {
  std::lock_guard lk(mu_);
  if (free_.capacity() == 0) free_.reserve(kMaxFree);
  for (auto& b : bufs) {
    // A skipped buffer stays with the caller, who still owns its memory.
    if (b.capacity() == 0 || free_.size() >= kMaxFree) continue;
    free_.push_back(std::move(b));
  }
}

size_t packetPool::freeCount() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

packetPool& packetBufferPool() {
  static packetPool* pool = new packetPool;  // never destroyed: detached loop tasks may still return buffers at exit
  return *pool;
}

}  // namespace q7

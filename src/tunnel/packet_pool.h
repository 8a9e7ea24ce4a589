#pragma once
// Packet buffers of the data loop and the process-wide pool that recycles
// them, so that a warm loop moves packets without allocating.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace q7 {

inline constexpr size_t kPacketBufferCap = 2048;

// One owned byte buffer holding one packet. Move-only: ownership moves with
// the buffer from task to task through the loop's queues.
class packetBuffer {
 public:
  packetBuffer() = default;
  explicit packetBuffer(size_t cap) : mem_(new uint8_t[cap]), cap_(cap) {}
  packetBuffer(packetBuffer&& o) noexcept : mem_(std::move(o.mem_)), cap_(o.cap_), len_(o.len_) {
    o.cap_ = o.len_ = 0;
  }
  packetBuffer& operator=(packetBuffer&& o) noexcept {
    mem_ = std::move(o.mem_);
    cap_ = o.cap_;
    len_ = o.len_;
    o.cap_ = o.len_ = 0;
    return *this;
  }

  size_t capacity() const { return cap_; }
  size_t size() const { return len_; }
  std::span<uint8_t> data() { return {mem_.get(), len_}; }
  std::span<const uint8_t> data() const { return {mem_.get(), len_}; }

  // Makes the buffer hold a copy of pkt. A buffer too small for it is
  // replaced by one of exactly the packet's length.
  void assign(std::span<const uint8_t> pkt);

 private:
  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

class packetPool {
 public:
  // Free buffers kept for reuse; any beyond this are released.
  static constexpr size_t kMaxFree = 1024;

  // A free buffer, or a new one of kPacketBufferCap bytes; empty (size 0).
  packetBuffer get();
  // Appends n buffers to out (free ones first, then new ones): one lock for
  // a whole device read.
  void getMany(std::vector<packetBuffer>& out, size_t n);
  void put(packetBuffer b);
  void putAll(std::span<packetBuffer> bufs);  // one lock for a whole batch
  size_t freeCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<packetBuffer> free_;
};

// The one pool shared by every data loop of the process.
packetPool& packetBufferPool();

}  // namespace q7

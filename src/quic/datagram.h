#pragma once
// A bounded FIFO of datagram payloads: a fixed ring of slots whose buffers
// are reused, so a steady flow of datagrams allocates nothing (a slot's
// buffer grows to the largest payload it carried, at most capacity of them).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace q7::quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
  bool full() const { return count_ == slots_.size(); }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // false when full.
  bool push(std::span<const uint8_t> payload) {
    if (full()) return false;
    slots_[(head_ + count_) % slots_.size()].assign(payload.begin(), payload.end());
    ++count_;
    return true;
  }
  const std::vector<uint8_t>& front() const { return slots_[head_]; }
  void pop() {
    if (empty()) return;
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void clear() { head_ = count_ = 0; }

 private:
  std::vector<std::vector<uint8_t>> slots_;
  size_t head_ = 0, count_ = 0;
};

// The largest DATAGRAM payload in a short-header packet of packetSize bytes
// with a destination connection id of dcidLen bytes, also bounded by the
// peer's max_datagram_frame_size (which counts the frame's type and length).
size_t maxDatagramPayloadFor(size_t packetSize, size_t dcidLen, uint64_t peerMaxFrameSize);

}  // namespace q7::quic

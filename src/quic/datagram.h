#pragma once
// A bounded FIFO of datagram payloads whose buffers are reused, so a steady
// flow of datagrams does not allocate per packet.
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

namespace q7::quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(size_t capacity) : capacity_(capacity) {}
  bool full() const { return q_.size() >= capacity_; }
  bool empty() const { return q_.empty(); }
  size_t size() const { return q_.size(); }
  // false when full.
  bool push(std::span<const uint8_t> payload) {
    if (full()) return false;
    std::vector<uint8_t> b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
    b.assign(payload.begin(), payload.end());
    q_.push_back(std::move(b));
    return true;
  }
  const std::vector<uint8_t>& front() const { return q_.front(); }
  void pop() {
    if (free_.size() < capacity_) free_.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  void clear() {
    while (!q_.empty()) pop();
  }

 private:
  size_t capacity_;
  std::deque<std::vector<uint8_t>> q_;
  std::vector<std::vector<uint8_t>> free_;
};

// The largest DATAGRAM payload in a short-header packet of packetSize bytes
// with a destination connection id of dcidLen bytes, also bounded by the
// peer's max_datagram_frame_size (which counts the frame's type and length).
size_t maxDatagramPayloadFor(size_t packetSize, size_t dcidLen, uint64_t peerMaxFrameSize);

}  // namespace q7::quic

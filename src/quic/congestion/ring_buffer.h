#pragma once
// A growable FIFO ring. Storage doubles when full and never shrinks, so a
// steady state costs no allocation.
#include <cstddef>
#include <utility>
#include <vector>

namespace q7::quic {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t initialSlots = 256) : ring_(initialSlots) {}

  void PushBack(const T& x) {
    if (full_ || ring_.empty()) grow();
    ring_[tailPos_] = x;
    tailPos_ = (tailPos_ + 1) % ring_.size();
    if (tailPos_ == headPos_) full_ = true;
  }

  void PopFront() {
    if (Len() == 0) return;
    // Overwritten so that whatever the element owned is released now, not when the slot is next
    // used.
    ring_[headPos_] = T{};
    headPos_ = (headPos_ + 1) % ring_.size();
    full_ = false;
  }

  void Clear() {
    while (Len() > 0) PopFront();
  }

  size_t Len() const {
    if (full_) return ring_.size();
    if (ring_.empty()) return 0;
    return (tailPos_ + ring_.size() - headPos_) % ring_.size();
  }
  bool Empty() const { return Len() == 0; }
  size_t Capacity() const { return ring_.size(); }

  T& At(size_t i) { return ring_[(headPos_ + i) % ring_.size()]; }
  const T& At(size_t i) const { return ring_[(headPos_ + i) % ring_.size()]; }
  T& Front() { return At(0); }
  const T& Front() const { return At(0); }
  T& Back() { return At(Len() - 1); }
  const T& Back() const { return At(Len() - 1); }

 private:
  void grow() {
    size_t oldSize = ring_.size();
    size_t n = Len();
    std::vector<T> next(oldSize == 0 ? 1 : oldSize * 2);
    // Unrolls the wrapped order: with 4 slots and the head at 3, slots 3, 0, 1, 2 become 0 to 3 of
    // 8.
    for (size_t i = 0; i < n; ++i) next[i] = std::move(At(i));
    ring_ = std::move(next);
    headPos_ = 0;
    tailPos_ = n;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t headPos_ = 0;
  size_t tailPos_ = 0;
  bool full_ = false;
};

}  // namespace q7::quic

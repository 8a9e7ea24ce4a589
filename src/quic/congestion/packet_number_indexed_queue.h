#pragma once
// Records indexed by packet number: slot i holds packet firstPacket + i.
// Numbers skipped on insertion get empty slots; lookups are constant time.
#include <cstdint>

#include "quic/congestion/ring_buffer.h"

namespace q7::quic {

template <class T>
class PacketNumberIndexedQueue {
 public:
  // Appends n's record; n must lie beyond every number already held.
  bool Emplace(int64_t n, const T& record) {
    if (n == -1) return false;
    if (numberOfPresentEntries_ == 0) {
      entries_.Clear();
      entries_.PushBack(Slot{true, record});
      numberOfPresentEntries_ = 1;
      firstPacket_ = n;
      return true;
    }
    int64_t last = firstPacket_ + int64_t(entries_.Len()) - 1;
    if (n <= last) return false;
    for (int64_t skipped = last + 1; skipped < n; ++skipped) entries_.PushBack(Slot{});
    entries_.PushBack(Slot{true, record});
    ++numberOfPresentEntries_;
    return true;
  }

  const T* GetEntry(int64_t n) const {
    if (n == -1 || entries_.Empty() || firstPacket_ == -1 || n < firstPacket_) return nullptr;
    int64_t offset = n - firstPacket_;
    if (offset >= int64_t(entries_.Len())) return nullptr;
    const Slot& s = entries_.At(size_t(offset));
    return s.present ? &s.record : nullptr;
  }

  // Forgets every slot below n.
  void RemoveUpTo(int64_t n) {
    while (!entries_.Empty() && firstPacket_ != -1 && firstPacket_ < n) {
      if (entries_.Front().present) --numberOfPresentEntries_;
      entries_.PopFront();
      ++firstPacket_;
    }
    clearup();
  }

  int64_t FirstPacket() const { return firstPacket_; }
  int64_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  size_t Slots() const { return entries_.Len(); }

 private:
  struct Slot {
    bool present = false;
    T record{};
  };

  void clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++firstPacket_;
    }
    if (entries_.Empty()) firstPacket_ = -1;
  }

  RingBuffer<Slot> entries_{256};
  int64_t numberOfPresentEntries_ = 0;
  int64_t firstPacket_ = -1;
};

}  // namespace q7::quic

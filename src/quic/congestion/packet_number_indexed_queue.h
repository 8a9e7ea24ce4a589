#pragma once
// Records indexed by packet number, for the packets from firstPacket on.
// Numbers skipped on insertion (packets that carried only ACKs, probes)
// have no record. Only present records are stored, each with its number:
// a receiver that sends hundreds of thousands of ACK-only packets between
// two tracked ones must not pay a slot for each. Records are kept in
// ascending order, so a lookup is one index step while the tracked numbers
// run without gaps (an upload) and a binary search otherwise.
#include <algorithm>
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
      entries_.PushBack(Entry{n, record});
      numberOfPresentEntries_ = 1;
      firstPacket_ = n;
      return true;
    }
    if (n <= entries_.Back().number) return false;
    entries_.PushBack(Entry{n, record});
    ++numberOfPresentEntries_;
    return true;
  }

  const T* GetEntry(int64_t n) const {
    if (n == -1 || entries_.Empty() || firstPacket_ == -1 || n < firstPacket_ || n > entries_.Back().number)
      return nullptr;
    // Numbers ascend strictly, so n sits at an index no greater than its
    // distance from the first one.
    size_t hi = size_t(std::min<int64_t>(n - firstPacket_, int64_t(entries_.Len()) - 1));
    if (entries_.At(hi).number == n) return &entries_.At(hi).record;
    size_t lo = 0;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (entries_.At(mid).number < n)
        lo = mid + 1;
      else
        hi = mid;
    }
    return entries_.At(lo).number == n ? &entries_.At(lo).record : nullptr;
  }

  // Forgets every packet below n.
  void RemoveUpTo(int64_t n) {
    while (!entries_.Empty() && entries_.Front().number < n) {
      entries_.PopFront();
      --numberOfPresentEntries_;
    }
    firstPacket_ = entries_.Empty() ? -1 : entries_.Front().number;
  }

  int64_t FirstPacket() const { return firstPacket_; }
  int64_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  // Packet numbers spanned from the first held to the last, with the gaps.
  size_t Slots() const { return entries_.Empty() ? 0 : size_t(entries_.Back().number - firstPacket_ + 1); }
  // Records the storage has room for (it grows by doubling).
  size_t Capacity() const { return entries_.Capacity(); }

 private:
  struct Entry {
    int64_t number = -1;
    T record{};
  };

  RingBuffer<Entry> entries_{256};
  int64_t numberOfPresentEntries_ = 0;
  int64_t firstPacket_ = -1;
};

}  // namespace q7::quic

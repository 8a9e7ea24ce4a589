/*
 * Buffers both directions of a QUIC stream by absolute byte offset. For sending, write queues
 * bytes, next proposes a chunk without changing anything, copy fetches its bytes and onSent
 * records it; onAcked and onLost then report its fate. Sent bytes stay buffered until everything
 * before them is acknowledged too, so lost ranges can be copied again. For receiving, insert parks
 * data that lies beyond a gap, and read or takeAll hand out the contiguous part.
 */
#include "quic/stream.h"

#include <algorithm>

namespace q7::quic {

size_t SendBuffer::write(std::span<const uint8_t> data, size_t capacity) {
  if (finQueued_) return 0;
  // Sent but unacknowledged bytes still take up room, so the count accepted may be less than
  // offered, or 0.
  size_t room = capacity > buf_.size() ? capacity - buf_.size() : 0;
  size_t n = std::min(room, data.size());
  buf_.insert(buf_.end(), data.begin(), data.begin() + long(n));
  return n;
}

bool SendBuffer::hasPending() const {
  return !lost_.empty() || finLost_ || sentEnd_ < writtenEnd() || (finQueued_ && !finSent_);
}

std::optional<SendBuffer::Chunk> SendBuffer::next(uint64_t maxLen, uint64_t maxNew) const {
  if (!lost_.empty()) {
    auto [off, end] = *lost_.begin();
    uint64_t len = std::min(end - off, maxLen);
    // Resends ignore maxNew, because flow control counts each offset once. The fin is repeated
    // only if it had already been sent.
    if (len > 0) return Chunk{off, len, finQueued_ && off + len == writtenEnd() && finSent_, false};
  }
  if (finLost_ && sentEnd_ == writtenEnd()) return Chunk{writtenEnd(), 0, true, false};
  uint64_t avail = writtenEnd() - sentEnd_;
  uint64_t len = std::min({avail, maxLen, maxNew});
  bool fin = finQueued_ && sentEnd_ + len == writtenEnd();
  // An empty chunk is worth sending only to carry a fin that has not gone out yet.
  if (len == 0 && !(fin && !finSent_)) return std::nullopt;
  return Chunk{sentEnd_, len, fin, true};
}

void SendBuffer::copy(uint64_t offset, uint64_t length, uint8_t* out) const {
  auto from = buf_.begin() + long(offset - base_);
  std::copy(from, from + long(length), out);
}

namespace {
// Removes [off, end) from a set of ranges.
void subtract(std::map<uint64_t, uint64_t>& m, uint64_t off, uint64_t end) {
  // Steps back one range, as the one starting before off may reach past it. Cutting [30, 50) out
  // of [0, 100) leaves [0, 30) and [50, 100).
  auto it = m.lower_bound(off);
  if (it != m.begin()) --it;
  while (it != m.end() && it->first < end) {
    uint64_t a = it->first, b = it->second;
    if (b <= off) {
      ++it;
      continue;
    }
    it = m.erase(it);
    if (a < off) m[a] = off;
    if (b > end) {
      m[end] = b;
      break;
    }
  }
}
void add(std::map<uint64_t, uint64_t>& m, uint64_t off, uint64_t end) {
  if (off >= end) return;
  // Clearing the span first keeps ranges disjoint and guarantees that emplace inserts. Adding [10,
  // 20) between [0, 10) and [20, 30) leaves the single range [0, 30).
  subtract(m, off, end);
  auto it = m.emplace(off, end).first;
  // merge with neighbours
  if (it != m.begin()) {
    auto prev = std::prev(it);
    if (prev->second == off) {
      prev->second = it->second;
      m.erase(it);
      it = prev;
    }
  }
  auto nx = std::next(it);
  if (nx != m.end() && nx->first == it->second) {
    it->second = nx->second;
    m.erase(nx);
  }
}
}  // namespace

void SendBuffer::onSent(const Chunk& c) {
  if (c.isNew) sentEnd_ = std::max(sentEnd_, c.offset + c.length);
  else subtract(lost_, c.offset, c.offset + c.length);
  if (c.fin) {
    finSent_ = true;
    finLost_ = false;
  }
}

void SendBuffer::onAcked(uint64_t offset, uint64_t length, bool fin) {
  if (fin) finAcked_ = true;
  uint64_t end = offset + length;
  if (end <= base_) return;
  offset = std::max(offset, base_);
  // A late acknowledgement cancels a resend that is still waiting.
  subtract(lost_, offset, end);
  add(acked_, offset, end);
  // Release the acknowledged prefix.
  auto it = acked_.begin();
  // Only a range starting at base_ can be released; one after a gap waits in acked_ until the gap
  // is filled.
  if (it != acked_.end() && it->first == base_) {
    uint64_t n = it->second - base_;
    buf_.erase(buf_.begin(), buf_.begin() + long(n));
    base_ = it->second;
    acked_.erase(it);
  }
}

void SendBuffer::onLost(uint64_t offset, uint64_t length, bool fin) {
  if (fin && !finAcked_) finLost_ = true;
  uint64_t end = offset + length;
  if (end <= base_) return;
  offset = std::max(offset, base_);
  add(lost_, offset, end);
  // Parts already acknowledged need no resend.
  for (auto [a, b] : acked_) subtract(lost_, a, b);
}

bool RecvBuffer::insert(uint64_t offset, std::span<const uint8_t> data, bool fin) {
  uint64_t end = offset + data.size();
  // Once known, the final size is fixed: data beyond it or a fin at another offset is refused.
  if (finalSize_ && (end > *finalSize_ || (fin && end != *finalSize_))) return false;
  if (fin) {
    // A fin may not end the stream before data already received.
    if (end < highest_) return false;
    finalSize_ = end;
  }
  highest_ = std::max(highest_, end);
  uint64_t have = readOffset_ + ready_.size();
  if (end <= have) return true;
  if (offset <= have) {
    // Skips the part already held. With 100 bytes in hand, 50 bytes at offset 80 add their last
    // 30.
    ready_.insert(ready_.end(), data.begin() + long(have - offset), data.end());
    promote();
    return true;
  }
  auto& slot = pending_[offset];
  // Of two chunks at the same offset the longer is kept.
  if (slot.size() < data.size()) slot.assign(data.begin(), data.end());
  return true;
}

void RecvBuffer::promote() {
  while (!pending_.empty()) {
    auto it = pending_.begin();
    uint64_t have = readOffset_ + ready_.size();
    if (it->first > have) break;
    uint64_t end = it->first + it->second.size();
    // Parked chunks may overlap what has since arrived, so only the tail past have is added; a
    // fully covered one is just dropped.
    if (end > have) ready_.insert(ready_.end(), it->second.begin() + long(have - it->first), it->second.end());
    pending_.erase(it);
  }
}

size_t RecvBuffer::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), ready_.size());
  std::copy(ready_.begin(), ready_.begin() + long(n), out.begin());
  ready_.erase(ready_.begin(), ready_.begin() + long(n));
  readOffset_ += n;
  return n;
}

std::vector<uint8_t> RecvBuffer::takeAll() {
  std::vector<uint8_t> out(ready_.begin(), ready_.end());
  readOffset_ += ready_.size();
  ready_.clear();
  return out;
}

}  // namespace q7::quic

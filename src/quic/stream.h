#pragma once
// Ordered byte streams: the send buffer (new data, retransmission of lost
// ranges, release of acknowledged data) and the receive buffer (reassembly
// of out-of-order ranges). CRYPTO data per encryption level uses the same
// buffers without flow control.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quic/flow_control.h"

namespace q7::quic {

class SendBuffer {
 public:
  // Appends data; returns how much was taken (capacity bounds the unacknowledged bytes).
  size_t write(std::span<const uint8_t> data, size_t capacity = SIZE_MAX);
  void finish() { finQueued_ = true; }
  bool finQueued() const { return finQueued_; }
  uint64_t writtenEnd() const { return base_ + buf_.size(); }
  uint64_t buffered() const { return buf_.size(); }

  // The next range to send: a lost range first, then new data (up to
  // maxNew bytes of new data, for flow control). none when nothing is due.
  struct Chunk {
    uint64_t offset = 0, length = 0;
    bool fin = false;
    bool isNew = false;
  };
  std::optional<Chunk> next(uint64_t maxLen, uint64_t maxNew) const;
  // Copies the bytes of a range (still buffered) into out.
  void copy(uint64_t offset, uint64_t length, uint8_t* out) const;
  void onSent(const Chunk& c);
  void onAcked(uint64_t offset, uint64_t length, bool fin);
  void onLost(uint64_t offset, uint64_t length, bool fin);
  bool allAcked() const { return finQueued_ && finAcked_ && buf_.empty(); }
  bool hasPending() const;
  uint64_t sentEnd() const { return sentEnd_; }

 private:
  std::deque<uint8_t> buf_;  // bytes from base_ on, not yet acknowledged in order
  uint64_t base_ = 0;
  uint64_t sentEnd_ = 0;  // new data sent up to here
  bool finQueued_ = false, finSent_ = false, finAcked_ = false, finLost_ = false;
  std::map<uint64_t, uint64_t> lost_;   // offset -> end, to send again
  std::map<uint64_t, uint64_t> acked_;  // offset -> end, above base_
};

class RecvBuffer {
 public:
  // Adds a received range; false on a final-size violation.
  bool insert(uint64_t offset, std::span<const uint8_t> data, bool fin);
  size_t read(std::span<uint8_t> out);
  size_t readable() const { return ready_.size(); }
  bool finished() const { return finalSize_ && readOffset_ == *finalSize_; }
  uint64_t readOffset() const { return readOffset_; }
  std::optional<uint64_t> finalSize() const { return finalSize_; }
  // Contiguous data, for CRYPTO: takes all of it.
  std::vector<uint8_t> takeAll();

 private:
  void promote();
  std::deque<uint8_t> ready_;                         // in order, from readOffset_
  uint64_t readOffset_ = 0;                           // offset of ready_.front()
  std::map<uint64_t, std::vector<uint8_t>> pending_;  // out of order, above the ready data
  std::optional<uint64_t> finalSize_;
  uint64_t highest_ = 0;
};

struct Stream {
  int64_t id = 0;
  SendBuffer send;
  RecvBuffer recv;
  SendCredit sendCredit;  // the peer's MAX_STREAM_DATA
  ReceiveWindow recvWindow;
  bool maxStreamDataDue = false;
  bool resetByPeer = false;
  Stream(int64_t id_, uint64_t sendLimit, uint64_t windowInit, uint64_t windowMax)
      : id(id_), sendCredit(sendLimit), recvWindow(windowInit, windowMax) {}
};

}  // namespace q7::quic

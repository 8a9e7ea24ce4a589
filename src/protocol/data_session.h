#pragma once
// What the tunnel runtime (packet loop, watchdog) needs of an open data
// session: its I/O and its counters. The session's parameters (MTU, routing
// policy, switches) reach the loop through its own configuration. The real
// Session implements it; tests use in-process doubles.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace q7 {

enum FrameType : uint8_t {
  framePing = 0x01,
  frameIPv4 = 0x02,
  frameIPv4Batch = 0x03,
  framePong = 0x81,
  frameIPv4Reply = 0x82,
  frameIPv4ReplyBatch = 0x83,
};

struct Frame {
  uint8_t type = 0;
  // Valid until the next ReadFrame/PingWait on the same session.
  std::span<const uint8_t> payload;
};

struct DataActivityTimes {
  WallTime lastRx;  // zero time point when nothing was received
  WallTime lastTx;  // zero time point when nothing was sent
  WallTime lastPong;  // zero time point when no pong was received
};

// Sending on one session from several threads at once, in three steps per
// batch of packets. Prepare plans the frames and takes their sequence
// numbers (callers run it in the order the batches are to leave); Seal
// builds and seals them with this sender's own cipher, alongside the other
// senders; Send hands them to the transport (again in leaving order). The
// packets must stay in place from Prepare until Seal. One thread at a time
// uses a sender.
class ParallelSender {
 public:
  virtual ~ParallelSender() = default;
  // Groups of at most maxPackets packets, a group closed once it holds
  // maxBytes or more, each cut into frames as SendIPv4Batch would.
  virtual Status Prepare(std::span<const std::span<const uint8_t>> packets, size_t maxPackets,
                         size_t maxBytes) = 0;
  virtual Status Seal() = 0;
  virtual Status Send() = 0;
};

// Receiving on one session with several threads that take turns: Receive
// takes the next batch of sealed packets off the transport into this
// receiver's own storage (one receiver at a time, in turn); Open opens them
// in place with this receiver's own cipher, alongside the other receivers,
// and hands each frame (its type and its payload, which the caller may
// change in place) to fn in the order received. Every payload has at least
// 13 bytes of the receiver's storage in front of it (the sealed header and
// the type). Frames live until the next Receive on the same receiver.
class ParallelReceiver {
 public:
  virtual ~ParallelReceiver() = default;
  // True when the batch filled this receiver's storage (more is likely waiting).
  virtual Result<bool> Receive() = 0;
  using FrameFn = std::function<Status(uint8_t type, std::span<uint8_t> payload)>;
  virtual Status Open(const FrameFn& fn) = 0;
};

class DataSession {
 public:
  virtual ~DataSession() = default;
  virtual Result<Frame> ReadFrame() = 0;
  // The next frame only when it is already in hand (received in the same
  // batch as the last one); empty when getting it would mean waiting. The
  // payload lives as long as one from ReadFrame.
  virtual Result<std::optional<Frame>> ReadBufferedFrame() { return std::optional<Frame>{}; }
  virtual Status SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) = 0;
  virtual Status sendPlainFrame(std::span<const uint8_t> plain) = 0;
  virtual DataActivityTimes DataActivity() const = 0;
  virtual Status Close() = 0;

  // The parallel data path: a sender or receiver of its own for one of
  // `workers` threads; null when the session offers none (the loop then
  // runs one writer and one reader).
  virtual std::unique_ptr<ParallelSender> newParallelSender() { return nullptr; }
  virtual std::unique_ptr<ParallelReceiver> newParallelReceiver(int workers) {
    (void)workers;
    return nullptr;
  }

  // Received datagrams dropped because they failed authentication or were
  // broken superframe fragments (datagram transports only).
  virtual uint64_t droppedDatagrams() const { return 0; }
  virtual uint64_t quicOversizeCount() const { return 0; }
  virtual uint64_t quicTxDroppedCount() const { return 0; }
};

// Walks an IPv4 batch payload (after the type byte), handing each packet to
// fn; fn returns an error to stop the walk.
template <typename Fn>
Status ForEachIPv4BatchPacket(std::span<const uint8_t> payload, Fn&& fn);

}  // namespace q7

#include "protocol/batch_walk.inl"

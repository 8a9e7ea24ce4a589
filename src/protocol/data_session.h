#pragma once
// What the tunnel runtime (packet loop, watchdog) needs of an open data
// session: its I/O and its counters. The session's parameters (MTU, routing
// policy, switches) reach the loop through its own configuration. The real
// Session implements it; tests use in-process doubles.
#include <atomic>
#include <chrono>
#include <cstdint>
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

// A sending context of its own on a session (cipher contexts, buffers), so
// that several threads seal and send at once. Used by one thread at a time.
// Sequence numbers stay the session's: every sealer takes them from it.
class FrameSealer {
 public:
  virtual ~FrameSealer() = default;
  virtual Status SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) = 0;
};

// An opening context of its own on a session, for parallel opening of the
// sealed packets one reader takes off the transport. Used by one thread at
// a time. Open decrypts in place and yields the frame, its payload inside
// `sealed` (so the caller may hand it on without a copy), or nothing for a
// datagram a datagram transport drops (failed authentication, counted); on
// a stream any failure is an error.
class FrameOpener {
 public:
  virtual ~FrameOpener() = default;
  virtual Result<std::optional<Frame>> Open(std::span<uint8_t> sealed) = 0;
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

  // Parallel data path. A session that offers none (null) is driven by one
  // writer and one reader. ReadSealed and ReadBufferedSealed are ReadFrame
  // and ReadBufferedFrame without the opening, for a reader that hands the
  // sealed packets to openers; the view lives until the next read.
  virtual std::unique_ptr<FrameSealer> newSealer() { return nullptr; }
  virtual std::unique_ptr<FrameOpener> newOpener() { return nullptr; }
  virtual Result<std::span<const uint8_t>> ReadSealed() { return fail("no sealed reads on this session"); }
  virtual Result<std::optional<std::span<const uint8_t>>> ReadBufferedSealed() {
    return std::optional<std::span<const uint8_t>>{};
  }
  virtual Status Close() = 0;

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

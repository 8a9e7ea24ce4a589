#pragma once
// The TCP transport: length-prefixed sealed packets over one to eight TCP
// connections ("lanes") to the node's data port. Outgoing frames pick their
// lane by the flow hash of their first IPv4 packet, so one flow never
// reorders across lanes; incoming frames of every lane meet in one bounded
// fan-in queue. With a single lane the one reader reads the lane directly.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "protocol/data_transport.h"
#include "protocol/stream_framing.h"

namespace q7 {

inline constexpr size_t kLaneReadBuffer = 262144;
inline constexpr int kLaneSocketBuffer = 4194304;
inline constexpr int kMaxTCPLanes = 8;

// A DataStream read through a fixed buffer, with a frame reader that hands
// out frames lying whole in the buffer without copying them.
class BufferedStream {
 public:
  explicit BufferedStream(DataStream& s, size_t size = kLaneReadBuffer) : s_(s), buf_(size) {}

  // The next length-prefixed sealed packet, read as needed. The view lives
  // until the next call. Lengths of 0 or above 2097152 fail with
  // "invalid data frame size %d" before the body is read.
  Result<std::span<const uint8_t>> readFrame();
  // The next packet only when it already lies whole in the buffer.
  std::optional<Result<std::span<const uint8_t>>> bufferedFrame();

 private:
  Status fill(size_t need);  // until `need` bytes are buffered from head_
  DataStream& s_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  std::vector<uint8_t> big_;  // packets larger than the buffer
};

// One lane: its connection, its buffered reader and the lock that keeps each
// frame's length prefix and packet together.
struct DataLane {
  explicit DataLane(std::unique_ptr<DataStream> s) : conn(std::move(s)), reader(*conn) {}
  std::unique_ptr<DataStream> conn;
  BufferedStream reader;
  std::mutex writeMu;
  std::vector<uint8_t> wbuf;  // prefix + packet, for one write per frame; under writeMu
};

// The lane a plaintext frame goes out on: the flow hash of its first IPv4
// packet modulo the lane count; pings, malformed frames and anything that is
// not IPv4 take lane 0.
size_t laneIndexForUploadPlain(std::span<const uint8_t> plain, size_t lanes);

class TCPLanesTransport final : public DataTransport {
 public:
  // Seals the lane warm-up ping ("w") with a fresh sequence number.
  using WarmFrame = std::function<Result<std::vector<uint8_t>>()>;

  explicit TCPLanesTransport(std::unique_ptr<DataStream> first);
  ~TCPLanesTransport() override;

  // Adds up to n lanes dialled one after another; stops quietly at the first
  // that fails. Only before the transport is used.
  void dialExtraLanes(const std::string& host, int64_t port, int n);
  void addLane(std::unique_ptr<DataStream> s);
  void setWarmFrame(WarmFrame f) { warm_ = std::move(f); }
  size_t laneCount() const { return lanes_.size(); }

  Status send(SealedPacket packet) override;
  Result<std::span<const uint8_t>> recv() override;
  Result<std::optional<std::span<const uint8_t>>> recvBuffered() override;
  // The ping answer during opening comes on lane 0, read directly: the
  // fan-in starts only with the first steady read.
  Result<std::span<const uint8_t>> recvFirstLane() override;
  bool fanIn() const override { return lanes_.size() > 1; }
  void setDeadline(SteadyTime t) override;
  Status close() override;
  std::optional<IPAddr> remoteIP() const override { return lanes_.front()->conn->remoteIP(); }
  bool datagram() const override { return false; }
  bool wantsFlow() const override { return lanes_.size() > 1; }
  bool sendsInParallel() const override { return true; }

 private:
  struct rxFrame {
    std::vector<uint8_t> buf;
    size_t n = 0;
    std::optional<Error> err;
  };
  void startTCPFanIn();
  void laneReadLoop(DataLane& lane);
  void warmLanes();
  std::vector<uint8_t> takeBuffer();

  std::vector<std::unique_ptr<DataLane>> lanes_;
  WarmFrame warm_;
  std::once_flag rxOnce_;
  std::unique_ptr<Channel<rxFrame>> rxCh_;
  std::vector<std::jthread> readers_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;  // orders close() against the start of the fan-in
  rxFrame current_;     // the reading thread's: the packet last handed out
  std::mutex poolMu_;
  std::vector<std::vector<uint8_t>> pool_;  // spent packet buffers for the lane readers
};

// Dials one lane: a 3.5 s connect limit, no-delay, keep-alive every 15 s,
// 4 MiB socket buffers (forced where the process may).
Result<std::unique_ptr<DataStream>> dialTCPLane(const std::string& host, int64_t port);
// Lane 0.
Result<std::unique_ptr<TCPLanesTransport>> openTCPData(const std::string& host, int64_t port);

}  // namespace q7

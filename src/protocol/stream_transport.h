#pragma once
// One byte stream carrying length-prefixed sealed packets: a single TCP lane,
// the WebSocket, or a QUIC stream.
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/data_transport.h"
#include "protocol/stream_framing.h"

namespace q7 {

class StreamTransport final : public DataTransport {
 public:
  explicit StreamTransport(std::unique_ptr<DataStream> stream) : stream_(std::move(stream)) {}

  // The write lock keeps the length prefix and its packet together.
  Status send(SealedPacket packet) override {
    std::lock_guard lk(writeMu_);
    return writeStreamDataFrame(*stream_, packet.bytes);
  }
  Status sendBatch(std::span<const SealedPacket> packets) override {
    std::lock_guard lk(writeMu_);
    for (const SealedPacket& p : packets)
      if (Status st = writeStreamDataFrame(*stream_, p.bytes); !st) return st;
    return {};
  }
  Result<std::span<const uint8_t>> recv() override { return readStreamDataFrameInto(*stream_, readBuf_); }
  void setDeadline(SteadyTime t) override { stream_->setDeadline(t); }
  Status close() override { return stream_->close(); }
  std::optional<IPAddr> remoteIP() const override { return stream_->remoteIP(); }
  bool datagram() const override { return false; }

  DataStream& stream() { return *stream_; }

 private:
  std::unique_ptr<DataStream> stream_;
  std::mutex writeMu_;
  std::vector<uint8_t> readBuf_;  // the reading thread's
};

}  // namespace q7

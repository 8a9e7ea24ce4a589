#pragma once
// Stream framing of sealed packets (TCP lanes, WebSocket, QUIC stream): a
// 4-byte big-endian length, then the sealed packet.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/socket.h"

namespace q7 {

inline constexpr size_t kMaxStreamFrame = 2097152;

// A byte stream a data lane runs over. Reads return at least one byte or an
// error (the end of the stream is an ErrorKind::EndOfStream error). close()
// is idempotent and unblocks a reader or writer on another thread.
class DataStream {
 public:
  virtual ~DataStream() = default;
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  virtual Result<size_t> write(const uint8_t* buf, size_t n) = 0;
  // Read and write deadline; the zero time point clears it.
  virtual void setDeadline(SteadyTime t) = 0;
  virtual Status close() = 0;
  virtual std::optional<IPAddr> remoteIP() const { return std::nullopt; }
  // Bytes that can be had at once, without waiting: 0 when none (or when
  // the stream cannot tell); an error is left for the next read to report.
  virtual size_t readNoWait(uint8_t* /*buf*/, size_t /*n*/) { return 0; }
};

// A DataStream over a connected stream socket.
class SocketStream final : public DataStream {
 public:
  explicit SocketStream(std::unique_ptr<Socket> s) : sock_(std::move(s)) {}
  Result<size_t> read(uint8_t* buf, size_t n) override { return sock_->read(buf, n); }
  Result<size_t> write(const uint8_t* buf, size_t n) override { return sock_->write(buf, n); }
  void setDeadline(SteadyTime t) override { sock_->setDeadline(t); }
  Status close() override { return sock_->close(); }
  std::optional<IPAddr> remoteIP() const override { return sock_->remoteIP(); }
  Socket& socket() { return *sock_; }

 private:
  std::unique_ptr<Socket> sock_;
};

// Writes until every byte is out; a write without progress is an error.
Status writeAllStream(DataStream& w, std::span<const uint8_t> bytes);
// Length prefix then the sealed bytes; a size of 0 or above 2097152 is
// refused before anything is written.
Status writeStreamDataFrame(DataStream& w, std::span<const uint8_t> sealed);
// One length-prefixed sealed packet, in a fresh buffer.
Result<std::vector<uint8_t>> readStreamDataFrame(DataStream& r);
// The same into buf, which grows to the largest packet and is reused; the
// view lives until the next call with the same buffer.
Result<std::span<const uint8_t>> readStreamDataFrameInto(DataStream& r, std::vector<uint8_t>& buf);

}  // namespace q7

#pragma once
// The WebSocket carrier: TLS to port 443, the HTTP/1.1 upgrade, and a client
// connection that reads and writes WebSocket frames but presents itself as a
// plain byte stream (DataStream), so the stream framing runs over it as over
// a TCP lane.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/data_transport.h"
#include "protocol/stream_framing.h"
#include "protocol/tcp_lanes.h"

namespace q7 {

inline constexpr int kWSPort = 443;
inline constexpr size_t kWSReaderSize = 262144;
inline constexpr uint64_t kWSMaxFrame = 8388608;
inline constexpr std::chrono::milliseconds kWSDataDialLimit{3500};
inline constexpr std::chrono::seconds kWSControlDialLimit{10};
inline constexpr const char* kWSDataPath = "/api/v3/sync/stream";
inline constexpr const char* kWSControlPath = "/api/v3/sync/channel";

// The configured host without its port and brackets.
std::string wsHostFromConfig(std::string_view host);
// base64(SHA-1(key + the RFC 6455 GUID)).
std::string wsAcceptFor(std::string_view key);
// The upgrade request for host and path with the given key.
std::string wsUpgradeRequest(std::string_view host, std::string_view path, std::string_view key);
// One client frame: FIN, opcode, masked with `mask`, length in the shortest
// form the sender uses.
void wsEncodeClientFrame(uint8_t opcode, std::span<const uint8_t> payload, const uint8_t mask[4],
                         std::vector<uint8_t>& out);
// The most header bytes a client frame has: 2, an 8-byte length and the key.
inline constexpr size_t kWSMaxClientHeader = 14;
// Writes one client frame to `out` (room for kWSMaxClientHeader + payload
// bytes) and returns its size.
size_t wsPutClientFrame(uint8_t* out, uint8_t opcode, std::span<const uint8_t> payload, const uint8_t mask[4]);
// dst[i] = src[i] ^ mask[(phase + i) % 4], eight bytes at a time; dst may be
// src.
void wsMaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], size_t phase);

class WSClientConn final : public DataStream {
 public:
  // `buffered` holds bytes that followed the upgrade response.
  WSClientConn(std::unique_ptr<DataStream> conn, std::vector<uint8_t> buffered);
  ~WSClientConn() override;

  // Payload bytes of the data messages, straight from the reader into buf:
  // as many as the reader already holds (several messages at once), waiting
  // only when it holds none.
  Result<size_t> read(uint8_t* buf, size_t n) override;
  // One binary message holding all of the bytes.
  Result<size_t> write(const uint8_t* buf, size_t n) override;
  void setDeadline(SteadyTime t) override { conn_->setDeadline(t); }
  // Sends a close frame (a failure is ignored), then closes the connection.
  Status close() override;
  std::optional<IPAddr> remoteIP() const override { return conn_->remoteIP(); }

  Status writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  // One binary message per part, in order, kept together and handed to the
  // connection in one write.
  Status writeMessages(std::span<const std::span<const uint8_t>> parts);

 private:
  enum class Next { Data, Stop };
  // At a frame boundary: takes the next frame's header and readies its
  // payload (Data), answering or skipping control frames on the way. With
  // `noWait` it only takes data frames lying whole in the reader and stops
  // at anything else, leaving it for the next call.
  Result<Next> nextFrame(bool noWait);
  Status fill(size_t need, bool eofClean);  // at least `need` unread bytes
  Status controlFrame(uint8_t opcode, uint8_t* payload, size_t len);
  uint8_t* reserveWrite(size_t n);  // under writeMu_
  Status nextMask(uint8_t mask[4]);  // under writeMu_

  std::unique_ptr<DataStream> conn_;
  // The reader: rbuf_[rpos_, rend_) is unread.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  // The data frame being handed out: `left_` payload bytes to go, unmasked
  // with key_ from `phase_`. A frame larger than the reader (`direct_`) has
  // the rest of its payload read straight into the caller's buffer.
  uint64_t left_ = 0;
  uint8_t key_[4] = {0, 0, 0, 0};
  size_t phase_ = 0;
  bool masked_ = false;
  bool direct_ = false;
  std::mutex writeMu_;
  std::unique_ptr<uint8_t[]> wbuf_;  // under writeMu_, never shrinks
  size_t wcap_ = 0;
  // Masking keys come from the random source 128 at a time: one draw costs
  // microseconds whatever its size. Under writeMu_.
  uint8_t masks_[512];
  size_t maskPos_ = sizeof masks_;
  std::once_flag closeOnce_;
  Status closeResult_;
};

// The data transport over the WebSocket: one lane whose frames are read
// through a buffered frame reader (several frames per reader fill, handed
// out in place), and each sealed packet sent as two binary messages, its
// length prefix and the packet, in one write.
class WSDataTransport final : public DataTransport {
 public:
  explicit WSDataTransport(std::unique_ptr<WSClientConn> conn) : conn_(std::move(conn)), reader_(*conn_) {}
  Status send(SealedPacket packet) override;
  Status sendBatch(std::span<const SealedPacket> packets) override;
  Result<std::span<const uint8_t>> recv() override { return reader_.readFrame(); }
  Result<std::optional<std::span<const uint8_t>>> recvBuffered() override;
  void setDeadline(SteadyTime t) override { conn_->setDeadline(t); }
  Status close() override { return conn_->close(); }
  std::optional<IPAddr> remoteIP() const override { return conn_->remoteIP(); }
  bool datagram() const override { return false; }
  WSClientConn& conn() { return *conn_; }

 private:
  std::unique_ptr<WSClientConn> conn_;
  BufferedStream reader_;  // the reading thread's
};

// The upgrade over an already connected (and, in production, TLS) stream.
// Closes conn on every failure.
Result<std::unique_ptr<WSClientConn>> wsUpgrade(std::unique_ptr<DataStream> conn, const std::string& host,
                                                const std::string& path, std::chrono::milliseconds limit);

// TCP to host:443 within limit, TLS, and the upgrade.
Result<std::unique_ptr<WSClientConn>> dialWS(const std::string& host, const std::string& path,
                                             std::chrono::milliseconds limit);

}  // namespace q7

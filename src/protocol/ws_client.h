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
#include "protocol/stream_framing.h"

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

class WSClientConn final : public DataStream {
 public:
  // `buffered` holds bytes that followed the upgrade response.
  WSClientConn(std::unique_ptr<DataStream> conn, std::vector<uint8_t> buffered);
  ~WSClientConn() override;

  Result<size_t> read(uint8_t* buf, size_t n) override;
  // One binary message holding all of the bytes.
  Result<size_t> write(const uint8_t* buf, size_t n) override;
  void setDeadline(SteadyTime t) override { conn_->setDeadline(t); }
  // Sends a close frame (a failure is ignored), then closes the connection.
  Status close() override;
  std::optional<IPAddr> remoteIP() const override { return conn_->remoteIP(); }

  Status writeFrame(uint8_t opcode, std::span<const uint8_t> payload);

 private:
  Status readFrame();
  Status fill(size_t need);  // at least `need` unread bytes in the reader
  Status readExact(uint8_t* out, size_t n);

  std::unique_ptr<DataStream> conn_;
  // The reader: buf_[rpos_, rend_) is unread.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::vector<uint8_t> pending_;
  size_t pendingPos_ = 0;
  std::mutex writeMu_;
  std::vector<uint8_t> wbuf_;  // under writeMu_
  std::once_flag closeOnce_;
  Status closeResult_;
};

// The upgrade over an already connected (and, in production, TLS) stream.
// Closes conn on every failure.
Result<std::unique_ptr<WSClientConn>> wsUpgrade(std::unique_ptr<DataStream> conn, const std::string& host,
                                                const std::string& path, std::chrono::milliseconds limit);

// TCP to host:443 within limit, TLS, and the upgrade.
Result<std::unique_ptr<WSClientConn>> dialWS(const std::string& host, const std::string& path,
                                             std::chrono::milliseconds limit);

}  // namespace q7

#pragma once
// Byte-stream and datagram connections as the flow relays see them: the
// client's side inside the user-space stack and the real connection dialed
// out of the WAN share this one interface.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "base/resolve.h"
#include "base/socket.h"

namespace q7::flow {

class Conn {
 public:
  virtual ~Conn() = default;
  // One read (for a datagram connection, one datagram). The end of a stream
  // is an error of kind EndOfStream; a passed deadline one of kind Timeout.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // The whole buffer (a stream), or one datagram.
  virtual Status Write(const uint8_t* buf, size_t n) = 0;
  // A zero time point clears the deadline.
  virtual void SetReadDeadline(SteadyTime t) = 0;
  // Idempotent and safe from any thread; blocked calls return.
  virtual Status Close() = 0;
  // Ends the write side only; false when the connection cannot half-close.
  virtual bool CloseWrite() { return false; }
};

// A dialed socket as a Conn.
class socketConn final : public Conn {
 public:
  socketConn(std::unique_ptr<Socket> s, bool stream) : s_(std::move(s)), stream_(stream) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Status Write(const uint8_t* buf, size_t n) override;
  void SetReadDeadline(SteadyTime t) override { s_->setReadDeadline(t); }
  Status Close() override { return s_->close(); }
  bool CloseWrite() override;
  bool stream() const { return stream_; }
  Socket& socket() { return *s_; }

 private:
  std::unique_ptr<Socket> s_;
  bool stream_;
};

// What a dial is bound to: the gateway's cancellation and a deadline.
struct DialContext {
  std::stop_token stop;
  SteadyTime deadline{};
};

Error endOfStream();

}  // namespace q7::flow

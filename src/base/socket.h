#pragma once
// A socket with deadlines that another thread can close: close() marks the
// socket closed, shuts it down and wakes every waiter; the descriptor itself
// is released by the destructor, so it is never reused under a reader.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"

namespace q7 {

using SteadyTime = std::chrono::steady_clock::time_point;

class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Idempotent and safe from any thread; blocked readers and writers return
  // "use of closed network connection".
  Status close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // A zero time point clears the deadline. A passed deadline fails waits with
  // "i/o timeout" (ErrorKind::Timeout).
  void setReadDeadline(SteadyTime t);
  void setWriteDeadline(SteadyTime t);
  void setDeadline(SteadyTime t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // Waits until the descriptor is ready for `events` (POLLIN/POLLOUT).
  Status wait(short events);
  // One read; 0 bytes read is the end of the stream ("EOF").
  Result<size_t> read(uint8_t* buf, size_t n);
  Status readFull(uint8_t* buf, size_t n);  // "unexpected EOF" on a short stream
  Result<size_t> write(const uint8_t* buf, size_t n);
  Status writeAll(const uint8_t* buf, size_t n);

  std::optional<IPAddr> remoteIP() const;
  int remotePort() const;

 private:
  int fd_;
  int wakeFd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};  // steady ns, 0 = none
};

Error timeoutError();
Error closedError();

// Resolves host (a name or literal) and connects, trying each address in turn,
// within `timeout` overall (0 = no limit). Errors read like
// "dial tcp 10.0.0.1:8603: connect: connection refused".
Result<std::unique_ptr<Socket>> dialTCP(const std::string& host, int port,
                                        std::chrono::milliseconds timeout);
// A connected UDP socket to host:port (the first resolved address).
Result<std::unique_ptr<Socket>> dialUDP(const std::string& host, int port);

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, int port);

}  // namespace q7

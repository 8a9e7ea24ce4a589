#pragma once
// A socket with deadlines that another thread can close: close() marks the
// socket closed, shuts it down and wakes every waiter; the descriptor itself
// is released by the destructor, so it is never reused under a reader.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/resolve.h"

namespace q7 {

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

struct DialOptions {
  // Overall limit, name lookup included (0 = none). The addresses of a name
  // are tried in turn, each with an equal share of the time left (as Go's
  // net.Dialer does), but never less than minAddrShare unless less is left:
  // an address that never answers cannot eat the whole budget.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds minAddrShare{2000};
  bool preferIPv4 = false;  // try the IPv4 addresses first
  HostLookup lookup;        // empty: the system resolver
  AddrFamily family = AddrFamily::Any;  // IPv4: only IPv4 addresses are dialed
  // Runs on the raw socket before it connects (binding it to a device, say);
  // its failure fails the dial.
  std::function<Status(int fd)> control;
};

// Resolves host (a name or literal) and connects. When every address fails,
// the first address's error is returned. Errors read like
// "dial tcp 10.0.0.1:8603: connect: connection refused",
// "dial tcp 10.0.0.1:8603: i/o timeout" or "dial tcp: lookup h: no such host".
Result<std::unique_ptr<Socket>> dialTCP(const std::string& host, int port, const DialOptions& opts);
Result<std::unique_ptr<Socket>> dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);
// A connected UDP socket to host:port (the first resolved address; the
// options' timeout bounds the lookup).
Result<std::unique_ptr<Socket>> dialUDP(const std::string& host, int port, const DialOptions& opts = {});

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, int port);

}  // namespace q7

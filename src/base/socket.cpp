/*
 * Wraps a non-blocking descriptor so that reads and writes act as blocking calls with deadlines,
 * and dials TCP and UDP peers. Reads and writes try the system call first and fall back to wait(),
 * which polls the socket together with an eventfd that close() signals. Dialing resolves the host,
 * then takes TCP addresses in turn, each with a share of the remaining time, until one connects;
 * UDP uses the first address alone. The closed flag and both deadlines are atomics, so another
 * thread may change them during a wait.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace q7 {
namespace {

int64_t steadyNs(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Error timeoutError() { return Error("i/o timeout", ErrorKind::Timeout, ETIMEDOUT); }
Error closedError() { return Error("use of closed network connection", ErrorKind::Closed); }

Socket::Socket(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fl = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

Socket::~Socket() {
  close();
  ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status Socket::close() {
  // The exchange lets only the first caller go on. The flag is set before the shutdown and the
  // wake-up, so a woken waiter already finds it true.
  if (closed_.exchange(true)) return {};
  ::shutdown(fd_, SHUT_RDWR);
  // Nothing here reads the eventfd back, so it stays readable and wakes current and later polls
  // alike.
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  return {};
}

void Socket::setReadDeadline(SteadyTime t) {
  readDeadline_.store(t == SteadyTime{} ? 0 : steadyNs(t), std::memory_order_release);
}
void Socket::setWriteDeadline(SteadyTime t) {
  writeDeadline_.store(t == SteadyTime{} ? 0 : steadyNs(t), std::memory_order_release);
}

Status Socket::wait(short events) {
  for (;;) {
    if (closed()) return fail(closedError());
    int64_t dl = (events & POLLIN ? readDeadline_ : writeDeadline_).load(std::memory_order_acquire);
    int timeoutMs = -1;
    if (dl != 0) {
      int64_t left = dl - steadyNs(std::chrono::steady_clock::now());
      if (left <= 0) return fail(timeoutError());
      // Rounded up to whole milliseconds: 1500000 ns gives 2, and 1 ns gives 1 rather than a poll
      // that returns at once.
      timeoutMs = static_cast<int>((left + 999999) / 1000000);
      if (timeoutMs > 1000) timeoutMs = 1000;  // re-read deadlines that may move
    } else {
      timeoutMs = 1000;
    }
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll", errno));
    }
    // Tested before revents because the shutdown in close() makes the descriptor ready as well.
    if (closed()) return fail(closedError());
    // Error and hang-up bits count as ready too; the caller's next call on the socket then reports
    // the cause.
    if (n > 0 && fds[0].revents) return {};
  }
}

// recv is tried first and waiting follows only on EAGAIN, so bytes already buffered are returned
// even when the read deadline has passed.
Result<size_t> Socket::read(uint8_t* buf, size_t n) {
  for (;;) {
    if (closed()) return fail(closedError());
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      // The shutdown in close() also makes recv return 0, so the flag tells a local close from the
      // peer's end of stream.
      if (closed()) return fail(closedError());
      return fail(Error("EOF", ErrorKind::EndOfStream));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait(POLLIN); !w) return fail(w.error());
      continue;
    }
    return fail(sysError("read", errno));
  }
}

// An end before the first byte keeps the plain "EOF"; after 4 of 10 bytes it becomes "unexpected
// EOF". Both have kind EndOfStream.
Status Socket::readFull(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = read(buf + got, n - got);
    if (!r) {
      if (got > 0 && r.error().kind() == ErrorKind::EndOfStream)
        return fail(Error("unexpected EOF", ErrorKind::EndOfStream));
      return fail(r.error());
    }
    got += *r;
  }
  return {};
}

Result<size_t> Socket::write(const uint8_t* buf, size_t n) {
  for (;;) {
    if (closed()) return fail(closedError());
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait(POLLOUT); !w) return fail(w.error());
      continue;
    }
    return fail(sysError("write", errno));
  }
}

// The write deadline is a point in time, so it bounds the whole loop, not each piece. On failure
// an unreported part may already have been sent.
Status Socket::writeAll(const uint8_t* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    auto r = write(buf + off, n - off);
    if (!r) return fail(r.error());
    if (*r == 0) return fail("short write");
    off += *r;
  }
  return {};
}

std::optional<IPAddr> Socket::remoteIP() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  IPAddr a;
  if (ss.ss_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    a.is6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return a;
}

int Socket::remotePort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string joinHostPort(const std::string& host, int port) {
  // A colon marks an IPv6 host: "::1" with 80 gives "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

sockaddr_storage sockAddr(const IPAddr& a, int port) {
  sockaddr_storage ss{};
  if (a.is6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in4->sin_addr, a.bytes.data(), 4);
  }
  return ss;
}

socklen_t addrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

Result<std::vector<IPAddr>> resolveForDial(const std::string& host, const DialOptions& opts, SteadyTime deadline,
                                           const std::string& net) {
  ResolveOptions ro;
  ro.preferIPv4 = opts.preferIPv4;
  ro.deadline = deadline;
  ro.lookup = opts.lookup;
  ro.family = opts.family;
  auto addrs = resolveHost(host, ro);
  // The kind is carried over so that a lookup timeout can still be recognised after the prefix is
  // added.
  if (!addrs) return fail(Error::wrapping("dial " + net + ": " + addrs.error().message(), addrs.error(),
                                          addrs.error().kind()));
  return addrs;
}

// The deadline for one address when `left` addresses remain: an equal share
// of the time remaining, at least minShare unless less than that remains.
std::optional<SteadyTime> addrDeadline(SteadyTime now, SteadyTime deadline, size_t left,
                                       std::chrono::milliseconds minShare) {
  if (deadline == SteadyTime{}) return SteadyTime{};
  auto remaining = deadline - now;
  if (remaining <= SteadyTime::duration::zero()) return std::nullopt;
  // With a 2 s minimum: 3 s left for three addresses gives 1 s, raised to 2 s. If that is used up,
  // 1 s remains for two, below the minimum, so the second gets all of it and the third gets
  // nullopt.
  auto share = remaining / static_cast<int64_t>(left);
  if (share < minShare) share = remaining < minShare ? remaining : SteadyTime::duration(minShare);
  return now + share;
}

Result<std::unique_ptr<Socket>> connectTCP(const IPAddr& addr, int port, SteadyTime deadline,
                                           const DialOptions& opts) {
  const std::string where = "dial tcp " + joinHostPort(addr.str(), port);
  sockaddr_storage ss = sockAddr(addr, port);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError(where + ": socket", errno));
  // From here the Socket owns fd, so the early returns below close it.
  auto sock = std::make_unique<Socket>(fd);
  if (opts.control) {
    if (auto c = opts.control(fd); !c) return fail(Error(where + ": " + c.error().message(), ErrorKind::None, c.error().sysErrno()));
  }
  // A connect in progress completes as writability, so the dial limit goes in as the write
  // deadline.
  sock->setWriteDeadline(deadline);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), addrLen(ss));
  if (rc != 0 && errno == EINPROGRESS) {
    if (auto w = sock->wait(POLLOUT); !w) return fail(Error(where + ": " + w.error().message(), w.error().kind()));
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means finished, not connected: SO_ERROR holds the outcome. Copying it into errno
    // lets the immediate and the delayed failure share one message.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) return fail(Error(where + ": connect: " + errnoText(errno), ErrorKind::None, errno));
  // The limit was for connecting alone; left in place it would fail later writes.
  sock->setWriteDeadline(SteadyTime{});
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

}  // namespace

Result<std::unique_ptr<Socket>> dialTCP(const std::string& host, int port, const DialOptions& opts) {
  SteadyTime deadline{};
  if (opts.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts.timeout;
  auto addrs = resolveForDial(host, opts, deadline, "tcp");
  if (!addrs) return fail(addrs.error());
  std::optional<Error> first;
  for (size_t i = 0; i < addrs->size(); ++i) {
    const IPAddr& addr = (*addrs)[i];
    // Recomputed for each address, so time saved by a quick refusal goes to the rest. The count
    // left is at least 1, which the division needs.
    auto until = addrDeadline(std::chrono::steady_clock::now(), deadline, addrs->size() - i, opts.minAddrShare);
    if (!until) {
      if (!first) first = Error("dial tcp " + joinHostPort(addr.str(), port) + ": i/o timeout", ErrorKind::Timeout);
      break;
    }
    auto sock = connectTCP(addr, port, *until, opts);
    if (sock) return sock;
    if (!first) first = sock.error();
  }
  // first is set here: resolveHost() reports an empty list as an error, so the loop ran at least
  // once, and a failed round records its error unless one is already kept.
  return fail(*first);
}

Result<std::unique_ptr<Socket>> dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  DialOptions opts;
  opts.timeout = timeout;
  return dialTCP(host, port, opts);
}

Result<std::unique_ptr<Socket>> dialUDP(const std::string& host, int port, const DialOptions& opts) {
  SteadyTime deadline{};
  if (opts.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts.timeout;
  auto addrs = resolveForDial(host, opts, deadline, "udp");
  if (!addrs) return fail(addrs.error());
  const IPAddr& addr = addrs->front();
  const std::string where = "dial udp " + joinHostPort(addr.str(), port);
  sockaddr_storage ss = sockAddr(addr, port);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError(where + ": socket", errno));
  auto sock = std::make_unique<Socket>(fd);
  if (opts.control) {
    if (auto c = opts.control(fd); !c) return fail(Error(where + ": " + c.error().message(), ErrorKind::None, c.error().sysErrno()));
  }
  // Connecting a datagram socket only fixes the peer and sends nothing, so there is no wait, and
  // success does not show that anyone answers.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), addrLen(ss)) != 0)
    return fail(Error(where + ": connect: " + errnoText(errno), ErrorKind::None, errno));
  return sock;
}

}  // namespace q7

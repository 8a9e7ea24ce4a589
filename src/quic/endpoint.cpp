#include "quic/endpoint.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/socket.h"
#include "base/udp_gso.h"

namespace q7::quic {
namespace {

// Datagrams per receive call; each slot takes a whole coalesced run when
// the socket has UDP_GRO (its pages become resident only as runs reach them).
constexpr int kRecvBatch = 16;
constexpr size_t kRecvSize = 65535;
constexpr int kSendBatch = int(UDPBatchSender::kMaxDatagrams);
// How long close() lets the I/O thread get the CONNECTION_CLOSE out.
constexpr auto kCloseFlush = std::chrono::milliseconds(200);

Time nowTime() { return std::chrono::steady_clock::now(); }

Result<sockaddr_storage> sockaddrOf(const IPAddr& ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (auto v4 = ip.v4(); v4 && !ip.is6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    std::memcpy(&a->sin_addr, v4->data(), 4);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    len = sizeof *a;
  }
  return ss;
}

// The largest UDP payload the route of the connected socket carries (its
// interface MTU, or less once the kernel learned a smaller path MTU); none
// when the kernel does not say.
std::optional<size_t> routePayloadLimit(int fd, bool v6) {
  int mtu = 0;
  socklen_t len = sizeof mtu;
  int r = v6 ? ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len) : ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len);
  size_t headers = v6 ? 48 : 28;
  if (r != 0 || mtu <= int(headers)) return std::nullopt;
  return size_t(mtu) - headers;
}

}  // namespace

size_t UDPBatchSender::plan(const uint8_t* buf, std::span<const size_t> sizes, size_t from, size_t m,
                            size_t alone) {
  size_t off = 0;
  for (size_t i = 0; i < from; ++i) off += sizes[i];
  for (size_t i = from; i < sizes.size(); ++m) {
    size_t count = 1;
    if (gso_ && sizes[i] <= alone)
      count = gsoRunLength(sizes.size() - i, [&](size_t k) { return sizes[i + k]; });
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) bytes += sizes[i + k];
    iov_[m] = {const_cast<uint8_t*>(buf + off), bytes};
    msgs_[m] = {};
    msgs_[m].msg_hdr.msg_iov = &iov_[m];
    msgs_[m].msg_hdr.msg_iovlen = 1;
    msgs_[m].msg_hdr.msg_name = const_cast<sockaddr*>(to_);
    msgs_[m].msg_hdr.msg_namelen = toLen_;
    if (count > 1) setUDPSegment(msgs_[m].msg_hdr, control_[m], uint16_t(sizes[i]));
    firstOf_[m] = i;
    countOf_[m] = count;
    i += count;
    off += bytes;
  }
  return m;
}

UDPBatchSender::Outcome UDPBatchSender::send(const uint8_t* buf, std::span<const size_t> sizes, size_t alone) {
  Outcome out;
  if (sizes.size() > kMaxDatagrams) sizes = sizes.first(kMaxDatagrams);
  size_t n = plan(buf, sizes, 0, 0, alone);
  size_t done = 0;
  while (done < n) {
    int r = sendmmsgCall(fd_, msgs_ + done, unsigned(n - done), MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
      out.messages += size_t(r);
      continue;
    }
    const int e = r == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
      continue;
    }
    if (countOf_[done] > 1 && isGSORefusal(e)) {
      // No segmentation here: the rest of the batch, and every batch
      // after it, as plain datagrams.
      gso_ = false;
      n = plan(buf, sizes, firstOf_[done], done, alone);
      continue;
    }
    // Refused (too large for the interface, unreachable): its datagrams
    // count as lost.
    if (e == EMSGSIZE) out.tooLarge = true;
    out.lost += countOf_[done];
    ++done;
  }
  return out;
}

Result<std::unique_ptr<Endpoint>> Endpoint::Dial(const std::string& host, int port, DialOptions opts) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + opts.timeout;
  const std::string target = joinHostPort(host, port);
  ResolveOptions ro;
  ro.preferIPv4 = true;
  ro.deadline = deadline;
  ro.lookup = opts.lookup;
  auto addrs = resolveHost(host, ro);
  if (!addrs) return fail(wrap("dial quic " + target + ": ", addrs.error()));
  const IPAddr remote = addrs->front();

  socklen_t len = 0;
  auto sa = sockaddrOf(remote, port, len);
  int fd = ::socket(sa->ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("dial quic " + target + ": socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("dial quic " + target + ": connect", e));
  }
  int size = opts.socketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  // Our packets never exceed the size the connection chose; the kernel must
  // not fragment them, and refuses what the interface cannot carry.
  int pmtu = IP_PMTUDISC_PROBE;
  (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  if (sa->ss_family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  // The path-MTU search goes no higher than the interface carries.
  if (auto lim = routePayloadLimit(fd, sa->ss_family == AF_INET6))
    opts.config.maxPacketSize = std::clamp(std::min(*lim, opts.config.maxPacketSize), size_t{1200}, kMaxUDPPayload);
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("dial quic: eventfd", e));
  }

  if (opts.config.serverName.empty()) opts.config.serverName = host;
  // The connection's own handshake limit ends no later than the dial's (the
  // name lookup and the setup above took their share), so a silent peer is
  // reported with the connection's reason however long the setup took.
  const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  opts.config.handshakeIdleTimeout = std::clamp(left, Duration::zero(), opts.config.handshakeIdleTimeout);
  auto conn = Connection::client(opts.config, nowTime());
  if (!conn) {
    ::close(fd);
    ::close(wfd);
    return fail(wrap("dial quic " + target + ": ", conn.error()));
  }
  std::unique_ptr<Endpoint> ep(new Endpoint(fd, wfd, remote, std::move(*conn)));
  std::unique_lock lk(ep->mu_);
  // The connection gives up on its own after its handshake limit, counted
  // from its first flight. That flight leaves from here (unless the I/O
  // thread was first), so the wait below outlasts the limit and the
  // connection's reason is the one reported; its due timer runs here in case
  // a busy machine kept the I/O thread from running it.
  ep->flushLocked(lk, nowTime());
  ep->kick();  // the I/O thread takes the timers from there
  const SteadyTime waitUntil =
      std::chrono::steady_clock::now() + opts.config.handshakeIdleTimeout + std::chrono::milliseconds(250);
  Status st = ep->waitLocked(lk, waitUntil, [&] { return ep->conn_->handshakeComplete(); });
  if (!st && !ep->ioError_ && !ep->conn_->isClosed()) {
    const Time now = nowTime();
    if (auto t = ep->conn_->nextTimeout(); t && *t <= now) ep->conn_->onTimeout(now);
  }
  std::optional<Error> failed;
  if (!st) {
    if (ep->ioError_)
      failed = wrap("dial quic " + target + ": ", *ep->ioError_);
    else if (ep->conn_->isClosed() && !ep->conn_->closeReason().empty())
      failed = Error("dial quic " + target + ": " + ep->conn_->closeReason());
    else
      failed = Error("dial quic " + target + ": timeout: handshake did not complete", ErrorKind::Timeout);
  }
  lk.unlock();
  if (failed) {
    (void)ep->close(0, "");
    return fail(*failed);
  }
  return ep;
}

Endpoint::Endpoint(int fd, int wakeFd, IPAddr remote, std::unique_ptr<Connection> conn)
    : fd_(fd),
      wakeFd_(wakeFd),
      remote_(remote),
      conn_(std::move(conn)),
      sendBuf_(new uint8_t[kSendBatch * kMaxUDPPayload]),
      recvBuf_(new uint8_t[kRecvBatch * kRecvSize]),
      sender_(fd) {
  int on = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  io_ = std::jthread([this](std::stop_token st) { ioLoop(st); });
}

Endpoint::~Endpoint() {
  (void)close(0, "session closed");
  ::close(fd_);
  ::close(wakeFd_);
}

// One wake-up at a time: senders queueing datagrams back to back cost one
// eventfd write until the I/O thread has taken it.
void Endpoint::kick() {
  if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool Endpoint::localSupportsDatagrams() {
  std::lock_guard lk(mu_);
  return conn_->localSupportsDatagrams();
}

bool Endpoint::peerSupportsDatagrams() {
  std::lock_guard lk(mu_);
  return conn_->peerSupportsDatagrams();
}

void Endpoint::setCongestionController(std::unique_ptr<SendAlgorithm> cc) {
  std::lock_guard lk(mu_);
  conn_->setCongestionController(std::move(cc));
}

ConnectionStats Endpoint::stats() {
  std::lock_guard lk(mu_);
  return conn_->stats();
}

bool Endpoint::closed() {
  std::lock_guard lk(mu_);
  return closing_ || conn_->isClosed();
}

void Endpoint::wakeWaiters() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Error Endpoint::closedErrorLocked() const {
  if (ioError_) return *ioError_;
  const std::string& why = conn_->closeReason();
  if (closing_ || why.empty()) return Error("quic: connection closed", ErrorKind::Closed);
  return Error("quic: connection closed: " + why, ErrorKind::Closed);
}

Status Endpoint::waitLocked(std::unique_lock<std::mutex>& lk, SteadyTime deadline, const auto& pred) {
  for (;;) {
    if (closing_ || conn_->isClosed()) return fail(closedErrorLocked());
    if (pred()) return {};
    if (deadline == SteadyTime{}) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(timeoutError());
    cv_.wait_until(lk, deadline);
  }
}

DatagramSendResult Endpoint::sendDatagram(std::span<const uint8_t> payload) {
  DatagramSendResult failure;
  const std::span<const uint8_t> one[] = {payload};
  if (sendDatagrams(one, failure) == 1) return {};
  return failure;
}

size_t Endpoint::sendDatagrams(std::span<const std::span<const uint8_t>> payloads, DatagramSendResult& failure) {
  std::unique_lock lk(mu_);
  size_t queued = 0;
  // What was queued goes out with one wake-up, whatever stops the batch.
  auto done = [&](DatagramSendResult why) {
    lk.unlock();
    if (queued > 0) kick();
    failure = std::move(why);
    return queued;
  };
  while (queued < payloads.size()) {
    if (closing_ || conn_->isClosed()) return done({fail(closedErrorLocked())});
    const std::span<const uint8_t> payload = payloads[queued];
    DatagramResult r = conn_->sendDatagram(payload);
    switch (r.status) {
      case DatagramStatus::Ok:
        ++queued;
        break;
      case DatagramStatus::TooLarge:
        return done({fail(fmt::format("quic: datagram of {} bytes is too large (max {})", payload.size(), r.maxPayload)),
                     true, r.maxPayload});
      case DatagramStatus::NotSupported:
        return done({fail("quic: datagrams are not supported by the peer")});
      case DatagramStatus::Closed:
        return done({fail(closedErrorLocked())});
      case DatagramStatus::Blocked:
        kick();
        cv_.wait_for(lk, std::chrono::milliseconds(50));
        break;
    }
  }
  lk.unlock();
  kick();
  return queued;
}

Result<size_t> Endpoint::receiveDatagram(std::span<uint8_t> out, SteadyTime deadline) {
  std::unique_lock lk(mu_);
  std::optional<size_t> got;
  // Datagrams that arrived before the close are still handed out.
  if ((got = conn_->receiveDatagram(out))) return *got;
  Status st = waitLocked(lk, deadline, [&] { return bool(got = conn_->receiveDatagram(out)); });
  if (!st) return fail(st.error());
  return *got;
}

std::optional<size_t> Endpoint::tryReceiveDatagram(std::span<uint8_t> out) {
  std::lock_guard lk(mu_);
  return conn_->receiveDatagram(out);
}

Result<int64_t> Endpoint::openStream(SteadyTime deadline) {
  std::unique_lock lk(mu_);
  std::optional<int64_t> id;
  Status st = waitLocked(lk, deadline, [&] { return bool(id = conn_->openStream()); });
  if (!st) return fail(st.error());
  return *id;
}

Result<size_t> Endpoint::streamRead(int64_t id, std::span<uint8_t> out, SteadyTime deadline) {
  std::unique_lock lk(mu_);
  if (out.empty()) return size_t{0};
  StreamReadResult r;
  auto ready = [&] {
    if (!conn_->streamReadable(id)) return false;
    r = conn_->streamRead(id, out);
    return r.bytes > 0 || r.fin;
  };
  Status st = waitLocked(lk, deadline, ready);
  if (!st) return fail(st.error());
  lk.unlock();
  kick();  // MAX_STREAM_DATA may be due
  if (r.bytes == 0) return fail(Error("EOF", ErrorKind::EndOfStream));
  return r.bytes;
}

Result<size_t> Endpoint::streamWrite(int64_t id, std::span<const uint8_t> data, SteadyTime deadline) {
  std::unique_lock lk(mu_);
  if (data.empty()) return size_t{0};
  size_t took = 0;
  Status st = waitLocked(lk, deadline, [&] {
    if (!conn_->streamWritable(id)) return false;
    took = conn_->streamWrite(id, data);
    return took > 0;
  });
  if (!st) return fail(st.error());
  lk.unlock();
  kick();
  return took;
}

Status Endpoint::streamClose(int64_t id) {
  {
    std::lock_guard lk(mu_);
    if (closing_ || conn_->isClosed()) return {};
    (void)conn_->streamWrite(id, {}, true);
    cv_.notify_all();
  }
  kick();
  return {};
}

Status Endpoint::close(uint64_t code, std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return {};
    closing_ = true;
    if (!conn_->isClosed()) conn_->close(code, reason);
    cv_.notify_all();
  }
  kick();
  // The I/O thread sends the CONNECTION_CLOSE and then ends; it is not
  // waited on for longer than a moment.
  for (auto until = std::chrono::steady_clock::now() + kCloseFlush;
       !stopped_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  io_.request_stop();
  kick();
  if (io_.joinable() && io_.get_id() != std::this_thread::get_id()) io_.join();
  return {};
}

// Sends everything the connection has ready, up to kSendBatch datagrams per
// system call, packed back to back so that runs of full-size packets leave
// as segmented messages. Packets larger than the regular size (path-MTU
// probes) go alone. Called with mu_ held; the lock is let go during the
// system call, so that callers queueing datagrams do not wait for the
// kernel. One flusher at a time: another finds the batch buffer taken and
// leaves what is ready to it.
void Endpoint::flushLocked(std::unique_lock<std::mutex>& lk, Time now) {
  if (flushing_) {
    flushAgain_ = true;  // the flusher looks once more before it leaves
    return;
  }
  flushing_ = true;
  do {
    flushAgain_ = false;
    for (;;) {
      size_t sizes[kSendBatch];
      size_t n = 0, off = 0;
      while (n < size_t(kSendBatch)) {
        size_t len = conn_->send(now, std::span<uint8_t>(sendBuf_.get() + off, kMaxUDPPayload));
        if (len == 0) break;
        sizes[n++] = len;
        off += len;
      }
      if (n == 0) break;
      const size_t alone = conn_->packetSize();
      lk.unlock();
      UDPBatchSender::Outcome out = sender_.send(sendBuf_.get(), std::span<const size_t>(sizes, n), alone);
      lk.lock();
      // Too large for the interface: the connection learns the new limit.
      if (out.tooLarge)
        if (auto lim = routePayloadLimit(fd_, remote_.is6 || !remote_.v4())) conn_->onPacketTooBig(*lim, now);
      // On until the connection has nothing more: a close() made while the
      // lock was let go gets its CONNECTION_CLOSE out here.
    }
  } while (flushAgain_);
  flushing_ = false;
}

void Endpoint::ioLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  bool closeSent = false;
  while (!st.stop_requested()) {
    Time now = nowTime();
    if (auto t = conn_->nextTimeout(); t && *t <= now) conn_->onTimeout(now);
    flushLocked(lk, now);
    cv_.notify_all();
    if (conn_->isClosed()) {
      // The CONNECTION_CLOSE (if any) went out with the flush above.
      if (closeSent || closing_) break;
      closeSent = true;
      continue;
    }
    std::optional<Time> next = conn_->nextTimeout();
    lk.unlock();

    int timeoutMs = -1;
    if (next) {
      auto d = std::chrono::duration_cast<std::chrono::microseconds>(*next - nowTime()).count();
      timeoutMs = d <= 0 ? 0 : int((d + 999) / 1000);
    }
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int pr = ::poll(pfd, 2, timeoutMs);
    if (pr > 0 && (pfd[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
      // Cleared after the read: a wake-up skipped before this point was for
      // work queued before it, which the flush below picks up.
      wakePending_.store(false, std::memory_order_release);
    }
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    groControl control[kRecvBatch];
    int got = 0;
    if (pr > 0 && (pfd[0].revents & (POLLIN | POLLERR))) {
      for (int i = 0; i < kRecvBatch; ++i) {
        iov[i] = {recvBuf_.get() + size_t(i) * kRecvSize, kRecvSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (gro_) {
          msgs[i].msg_hdr.msg_control = control[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
        }
      }
      got = ::recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    }
    int recvErr = got < 0 ? errno : 0;
    lk.lock();
    // Nothing listens on the port: during the handshake that ends the dial
    // at once; later it is a passing ICMP message and is ignored.
    if (recvErr == ECONNREFUSED && !conn_->handshakeComplete() && !conn_->isClosed()) {
      ioError_ = sysError("read udp", recvErr);
      conn_->close(0, "");
    }
    if (got > 0) {
      Time at = nowTime();
      for (int i = 0; i < got; ++i) {
        const uint8_t* p = recvBuf_.get() + size_t(i) * kRecvSize;
        const size_t len = std::min<size_t>(msgs[i].msg_len, kRecvSize);
        const size_t seg = gro_ ? groSegmentSize(msgs[i].msg_hdr) : 0;
        // A coalesced run: the datagrams as the peer sent them.
        forEachGROSegment(p, len, seg, [&](std::span<const uint8_t> dg) { conn_->receive(dg, at); });
      }
    }
  }
  stopped_.store(true, std::memory_order_release);
  cv_.notify_all();
}

}  // namespace q7::quic

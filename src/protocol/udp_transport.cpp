// UDP transport: one sealed packet per datagram on a connected socket, read
// up to 16 datagrams per system call, written several per system call.
#include "protocol/udp_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/resolve.h"
#include "base/udp_gso.h"

namespace q7 {
namespace {

constexpr int kUDPSocketBuffer = 4194304;
// sendmmsg takes at most this many datagrams per call (UIO_MAXIOV).
constexpr size_t kMaxSendBatch = 1024;

}  // namespace

void forceSocketBuffers(int fd, int size) {
  if (size <= 0 || fd < 0) return;
  // Succeeds only with CAP_NET_ADMIN, and then lifts the system's ceiling.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

void setUDPDontFragmentOff(int fd) {
  // One of the two fails, depending on the socket family.
  int v4 = IP_PMTUDISC_DONT;
  (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  int v6 = IPV6_PMTUDISC_DONT;
  (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
}

// The "dial udp: " prefix is added here, while pickUDPPeer passes a resolver's error on as it is,
// so a replacement resolver has to word its errors in full.
Result<std::vector<IPAddr>> systemResolveHost(const std::string& host) {
  auto addrs = resolveHost(host);
  if (!addrs) return fail(wrap("dial udp: ", addrs.error()));
  return addrs;
}

// A literal returns before the resolver is called. From the answers [v6 A, v4 B, v4 C] the result
// is B; from two IPv6 answers it is the first. The empty check must stay ahead of front(), which
// is undefined on an empty list.
Result<IPAddr> pickUDPPeer(const std::string& host, const HostResolver& resolve) {
  if (auto literal = parseIP(host)) return *literal;
  auto addrs = resolve(host);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return fail(Error("dial udp: lookup " + host + ": no such host"));
  for (const IPAddr& a : *addrs)
    if (!a.is6) return a;
  return addrs->front();
}

Result<std::unique_ptr<UDPTransport>> openUDPData(const std::string& host, int64_t port, uint32_t sessionID,
                                                  Clock& clock, const HostResolver& resolve) {
  auto peer = pickUDPPeer(host, resolve);
  if (!peer) return fail(peer.error());
  auto sock = dialUDP(peer->str(), static_cast<int>(port));
  if (!sock) return fail(sock.error());
  int fd = (*sock)->fd();
  int size = kUDPSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  forceSocketBuffers(fd, kUDPSocketBuffer);
  setUDPDontFragmentOff(fd);
  // A peer's segmented sends then arrive as one read (older kernels refuse).
  int on = 1;
  const bool gro = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  auto t = std::make_unique<UDPTransport>(std::move(*sock), sessionID, clock);
  t->udpRecv.gro = gro;
  return t;
}

UDPTransport::UDPTransport(std::unique_ptr<Socket> sock, uint32_t sessionID, Clock& clock)
    : superframes(sessionID, clock), sock_(std::move(sock)) {}

UDPTransport::~UDPTransport() { (void)sock_->close(); }

Status UDPTransport::send(SealedPacket packet) {
  // The returned count is not compared with the packet's size: a UDP write takes the whole
  // datagram or fails.
  auto n = sock_->write(packet.bytes.data(), packet.bytes.size());
  if (!n) return fail(n.error());
  return {};
}

Result<bool> UDPTransport::sendSegmented(std::span<const SealedPacket> packets) {
  // The caller passes a run gsoRunLength accepts; it must also lie back to
  // back in memory, so that the kernel can cut one buffer into it.
  const size_t n = packets.size();
  size_t total = packets[0].bytes.size();
  for (size_t i = 1; i < n; ++i) {
    if (packets[i].bytes.data() != packets[i - 1].bytes.data() + packets[i - 1].bytes.size()) return false;
    total += packets[i].bytes.size();
  }

  iovec iov{const_cast<uint8_t*>(packets[0].bytes.data()), total};
  alignas(cmsghdr) uint8_t control[kGSOControlSize];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  setUDPSegment(m, control, static_cast<uint16_t>(packets[0].bytes.size()));
  for (;;) {
    if (sock_->closed()) return fail(closedError());
    ssize_t r = sendmsgCall(sock_->fd(), &m, MSG_NOSIGNAL);
    if (r >= 0) return true;  // a UDP send is all or nothing
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = sock_->wait(POLLOUT); !w) return fail(w.error());
      continue;
    }
    // No offload here (old kernel, or a device without checksum offload):
    // sendmmsg from now on.
    if (isGSORefusal(e)) {
      useGSO.store(false, std::memory_order_relaxed);
      return false;
    }
    return fail(sysError("write", e));
  }
}

Status UDPTransport::sendBatch(std::span<const SealedPacket> packets) {
  if (packets.size() == 1) return send(packets[0]);
  // Each run of equal-size datagrams (a shorter one may end it) goes as one
  // segmented send; what lies between runs goes by sendmmsg. A batch often
  // starts with an ACK or two before a super-packet's segments.
  size_t i = 0, loose = 0;  // packets[loose, i) wait for sendmmsg
  while (i < packets.size()) {
    size_t run = 1;
    if (useGSO.load(std::memory_order_relaxed))
      run = gsoRunLength(packets.size() - i, [&](size_t k) { return packets[i + k].bytes.size(); });
    if (run < 2) {
      ++i;
      continue;
    }
    // What came before the run leaves first.
    if (loose < i)
      if (Status st = sendEach(packets.subspan(loose, i - loose)); !st) return st;
    loose = i;
    auto segmented = sendSegmented(packets.subspan(i, run));
    if (!segmented) return fail(segmented.error());
    i += run;
    if (*segmented) loose = i;  // otherwise sent with what follows
  }
  if (loose < packets.size()) return sendEach(packets.subspan(loose));
  return {};
}

Status UDPTransport::sendEach(std::span<const SealedPacket> packets) {
  if (packets.size() == 1) return send(packets[0]);
  std::lock_guard lk(sendMu_);
  size_t done = 0;
  while (done < packets.size()) {
    size_t n = std::min(packets.size() - done, kMaxSendBatch);
    if (sendHeaders_.size() < n) {
      sendHeaders_.resize(n);
      sendIovecs_.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
      const SealedPacket& p = packets[done + i];
      sendIovecs_[i].iov_base = const_cast<uint8_t*>(p.bytes.data());
      sendIovecs_[i].iov_len = p.bytes.size();
      msghdr& h = sendHeaders_[i].msg_hdr;
      h = msghdr{};
      h.msg_iov = &sendIovecs_[i];
      h.msg_iovlen = 1;
      sendHeaders_[i].msg_len = 0;
    }
    if (sock_->closed()) return fail(closedError());
    int r = sendmmsgCall(sock_->fd(), sendHeaders_.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    int e = r == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = sock_->wait(POLLOUT); !w) return w;
      continue;
    }
    if (e == ENOSYS || e == EINVAL || e == EOPNOTSUPP) {
      // No batched send here: one datagram per call for the rest.
      for (; done < packets.size(); ++done)
        if (Status st = send(packets[done]); !st) return st;
      return {};
    }
    return fail(sysError("write", e));
  }
  return {};
}

std::optional<std::span<const uint8_t>> UDPTransport::packetFrom(std::span<const uint8_t> datagram) {
  auto sf = superframes.consume(datagram);
  if (!sf) {
    // A broken fragment costs at most its own superframe; the datagrams
    // behind it are still good.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // A datagram that is no fragment is handed on as the same view, without a copy.
  if (!sf->fragment) return datagram;
  if (sf->packet.empty()) return std::nullopt;  // more fragments to come
  return sf->packet;
}

Result<std::span<const uint8_t>> UDPTransport::recv() {
  for (;;) {
    auto dg = readUDPDatagram();
    if (!dg) {
      // EMSGSIZE does not end the receive loop; other read errors go to the caller.
      if (hasErrno(dg.error(), EMSGSIZE)) continue;
      return fail(dg.error());
    }
    if (auto packet = packetFrom(*dg)) return *packet;
  }
}

Result<std::optional<std::span<const uint8_t>>> UDPTransport::recvBuffered() {
  if (udpRecv.noBatch) return std::optional<std::span<const uint8_t>>{};
  while (auto dg = takeBatched(udpRecv))
    if (auto packet = packetFrom(*dg)) return packet;
  return std::optional<std::span<const uint8_t>>{};
}

namespace {

// A reader's own receive state. A reassembled superframe lives in the
// shared reassembler only until the next fragment arrives, so it is copied
// into storage of the context's, kept until the context's next batch.
struct udpRecvContext final : RecvContext {
  udpRecvState st;
  recvCopies assembled;
};

}  // namespace

std::unique_ptr<RecvContext> UDPTransport::newRecvContext(int share) {
  auto c = std::make_unique<udpRecvContext>();
  c->st.gro = udpRecv.gro;
  c->st.noBatch = udpRecv.noBatch;
  c->st.recvmmsgCall = udpRecv.recvmmsgCall;
  c->st.slots = std::clamp(share, 1, udpRecvState::kSlots);
  return c;
}

Result<std::span<uint8_t>> UDPTransport::recv(RecvContext& ctx) {
  auto& c = static_cast<udpRecvContext&>(ctx);
  // A new batch: what the last one handed out is no longer used.
  if (c.st.noBatch || c.st.next >= c.st.count) c.assembled.clear();
  for (;;) {
    auto dg = readUDPDatagram(c.st);
    if (!dg) {
      if (hasErrno(dg.error(), EMSGSIZE)) continue;
      return fail(dg.error());
    }
    auto packet = packetFrom(*dg);
    if (!packet) continue;
    if (packet->data() == dg->data()) return *dg;
    return c.assembled.keep(*packet);
  }
}

Result<std::optional<std::span<uint8_t>>> UDPTransport::recvBuffered(RecvContext& ctx) {
  auto& c = static_cast<udpRecvContext&>(ctx);
  if (c.st.noBatch) return std::optional<std::span<uint8_t>>{};
  while (auto dg = takeBatched(c.st)) {
    auto packet = packetFrom(*dg);
    if (!packet) continue;
    if (packet->data() == dg->data()) return std::optional<std::span<uint8_t>>(*dg);
    return std::optional<std::span<uint8_t>>(c.assembled.keep(*packet));
  }
  return std::optional<std::span<uint8_t>>{};
}

bool UDPTransport::recvFilled(const RecvContext& ctx) const {
  const auto& st = static_cast<const udpRecvContext&>(ctx).st;
  return !st.noBatch && st.count >= st.slots;
}

Result<std::span<uint8_t>> UDPTransport::readOneUDPDatagram(udpRecvState& st) {
  if (!st.prepared) {
    st.buffers.reset(new uint8_t[size_t(udpRecvState::kSlots) * udpRecvState::kBufSize]);
    st.prepared = true;
  }
  for (;;) {
    if (sock_->closed()) return fail(closedError());
    ssize_t n = ::recv(sock_->fd(), st.buffers.get(), udpRecvState::kBufSize, 0);
    if (sock_->closed()) return fail(closedError());  // a shut-down socket reads as empty
    if (n >= 0) return std::span<uint8_t>(st.buffers.get(), size_t(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = sock_->wait(POLLIN); !w) return fail(w.error());
      continue;
    }
    return fail(sysError("read udp", errno));
  }
}

Result<std::span<const uint8_t>> UDPTransport::readUDPDatagram() {
  auto dg = readUDPDatagram(udpRecv);
  if (!dg) return fail(dg.error());
  return std::span<const uint8_t>(*dg);
}

Status UDPTransport::refillUDPDatagrams() { return refillUDPDatagrams(udpRecv); }

Result<std::span<uint8_t>> UDPTransport::readUDPDatagram(udpRecvState& st) {
  for (;;) {
    if (st.noBatch) return readOneUDPDatagram(st);
    if (auto dg = takeBatched(st)) return *dg;
    if (auto r = refillUDPDatagrams(st); !r) return fail(r.error());
  }
}

std::optional<std::span<uint8_t>> UDPTransport::takeBatched(udpRecvState& st) {
  if (st.next >= st.count) return std::nullopt;
  const int i = st.next;
  uint8_t* base = st.buffers.get() + size_t(i) * udpRecvState::kBufSize;
  const size_t len = st.lengths[i], seg = st.segments[i];
  if (seg == 0 || seg >= len) {
    ++st.next;
    return std::span<uint8_t>(base, len);
  }
  const size_t off = st.nextOffset, n = std::min(seg, len - off);
  st.nextOffset += n;
  if (st.nextOffset >= len) {
    ++st.next;
    st.nextOffset = 0;
  }
  return std::span<uint8_t>(base + off, n);
}

Status UDPTransport::refillUDPDatagrams(udpRecvState& st) {
  st.count = 0;
  st.next = 0;
  st.nextOffset = 0;
  if (!st.prepared) {
    st.buffers.reset(new uint8_t[size_t(udpRecvState::kSlots) * udpRecvState::kBufSize]);
    st.prepared = true;
  }
  if (sock_->closed()) return fail(closedError());
  int fd = sock_->fd();
  const int slots = std::clamp(st.slots, 1, udpRecvState::kSlots);
  for (int i = 0; i < slots; ++i) {
    st.iovecs[i].iov_base = st.buffers.get() + size_t(i) * udpRecvState::kBufSize;
    st.iovecs[i].iov_len = udpRecvState::kBufSize;
    msghdr& h = st.headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = st.names[i].data();
    h.msg_namelen = udpRecvState::kNameSize;
    h.msg_iov = &st.iovecs[i];
    h.msg_iovlen = 1;
    if (st.gro) {
      h.msg_control = st.controls[i].bytes;
      h.msg_controllen = sizeof st.controls[i].bytes;
    }
    st.headers[i].msg_len = 0;
  }
  int n;
  for (;;) {
    n = st.recvmmsgCall(fd, st.headers.data(), unsigned(slots), 0, nullptr);
    if (sock_->closed()) return fail(closedError());  // a shut-down socket reads as empty
    if (n >= 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = sock_->wait(POLLIN); !w) return w;
      continue;
    }
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
      st.noBatch = true;  // for the rest of the session
      if (st.gro) {
        // Single reads carry no segment size: no coalescing from now on.
        int off = 0;
        (void)setsockopt(fd, SOL_UDP, UDP_GRO, &off, sizeof off);
        st.gro = false;
      }
      return {};
    }
    return fail(sysError("read udp", e));
  }
  st.count = n > slots ? slots : n;
  for (int i = 0; i < st.count; ++i) {
    st.lengths[i] = std::min<size_t>(udpRecvState::kBufSize, st.headers[i].msg_len);
    st.segments[i] = st.gro ? groSegmentSize(st.headers[i].msg_hdr) : 0;
  }
  st.next = 0;
  return {};
}

}  // namespace q7

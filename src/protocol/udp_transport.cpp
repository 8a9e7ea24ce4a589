// UDP transport: one sealed packet per datagram on a connected socket, read
// up to 16 datagrams per system call.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>

#include "protocol/session.h"

namespace q7 {
namespace {

constexpr int kUDPSocketBuffer = 4194304;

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

Status Session::openUDPData(const std::string& host, int64_t port) {
  auto sock = dialUDP(host, static_cast<int>(port));
  if (!sock) return fail(sock.error());
  int fd = (*sock)->fd();
  int size = kUDPSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  forceSocketBuffers(fd, kUDPSocketBuffer);
  setUDPDontFragmentOff(fd);
  udpConn = std::move(*sock);
  return {};
}

Result<std::span<const uint8_t>> Session::readOneUDPDatagram() {
  if (!udpConn) return fail(fmt::format("{} data connection is not established", Transport));
  if (readBuf.size() < kReadBufSize) readBuf.resize(kReadBufSize);
  for (;;) {
    if (udpConn->closed()) return fail(closedError());
    ssize_t n = ::recv(udpConn->fd(), readBuf.data(), kReadBufSize, 0);
    if (udpConn->closed()) return fail(closedError());  // a shut-down socket reads as empty
    if (n >= 0) return std::span<const uint8_t>(readBuf.data(), size_t(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = udpConn->wait(POLLIN); !w) return fail(w.error());
      continue;
    }
    return fail(sysError("read udp", errno));
  }
}

Result<std::span<const uint8_t>> Session::readUDPDatagram() {
  auto& st = udpRecv;
  if (st.noBatch) return readOneUDPDatagram();
  while (st.next >= st.count) {
    if (auto r = refillUDPDatagrams(); !r) return fail(r.error());
    if (st.noBatch) return readOneUDPDatagram();
  }
  int i = st.next++;
  return std::span<const uint8_t>(st.buffers.data() + size_t(i) * udpRecvState::kBufSize, st.lengths[i]);
}

Status Session::refillUDPDatagrams() {
  auto& st = udpRecv;
  st.count = 0;
  st.next = 0;
  if (!st.prepared) {
    st.buffers.resize(size_t(udpRecvState::kSlots) * udpRecvState::kBufSize);
    st.prepared = true;
  }
  if (!udpConn) return fail(fmt::format("{} data connection is not established", Transport));
  if (udpConn->closed()) return fail(closedError());
  int fd = udpConn->fd();
  for (int i = 0; i < udpRecvState::kSlots; ++i) {
    st.iovecs[i].iov_base = st.buffers.data() + size_t(i) * udpRecvState::kBufSize;
    st.iovecs[i].iov_len = udpRecvState::kBufSize;
    msghdr& h = st.headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = st.names[i].data();
    h.msg_namelen = udpRecvState::kNameSize;
    h.msg_iov = &st.iovecs[i];
    h.msg_iovlen = 1;
    st.headers[i].msg_len = 0;
  }
  int n;
  for (;;) {
    n = st.recvmmsgCall(fd, st.headers.data(), udpRecvState::kSlots, 0, nullptr);
    if (udpConn->closed()) return fail(closedError());  // a shut-down socket reads as empty
    if (n >= 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = udpConn->wait(POLLIN); !w) return w;
      continue;
    }
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
      st.noBatch = true;  // for the rest of the session
      return {};
    }
    return fail(sysError("read udp", e));
  }
  st.count = n > udpRecvState::kSlots ? udpRecvState::kSlots : n;
  for (int i = 0; i < st.count; ++i)
    st.lengths[i] = std::min<size_t>(udpRecvState::kBufSize, st.headers[i].msg_len);
  st.next = 0;
  return {};
}

}  // namespace q7

#include "tunnel/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/inet_checksum.h"

// Newer than some kernel headers; the values are kernel ABI.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace q7 {

// The kernel's virtio-net header (linux/virtio_net.h cannot be included from
// C++). Legacy layout in host byte order, which is what TUN uses by default.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

static_assert(sizeof(virtio_net_hdr) == kTunHeadroom, "the headroom holds exactly one virtio-net header");

namespace {

constexpr size_t kMaxPacket = 65535;
constexpr size_t kMaxGroup = 64;    // segments per coalesced write
constexpr size_t kOpenGroups = 8;   // flows coalesced at the same time in one Write

constexpr uint8_t kTCPFin = 0x01, kTCPPsh = 0x08, kTCPAck = 0x10, kTCPCwr = 0x80;

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Error closedError() { return Error("tun device closed", ErrorKind::Closed); }

// Completes a checksum the kernel left partial: the field holds the
// pseudo-header sum, the rest is summed from `start` to the end.
void completeChecksum(uint8_t* pkt, size_t len, size_t start, size_t off) {
  if (start >= len || start + off + 2 > len) return;
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(0, pkt + start, len - start)));
  if (c == 0 && len >= 20 && pkt[9] == 17) c = 0xFFFF;  // UDP sends zero as all ones
  store16(pkt + start + off, c);
}

void setTransportChecksum(uint8_t* pkt, size_t ihl, size_t tlen, uint8_t proto) {
  uint8_t* t = pkt + ihl;
  uint8_t* field = proto == 6 ? t + 16 : t + 6;
  field[0] = field[1] = 0;
  uint64_t sum = pseudoHeaderSumIPv4(pkt + 12, pkt + 16, proto, tlen);
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(sum, t, tlen)));
  if (c == 0 && proto == 17) c = 0xFFFF;
  store16(field, c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and life cycle

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, LinuxTunOptions opts) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid tun interface name " + name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open /dev/net/tun", errno));

  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.offload ? IFF_VNET_HDR : 0);
  int rc = ::ioctl(fd, TUNSETIFF, &ifr);
  if (rc != 0 && errno == EINVAL && opts.offload) {
    // A driver without the virtio-net header: plain packets then.
    opts.offload = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ::ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("TUNSETIFF", e));
  }
  std::string kernelName(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

  bool coalesce = false;
  if (opts.offload) {
    int hdrSize = static_cast<int>(kTunHeadroom);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) != 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("TUNSETVNETHDRSZ", e));
    }
    // UDP segmentation is recent (Linux 6.2) and only comes for both IP
    // versions at once; older kernels refuse it. IPv6 super-packets are
    // dropped like every IPv6 packet the tunnel sees. Without TSO the header
    // stays but carries no super-packets.
    const unsigned tries[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_USO4 | TUN_F_USO6, TUN_F_CSUM | TUN_F_TSO4, 0};
    for (unsigned t : tries) {
      if (::ioctl(fd, TUNSETOFFLOAD, t) == 0) {
        coalesce = opts.coalesceWrites && (t & TUN_F_TSO4) != 0;
        break;
      }
    }
  }

  if (mtu > 0) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("socket", e));
    }
    ifreq mr{};
    std::memcpy(mr.ifr_name, kernelName.data(), kernelName.size());
    mr.ifr_mtu = mtu;
    rc = ::ioctl(s, SIOCSIFMTU, &mr);
    int e = errno;
    ::close(s);
    if (rc != 0) {
      ::close(fd);
      return fail(sysError("set mtu", e));
    }
  }

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("eventfd", e));
  }
  int batch = opts.batchSize > 0 ? opts.batchSize : 1;
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, std::move(kernelName), opts.offload, coalesce, batch));
}

Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string& name, int mtu) {
  auto dev = LinuxTun::Create(name, mtu);
  if (!dev) return fail(dev.error());
  return std::unique_ptr<TunDevice>(std::move(*dev));
}

LinuxTun::LinuxTun(int fd, int wakeFd, std::string name, bool vnetHdr, bool canCoalesce, int batch)
    : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)), vnetHdr_(vnetHdr), coalesce_(canCoalesce), batch_(batch) {
  if (vnetHdr_) rbuf_.resize(kTunHeadroom + kMaxPacket);
}

LinuxTun::~LinuxTun() { (void)Close(); }

bool LinuxTun::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void LinuxTun::leave() {
  std::lock_guard lk(mu_);
  if (--users_ == 0) idle_.notify_all();
}

namespace {
struct UseGuard {
  std::mutex& mu;
  std::condition_variable& cv;
  int& users;
  ~UseGuard() {
    std::lock_guard lk(mu);
    if (--users == 0) cv.notify_all();
  }
};
}  // namespace

Status LinuxTun::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    // Wake-ups are quick; wait until no reader or writer can touch fd_.
    idle_.wait(lk, [&] { return users_ == 0; });
  }
  // The last descriptor of a non-persistent TUN takes the interface with it.
  int rc = ::close(fd_);
  int e = errno;
  ::close(wakeFd_);
  if (rc != 0) return fail(sysError("close tun", e));
  return {};
}

Status LinuxTun::waitReady(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("poll tun", errno));
    }
    if (fds[1].revents != 0) return fail(closedError());
    if (fds[0].revents != 0) return {};
  }
}

Result<std::string> LinuxTun::Name() {
  if (!enter()) return fail(closedError());
  leave();
  return name_;
}

Result<int> LinuxTun::MTU() {
  if (!enter()) return fail(closedError());
  leave();
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(sysError("socket", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
  int e = errno;
  ::close(s);
  if (rc != 0) return fail(sysError("get mtu", e));
  return ifr.ifr_mtu;
}

int LinuxTun::BatchSize() { return batch_; }

LinuxTunCounters LinuxTun::counters() const {
  auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return LinuxTunCounters{r(stats_.readCalls),  r(stats_.superPackets), r(stats_.packetsOut), r(stats_.writeCalls),
                          r(stats_.coalescedWrites), r(stats_.packetsIn), r(stats_.dropped)};
}

// ---------------------------------------------------------------------------
// Reading

Result<size_t> LinuxTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (!enter()) return fail(closedError());
  UseGuard guard{mu_, idle_, users_};
  if (bufs.size() > sizes.size()) bufs = bufs.first(sizes.size());
  if (bufs.empty()) return size_t{0};
  std::lock_guard rl(readMu_);
  return vnetHdr_ ? readOffload(bufs, sizes, offset) : readPlain(bufs, sizes, offset);
}

Result<size_t> LinuxTun::readPlain(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  size_t n = 0;
  while (true) {
    while (n < bufs.size()) {
      std::span<uint8_t> b = bufs[n];
      if (b.size() <= offset) return fail("tun read: buffer smaller than its headroom");
      ssize_t r = ::read(fd_, b.data() + offset, b.size() - offset);
      if (r > 0) {
        sizes[n++] = static_cast<size_t>(r);
        stats_.readCalls.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      if (r == 0) break;
      return fail(sysError("read tun", errno));
    }
    if (n > 0) {
      stats_.packetsOut.fetch_add(n, std::memory_order_relaxed);
      return n;
    }
    if (auto w = waitReady(POLLIN); !w) return fail(w.error());
  }
}

// Hands out the segments of the pending super-packet, one per buffer, starting at
// slot n. Returns the next free slot.
size_t LinuxTun::takePending(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n) {
  Pending& p = pending_;
  const uint8_t* src = rbuf_.data() + kTunHeadroom;
  const size_t ihl = static_cast<size_t>(src[0] & 0x0F) * 4;
  while (p.active && n < bufs.size()) {
    const size_t payloadLen = std::min(p.segSize, p.pktLen - p.nextPayload);
    const size_t segLen = p.hdrLen + payloadLen;
    const bool last = p.nextPayload + payloadLen >= p.pktLen;
    std::span<uint8_t> b = bufs[n];
    if (b.size() >= offset + segLen) {
      uint8_t* out = b.data() + offset;
      std::memcpy(out, src, p.hdrLen);
      std::memcpy(out + p.hdrLen, src + p.nextPayload, payloadLen);
      store16(out + 2, static_cast<uint16_t>(segLen));
      store16(out + 4, static_cast<uint16_t>(load16(src + 4) + p.index));
      setIPv4HeaderChecksum(out);
      uint8_t* t = out + ihl;
      if (p.proto == 6) {
        store32(t + 4, load32(src + ihl + 4) + static_cast<uint32_t>(p.nextPayload - p.hdrLen));
        if (!last) t[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
        if (p.index > 0) t[13] &= static_cast<uint8_t>(~kTCPCwr);
      } else {
        store16(t + 4, static_cast<uint16_t>(segLen - ihl));
      }
      setTransportChecksum(out, ihl, segLen - ihl, p.proto);
      sizes[n++] = segLen;
    } else {
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    p.nextPayload += payloadLen;
    ++p.index;
    if (last || payloadLen == 0) p.active = false;
  }
  return n;
}

Result<size_t> LinuxTun::readOffload(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  size_t n = takePending(bufs, sizes, offset, 0);
  while (n < bufs.size()) {
    ssize_t r = ::read(fd_, rbuf_.data(), rbuf_.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (n > 0) break;
      if (auto w = waitReady(POLLIN); !w) return fail(w.error());
      continue;
    }
    if (r < 0) return fail(sysError("read tun", errno));
    stats_.readCalls.fetch_add(1, std::memory_order_relaxed);
    if (static_cast<size_t>(r) <= kTunHeadroom) continue;

    virtio_net_hdr h;
    std::memcpy(&h, rbuf_.data(), sizeof h);
    uint8_t* pkt = rbuf_.data() + kTunHeadroom;
    const size_t len = static_cast<size_t>(r) - kTunHeadroom;
    const uint8_t gso = h.gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);

    if (gso == VIRTIO_NET_HDR_GSO_NONE) {
      if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) completeChecksum(pkt, len, h.csum_start, h.csum_offset);
      std::span<uint8_t> b = bufs[n];
      if (b.size() < offset + len) {
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::memcpy(b.data() + offset, pkt, len);
      sizes[n++] = len;
      continue;
    }

    // A super-packet: only IPv4 TCP and UDP are announced to the kernel.
    stats_.superPackets.fetch_add(1, std::memory_order_relaxed);
    const size_t ihl = len >= 20 ? static_cast<size_t>(pkt[0] & 0x0F) * 4 : 0;
    const bool v4 = len >= 20 && (pkt[0] >> 4) == 4 && ihl >= 20 && len >= ihl + 8;
    size_t hdrLen = 0;
    uint8_t proto = 0;
    if (v4 && gso == VIRTIO_NET_HDR_GSO_TCPV4 && pkt[9] == 6 && len >= ihl + 20) {
      proto = 6;
      hdrLen = ihl + static_cast<size_t>(pkt[ihl + 12] >> 4) * 4;
      if (hdrLen < ihl + 20) hdrLen = 0;
    } else if (v4 && gso == VIRTIO_NET_HDR_GSO_UDP_L4 && pkt[9] == 17) {
      proto = 17;
      hdrLen = ihl + 8;
    }
    if (hdrLen == 0 || hdrLen >= len || h.gso_size == 0) {
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    pending_ = Pending{true, proto, len, hdrLen, h.gso_size, hdrLen, 0};
    n = takePending(bufs, sizes, offset, n);
  }
  stats_.packetsOut.fetch_add(n, std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------------------
// Writing

Result<size_t> LinuxTun::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  if (!enter()) return fail(closedError());
  UseGuard guard{mu_, idle_, users_};
  for (auto& b : bufs)
    if (b.size() < offset) return fail("tun write: buffer smaller than its headroom");
  return vnetHdr_ ? writeOffload(bufs, offset) : writePlain(bufs, offset);
}

Status LinuxTun::writeOne(const iovec* iov, int iovcnt) {
  while (true) {
    ssize_t r = ::writev(fd_, iov, iovcnt);
    if (r >= 0) {
      stats_.writeCalls.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto w = waitReady(POLLOUT); !w) return w;
      continue;
    }
    return fail(sysError("write tun", errno));
  }
}

namespace {
bool refusedPacket(const Error& e) { return hasErrno(e, EINVAL) || hasErrno(e, EMSGSIZE); }
}  // namespace

Result<size_t> LinuxTun::writePlain(std::span<std::span<uint8_t>> bufs, size_t offset) {
  for (auto& b : bufs) {
    iovec iov{b.data() + offset, b.size() - offset};
    if (auto s = writeOne(&iov, 1); !s) {
      if (!refusedPacket(s.error())) return fail(s.error());
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  stats_.packetsIn.fetch_add(bufs.size(), std::memory_order_relaxed);
  return bufs.size();
}

// Consecutive TCP segments of one flow, gathered for one super-packet write.
struct LinuxTun::WriteGroup {
  uint32_t idx[kMaxGroup];
  size_t count = 0;
  size_t payloadBytes = 0;
  size_t segSize = 0;   // payload of the first segment; the rest may not exceed it
  uint32_t nextSeq = 0;
  bool closed = false;  // a short or PSH segment ends the group
};

namespace {

// What a packet needs to join a super-packet: plain IPv4 without options or
// fragmentation, a TCP segment with data and only ACK (and PSH) set, and a
// checksum that verifies (the kernel trusts the checksum of a super-packet,
// so a damaged segment must not be folded into one).
struct TCPSegView {
  const uint8_t* pkt = nullptr;
  size_t len = 0;
  size_t thl = 0;
  size_t payload = 0;
};

bool coalescable(const uint8_t* p, size_t len, TCPSegView& v) {
  if (len < 40 || p[0] != 0x45 || p[9] != 6) return false;
  if (load16(p + 2) != len || (load16(p + 6) & 0x3FFF) != 0) return false;
  const size_t thl = static_cast<size_t>(p[32] >> 4) * 4;
  if (thl < 20 || 20 + thl >= len) return false;
  const uint8_t flags = p[33];
  if ((flags & kTCPAck) == 0 || (flags & ~(kTCPAck | kTCPPsh)) != 0) return false;
  if (!transportChecksumOK(p, len)) return false;
  v = TCPSegView{p, len, thl, len - 20 - thl};
  return true;
}

// Same flow (addresses and ports).
bool sameFlow(const uint8_t* a, const uint8_t* b) { return std::memcmp(a + 12, b + 12, 12) == 0; }

// Everything a super-packet repeats from its first segment must match.
bool sameHeaders(const uint8_t* a, const uint8_t* b, size_t thl) {
  return a[1] == b[1] && a[8] == b[8] && (a[6] & 0x40) == (b[6] & 0x40) && static_cast<size_t>(b[32] >> 4) * 4 == thl &&
         std::memcmp(a + 28, b + 28, 4) == 0 &&          // ack number
         std::memcmp(a + 34, b + 34, 2) == 0 &&          // window
         std::memcmp(a + 40, b + 40, thl - 20) == 0;     // options
}

}  // namespace

Status LinuxTun::flushGroup(WriteGroup& g, std::span<std::span<uint8_t>> bufs, size_t offset) {
  if (g.count == 0) return {};
  auto packet = [&](size_t i) { return bufs[g.idx[i]].data() + offset; };
  auto packetLen = [&](size_t i) { return bufs[g.idx[i]].size() - offset; };
  virtio_net_hdr h{};
  Status st;
  if (g.count == 1 || !coalesce_.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < g.count && st; ++i) {
      iovec iov[2] = {{&h, sizeof h}, {packet(i), packetLen(i)}};
      st = writeOne(iov, 2);
      if (!st && refusedPacket(st.error())) {
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
        st = {};
      }
    }
    g = WriteGroup{};
    return st;
  }

  const uint8_t* first = packet(0);
  const size_t thl = static_cast<size_t>(first[32] >> 4) * 4;
  const size_t hdrLen = 20 + thl;
  uint8_t head[20 + 60];
  std::memcpy(head, first, hdrLen);
  store16(head + 2, static_cast<uint16_t>(hdrLen + g.payloadBytes));
  setIPv4HeaderChecksum(head);
  head[33] = packet(g.count - 1)[33] | first[33];  // PSH of the last segment carries over
  // Partial checksum: the pseudo-header sum, completed by the kernel.
  head[36] = head[37] = 0;
  store16(head + 36, checksumFold(pseudoHeaderSumIPv4(head + 12, head + 16, 6, thl + g.payloadBytes)));

  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
  h.hdr_len = static_cast<uint16_t>(hdrLen);
  h.gso_size = static_cast<uint16_t>(g.segSize);
  h.csum_start = 20;
  h.csum_offset = 16;

  iovec iov[2 + kMaxGroup];
  iov[0] = {&h, sizeof h};
  iov[1] = {head, hdrLen};
  for (size_t i = 0; i < g.count; ++i) iov[2 + i] = {packet(i) + hdrLen, packetLen(i) - hdrLen};
  st = writeOne(iov, static_cast<int>(2 + g.count));
  if (st) {
    stats_.coalescedWrites.fetch_add(1, std::memory_order_relaxed);
  } else if (refusedPacket(st.error())) {
    // The kernel would not take the super-packet: write the segments one by
    // one from now on.
    coalesce_.store(false, std::memory_order_relaxed);
    return flushGroup(g, bufs, offset);
  }
  g = WriteGroup{};
  return st;
}

Result<size_t> LinuxTun::writeOffload(std::span<std::span<uint8_t>> bufs, size_t offset) {
  WriteGroup groups[kOpenGroups];
  size_t open = 0;  // groups in use, oldest first

  auto flushAt = [&](size_t gi) -> Status {
    Status s = flushGroup(groups[gi], bufs, offset);
    for (size_t k = gi; k + 1 < open; ++k) groups[k] = groups[k + 1];
    groups[--open] = WriteGroup{};
    return s;
  };
  auto findFlow = [&](const uint8_t* p) -> size_t {
    for (size_t gi = 0; gi < open; ++gi)
      if (sameFlow(bufs[groups[gi].idx[0]].data() + offset, p)) return gi;
    return open;
  };

  for (size_t i = 0; i < bufs.size(); ++i) {
    uint8_t* p = bufs[i].data() + offset;
    const size_t len = bufs[i].size() - offset;
    TCPSegView v;
    const bool canJoin = coalesce_.load(std::memory_order_relaxed) && coalescable(p, len, v);
    const bool isTCP = len >= 40 && (p[0] >> 4) == 4 && p[9] == 6;
    size_t gi = isTCP ? findFlow(p) : open;

    if (canJoin && gi < open) {
      WriteGroup& g = groups[gi];
      const uint8_t* first = bufs[g.idx[0]].data() + offset;
      const bool fits = !g.closed && g.count < kMaxGroup && v.payload <= g.segSize &&
                        load32(p + 24) == g.nextSeq && 20 + v.thl + g.payloadBytes + v.payload <= kMaxPacket &&
                        sameHeaders(first, p, v.thl);
      if (fits) {
        g.idx[g.count++] = static_cast<uint32_t>(i);
        g.payloadBytes += v.payload;
        g.nextSeq += static_cast<uint32_t>(v.payload);
        if (v.payload < g.segSize || (p[33] & kTCPPsh)) g.closed = true;
        continue;
      }
    }
    // The packet starts something new: what is queued for its flow goes first.
    if (gi < open) {
      if (auto s = flushAt(gi); !s) return fail(s.error());
    }
    if (canJoin) {
      if (open == kOpenGroups) {
        if (auto s = flushAt(0); !s) return fail(s.error());
      }
      WriteGroup& g = groups[open++];
      g.idx[0] = static_cast<uint32_t>(i);
      g.count = 1;
      g.payloadBytes = v.payload;
      g.segSize = v.payload;
      g.nextSeq = load32(p + 24) + static_cast<uint32_t>(v.payload);
      g.closed = (p[33] & kTCPPsh) != 0;
      continue;
    }
    WriteGroup single;
    single.idx[0] = static_cast<uint32_t>(i);
    single.count = 1;
    if (auto s = flushGroup(single, bufs, offset); !s) return fail(s.error());
  }
  while (open > 0) {
    if (auto s = flushAt(0); !s) return fail(s.error());
  }
  stats_.packetsIn.fetch_add(bufs.size(), std::memory_order_relaxed);
  return bufs.size();
}

}  // namespace q7

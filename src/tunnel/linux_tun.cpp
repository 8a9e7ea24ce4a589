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

#include "tunnel/gso.h"

// Newer than some kernel headers; the values are kernel ABI.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace q7 {

namespace {

Error closedError() { return Error("tun device closed", ErrorKind::Closed); }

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

  tunMerge merge = tunMerge::off;
  if (opts.offload) {
    int hdrSize = static_cast<int>(kTunHeadroom);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) != 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("TUNSETVNETHDRSZ", e));
    }
    // UDP segmentation is recent (Linux 6.2) and only comes for both IP
    // versions at once; older kernels refuse it. IPv6 super-packets are
    // dropped like every IPv6 packet the tunnel sees. Writes merge what the
    // kernel granted: TCP segments with TSO4, UDP datagrams as well with USO4.
    // Without TSO the header stays but carries no super-packets.
    const unsigned tries[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_USO4 | TUN_F_USO6, TUN_F_CSUM | TUN_F_TSO4, 0};
    for (unsigned t : tries) {
      if (::ioctl(fd, TUNSETOFFLOAD, t) == 0) {
        if (opts.coalesceWrites && (t & TUN_F_TSO4) != 0)
          merge = (t & TUN_F_USO4) != 0 ? tunMerge::tcpAndUDP : tunMerge::tcp;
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
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, std::move(kernelName), opts.offload, merge, batch, opts));
}

Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string& name, int mtu) {
  auto dev = LinuxTun::Create(name, mtu);
  if (!dev) return fail(dev.error());
  return std::unique_ptr<TunDevice>(std::move(*dev));
}

LinuxTun::LinuxTun(int fd, int wakeFd, std::string name, bool vnetHdr, tunMerge merge, int batch,
                   LinuxTunOptions& opts)
    : fd_(fd),
      wakeFd_(wakeFd),
      name_(std::move(name)),
      vnetHdr_(vnetHdr),
      merge_(merge),
      batch_(batch),
      refusals_(opts.clock ? *opts.clock : systemClock(), std::move(opts.log), std::move(opts.onWriteRefused)) {
  if (vnetHdr_) rbuf_.resize(kTunHeadroom + kMaxIPPacket);
}

LinuxTun::~LinuxTun() { (void)Close(); }

// Checks closed_ and counts the user under one lock, so Close either sees the user and waits or
// has already turned it away. Each success needs exactly one matching decrement.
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
// Does what leave() does on each return path of Read and Write. It does not call enter itself, so
// it must be made only after enter has succeeded.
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
    // Set before the wake-up and the wait: new users are refused from here on, so the count can
    // only fall.
    closed_ = true;
    uint64_t one = 1;
    // The eventfd is never read, so it stays readable and wakes every waiter, including one that
    // reaches poll later.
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

// Waits without a timeout. Error and hang-up bits also count as ready, so the caller's next read
// or write reports the actual error.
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

// Asks the kernel on each call, so a change made outside this class is seen. It works by name on
// its own socket and never touches fd_, so the use count can be released first.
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
                          r(stats_.coalescedWrites), r(stats_.packetsIn), r(stats_.dropped), refusals_.count()};
}

// ---------------------------------------------------------------------------
// Reading

Result<size_t> LinuxTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (!enter()) return fail(closedError());
  // Declared before the readMu_ lock and so destroyed after it: the count falls only once readMu_
  // is released, and a destructor waiting in Close cannot free a mutex that is still held.
  UseGuard guard{mu_, idle_, users_};
  if (bufs.size() > sizes.size()) bufs = bufs.first(sizes.size());
  if (bufs.empty()) return size_t{0};
  // One reader at a time, since rbuf_ and split_ carry state from one call to the next.
  std::lock_guard rl(readMu_);
  return vnetHdr_ ? readOffload(bufs, sizes, offset) : readPlain(bufs, sizes, offset);
}

// Reads one packet per buffer until the buffers or the queue run out: three queued packets and
// eight buffers return 3 at once, without waiting for more.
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

Result<size_t> LinuxTun::readOffload(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  size_t dropped = 0;
  size_t n = gsoTakeSegments(split_, bufs, sizes, offset, 0, dropped);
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
    if (static_cast<size_t>(r) > kTunHeadroom && isSuperPacket(rbuf_.data()))
      stats_.superPackets.fetch_add(1, std::memory_order_relaxed);
    n = gsoCutRead(rbuf_.data(), static_cast<size_t>(r), split_, bufs, sizes, offset, n, dropped);
  }
  if (dropped > 0) stats_.dropped.fetch_add(dropped, std::memory_order_relaxed);
  stats_.packetsOut.fetch_add(n, std::memory_order_relaxed);
  return n;
}

bool LinuxTun::isSuperPacket(const uint8_t* read) {
  virtio_net_hdr h;
  std::memcpy(&h, read, sizeof h);
  return (h.gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN)) != VIRTIO_NET_HDR_GSO_NONE;
}

bool LinuxTun::ReadsWhole() { return vnetHdr_; }

Result<size_t> LinuxTun::ReadWhole(std::span<uint8_t> arena, std::span<std::span<uint8_t>> reads) {
  if (!enter()) return fail(closedError());
  UseGuard guard{mu_, idle_, users_};
  if (!vnetHdr_) return fail("tun read: whole reads need the virtio-net header");
  std::lock_guard rl(readMu_);
  size_t n = 0, used = 0;
  // Each read gets room for the largest super-packet, so none is cut short.
  constexpr size_t kRoom = kTunHeadroom + kMaxIPPacket;
  while (n < reads.size() && arena.size() - used >= kRoom) {
    ssize_t r = ::read(fd_, arena.data() + used, arena.size() - used);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (n > 0) break;
      if (auto w = waitReady(POLLIN); !w) return fail(w.error());
      continue;
    }
    if (r < 0) return fail(sysError("read tun", errno));
    stats_.readCalls.fetch_add(1, std::memory_order_relaxed);
    if (static_cast<size_t>(r) <= kTunHeadroom) continue;
    if (isSuperPacket(arena.data() + used)) stats_.superPackets.fetch_add(1, std::memory_order_relaxed);
    reads[n++] = arena.subspan(used, static_cast<size_t>(r));
    used += static_cast<size_t>(r);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Writing

Result<size_t> LinuxTun::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  if (!enter()) return fail(closedError());
  UseGuard guard{mu_, idle_, users_};
  // Checks the whole batch before anything is written; size minus offset would wrap around later
  // otherwise.
  for (auto& b : bufs)
    if (b.size() < offset) return fail("tun write: buffer smaller than its headroom");
  refusedTally refused;
  if (auto s = vnetHdr_ ? writeOffload(bufs, offset, refused) : writePlain(bufs, offset, refused); !s)
    return fail(s.error());
  stats_.packetsIn.fetch_add(bufs.size(), std::memory_order_relaxed);
  if (refused.count > 0) stats_.dropped.fetch_add(refused.count, std::memory_order_relaxed);
  // A failure from record fails the whole call, though the packets that were not refused are
  // already written.
  if (auto s = refusals_.record(bufs.size() - refused.count, refused.count, refused.first ? &*refused.first : nullptr);
      !s)
    return fail(s.error());
  return bufs.size();
}

// One writev is one packet to a TUN device, so there is no partial write to resume. A full queue
// leads to a wait, which also ends on Close.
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
// These errors concern the one packet, so the batch goes on without it; other errors end it.
bool refusedPacket(const Error& e) { return hasErrno(e, EINVAL) || hasErrno(e, EMSGSIZE); }
}  // namespace

Status LinuxTun::writePlain(std::span<std::span<uint8_t>> bufs, size_t offset, refusedTally& refused) {
  for (auto& b : bufs) {
    iovec iov{b.data() + offset, b.size() - offset};
    if (auto s = writeOne(&iov, 1); !s) {
      if (!refusedPacket(s.error())) return s;
      refused.add(std::move(s.error()));
    }
  }
  return {};
}

// One planned write: a packet alone, or TCP segments or UDP datagrams as one super-packet.
Status LinuxTun::writeMembers(std::span<std::span<uint8_t>> bufs, size_t offset, std::span<const uint32_t> members,
                              refusedTally& refused) {
  virtio_net_hdr h{};
  if (members.size() == 1 || merge_.load(std::memory_order_relaxed) == tunMerge::off) {
    for (uint32_t m : members) {
      iovec iov[2] = {{&h, sizeof h}, {bufs[m].data() + offset, bufs[m].size() - offset}};
      Status st = writeOne(iov, 2);
      if (!st && !refusedPacket(st.error())) return st;
      if (!st) refused.add(std::move(st.error()));
    }
    return {};
  }

  uint8_t head[kMaxSuperHeader];
  const size_t hdrLen = buildSuperPacketHeader(bufs, offset, members, head, h);
  iovec iov[2 + kMaxMergedSegments];
  iov[0] = {&h, sizeof h};
  iov[1] = {head, hdrLen};
  for (size_t i = 0; i < members.size(); ++i)
    iov[2 + i] = {bufs[members[i]].data() + offset + hdrLen, bufs[members[i]].size() - offset - hdrLen};
  Status st = writeOne(iov, static_cast<int>(2 + members.size()));
  if (st) {
    stats_.coalescedWrites.fetch_add(1, std::memory_order_relaxed);
  } else if (refusedPacket(st.error())) {
    // The kernel would not take the super-packet: write the packets one by
    // one from now on.
    merge_.store(tunMerge::off, std::memory_order_relaxed);
    return writeMembers(bufs, offset, members, refused);
  }
  return st;
}

Status LinuxTun::writeOffload(std::span<std::span<uint8_t>> bufs, size_t offset, refusedTally& refused) {
  // Two tasks may write at once: each thread plans in its own storage,
  // which grows to the largest batch and is then reused.
  thread_local tunWritePlan plan;
  planTunWrites(bufs, offset, merge_.load(std::memory_order_relaxed), plan);
  for (const auto& w : plan.writes) {
    if (auto s = writeMembers(bufs, offset, plan.members(w), refused); !s) return s;
  }
  return {};
}

}  // namespace q7

#pragma once
// UDP segmentation offload (UDP_SEGMENT): one send carries a run of
// datagrams laid out back to back, all of one size except a last one that
// may be shorter, and the kernel (or the device) cuts it up. Shared by the
// UDP data transport and the QUIC endpoint.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace q7 {

// What one segmented send may carry: the kernel's segment limit, and a total
// within one IP datagram's length.
inline constexpr size_t kMaxGSOSegments = 64;
inline constexpr size_t kMaxGSOBytes = 65000;

// Room for the UDP_SEGMENT control message.
inline constexpr size_t kGSOControlSize = CMSG_SPACE(sizeof(uint16_t));
// Room for the UDP_GRO control message a coalesced read carries.
inline constexpr size_t kGROControlSize = CMSG_SPACE(sizeof(int));
struct alignas(cmsghdr) groControl {
  uint8_t bytes[kGROControlSize];
};

// The segment size of a datagram read with UDP_GRO: what the kernel
// coalesced it from, or 0 for a datagram as it came.
inline size_t groSegmentSize(const msghdr& h) {
  if (h.msg_control == nullptr) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c)))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg > 0 ? size_t(seg) : 0;
    }
  return 0;
}

// How many of the n datagrams, from the first on, one segmented send can
// carry: the first sets the segment size, the ones after it must have that
// size, except that a shorter one may end the run; at most kMaxGSOSegments
// datagrams and kMaxGSOBytes bytes. sizeAt(i) gives the size of datagram i.
// 0 when n is 0; 1 when the first datagram goes alone.
template <class SizeAt>
size_t gsoRunLength(size_t n, SizeAt sizeAt) {
  if (n == 0) return 0;
  const size_t seg = sizeAt(size_t{0});
  if (seg == 0 || seg > kMaxGSOBytes) return 1;
  size_t count = 1, total = seg;
  while (count < n && count < kMaxGSOSegments) {
    const size_t s = sizeAt(count);
    if (s == 0 || s > seg || total + s > kMaxGSOBytes) break;
    total += s;
    ++count;
    if (s < seg) break;  // a short datagram ends the run
  }
  return count;
}

// Attaches a UDP_SEGMENT control message for segment size seg to m, in
// control (kGSOControlSize bytes, aligned for cmsghdr).
inline void setUDPSegment(msghdr& m, uint8_t* control, uint16_t seg) {
  std::memset(control, 0, kGSOControlSize);
  m.msg_control = control;
  m.msg_controllen = kGSOControlSize;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
}

// The errors with which a kernel or a device refuses a segmented send (an
// old kernel, or a device without checksum offload): plain sends serve then.
inline bool isGSORefusal(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// Calls fn with each datagram of a buffer read from a socket with UDP_GRO:
// seg is the segment size the kernel reported (0: one datagram as it came).
template <class Fn>
void forEachGROSegment(const uint8_t* p, size_t len, size_t seg, Fn&& fn) {
  if (seg == 0 || seg >= len) {
    fn(std::span<const uint8_t>(p, len));
    return;
  }
  for (size_t off = 0; off < len; off += seg) fn(std::span<const uint8_t>(p + off, std::min(seg, len - off)));
}

}  // namespace q7

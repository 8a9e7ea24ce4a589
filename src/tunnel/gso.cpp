#include "tunnel/gso.h"
#include "base/bytes.h"

#include <algorithm>
#include <cstring>

#include "base/inet_checksum.h"

namespace q7 {

static_assert(sizeof(virtio_net_hdr) == 10, "the TUN headroom holds exactly one virtio-net header");

namespace {

constexpr uint8_t kTCPFin = 0x01, kTCPPsh = 0x08, kTCPAck = 0x10, kTCPCwr = 0x80;


// Zeroes the checksum field first because it lies inside the summed range; tlen covers the
// transport header and its payload.
void setTransportChecksum(uint8_t* pkt, size_t ihl, size_t tlen, uint8_t proto) {
  uint8_t* t = pkt + ihl;
  uint8_t* field = proto == 6 ? t + 16 : t + 6;
  field[0] = field[1] = 0;
  uint64_t sum = pseudoHeaderSumIPv4(pkt + 12, pkt + 16, proto, tlen);
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(sum, t, tlen)));
  if (c == 0 && proto == 17) c = 0xFFFF;  // UDP sends zero as all ones
  storeBE16(field, c);
}

}  // namespace

void gsoCompleteChecksum(uint8_t* pkt, size_t len, size_t start, size_t off) {
  // For TCP behind a 20-byte IP header, start 20 and off 16 put the field at bytes 36 and 37, so
  // len must be at least 38.
  if (start >= len || start + off + 2 > len) return;
  // The field is not zeroed here: the pseudo-header sum it holds has to enter the total.
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(0, pkt + start, len - start)));
  // In IPv4 UDP a zero checksum means none was computed, so a computed zero goes out as its
  // equivalent 0xFFFF.
  if (c == 0 && len >= 20 && pkt[9] == 17) c = 0xFFFF;
  storeBE16(pkt + start + off, c);
}

// ---------------------------------------------------------------------------
// Splitting

bool gsoSplitter::begin(const uint8_t* pkt, size_t len, const virtio_net_hdr& h) {
  active_ = false;
  // ECN is a flag bit on top of the type: 0x81 is still TCPv4 once it is masked off.
  const uint8_t gso = h.gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);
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
  // With a zero segment size no payload would ever be taken, and a header that fills the packet
  // leaves nothing to cut.
  if (hdrLen == 0 || hdrLen >= len || h.gso_size == 0) return false;
  pkt_ = pkt;
  len_ = len;
  ihl_ = ihl;
  proto_ = proto;
  hdrLen_ = hdrLen;
  segSize_ = h.gso_size;
  nextPayload_ = hdrLen;
  index_ = 0;
  active_ = true;
  return true;
}

size_t gsoSplitter::nextLength() const { return hdrLen_ + std::min(segSize_, len_ - nextPayload_); }

// With a 40-byte header, 3040 bytes in all and a segment size of 1400, three calls return 1440,
// 1440 and 240, with sequence numbers raised by 0, 1400 and 2800.
size_t gsoSplitter::next(uint8_t* out, size_t cap) {
  if (!active_) return 0;
  const size_t payloadLen = std::min(segSize_, len_ - nextPayload_);
  const size_t segLen = hdrLen_ + payloadLen;
  const bool last = nextPayload_ + payloadLen >= len_;
  size_t written = 0;
  if (cap >= segLen) {
    std::memcpy(out, pkt_, hdrLen_);
    std::memcpy(out + hdrLen_, pkt_ + nextPayload_, payloadLen);
    storeBE16(out + 2, static_cast<uint16_t>(segLen));
    storeBE16(out + 4, static_cast<uint16_t>(loadBE16(pkt_ + 4) + index_));
    setIPv4HeaderChecksum(out);
    uint8_t* t = out + ihl_;
    if (proto_ == 6) {
      storeBE32(t + 4, loadBE32(pkt_ + ihl_ + 4) + static_cast<uint32_t>(nextPayload_ - hdrLen_));
      if (!last) t[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
      if (index_ > 0) t[13] &= static_cast<uint8_t>(~kTCPCwr);
    } else {
      storeBE16(t + 4, static_cast<uint16_t>(segLen - ihl_));
    }
    // Comes last because the checksum covers the sequence number, flags and UDP length set above.
    setTransportChecksum(out, ihl_, segLen - ihl_, proto_);
    written = segLen;
  }
  // Advances even when the segment did not fit, so a caller with small buffers still reaches the
  // end.
  nextPayload_ += payloadLen;
  ++index_;
  if (last || payloadLen == 0) active_ = false;
  return written;
}

// ---------------------------------------------------------------------------
// Write coalescing

namespace {

// Plain IPv4 carrying proto: no options, not a fragment, its total length len.
bool plainIPv4(const uint8_t* p, size_t len, uint8_t proto) {
  return p[0] == 0x45 && p[9] == proto && loadBE16(p + 2) == len && (loadBE16(p + 6) & 0x3FFF) == 0;
}

// What a TCP segment needs to join a super-packet: plain IPv4 without options
// or fragmentation, data and only ACK (and PSH) set, and a checksum that
// verifies (the kernel trusts the checksum of a super-packet, so a damaged
// segment must not be folded into one). Returns the payload length, or 0
// when the segment cannot join.
size_t mergeableTCPPayload(const uint8_t* p, size_t len) {
  if (len < 40 || !plainIPv4(p, len, 6)) return 0;
  const size_t thl = static_cast<size_t>(p[32] >> 4) * 4;
  if (thl < 20 || 20 + thl >= len) return 0;
  const uint8_t flags = p[33];
  if ((flags & kTCPAck) == 0 || (flags & ~(kTCPAck | kTCPPsh)) != 0) return 0;
  if (!transportChecksumOK(p, len)) return 0;
  return len - 20 - thl;
}

// The same for a UDP datagram: plain IPv4, a UDP length that matches the IP
// length, a payload, and a checksum that is present (the kernel fills one in
// for every segment) and verifies.
size_t mergeableUDPPayload(const uint8_t* p, size_t len) {
  if (len <= 28 || !plainIPv4(p, len, 17)) return 0;
  if (loadBE16(p + 24) != len - 20 || loadBE16(p + 26) == 0) return 0;
  if (!transportChecksumOK(p, len)) return 0;
  return len - 28;
}

// The transport protocol when the packet is IPv4 TCP or UDP with its
// transport header whole (so it has a flow), else 0.
uint8_t flowProto(const uint8_t* p, size_t len) {
  if (len < 20 || (p[0] >> 4) != 4 || (p[9] != 6 && p[9] != 17)) return 0;
  const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  return ihl >= 20 && len >= ihl + (p[9] == 6 ? 20 : 8) ? p[9] : 0;
}

// Same flow: protocol and addresses, then ports behind each packet's own IP header.
bool sameFlow(const uint8_t* a, const uint8_t* b) {
  const size_t ia = static_cast<size_t>(a[0] & 0x0F) * 4, ib = static_cast<size_t>(b[0] & 0x0F) * 4;
  return a[9] == b[9] && std::memcmp(a + 12, b + 12, 8) == 0 && std::memcmp(a + ia, b + ib, 4) == 0;
}

// Everything a super-packet repeats from its first member must match: in the
// IP header TOS, flags and TTL; in a TCP header its length, the ack number,
// window and options.
bool sameHeaders(const uint8_t* a, const uint8_t* b) {
  if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8]) return false;
  if (a[9] == 17) return true;
  const size_t thl = static_cast<size_t>(a[32] >> 4) * 4;
  return static_cast<size_t>(b[32] >> 4) * 4 == thl &&
         std::memcmp(a + 28, b + 28, 4) == 0 &&  // ack number
         std::memcmp(a + 34, b + 34, 2) == 0 &&  // window
         std::memcmp(a + 40, b + 40, thl - 20) == 0;  // options
}

// Consecutive packets of one flow, gathered for one write.
struct openMerge {
  uint32_t idx[kMaxMergedSegments];
  size_t count = 0;
  size_t hdrLen = 0;
  size_t payloadBytes = 0;
  size_t segSize = 0;  // payload of the first member; the rest may not exceed it
  // What the next member must carry: for TCP its sequence number; for UDP its
  // IP identification, since the kernel numbers the segments it cuts from the
  // first one's upwards.
  uint32_t next = 0;
  bool closed = false;  // a short member (or a TCP PSH) ends the merge
};

void emit(tunWritePlan& plan, const uint32_t* idx, size_t count) {
  plan.writes.push_back({static_cast<uint32_t>(plan.order.size()), static_cast<uint32_t>(count)});
  plan.order.insert(plan.order.end(), idx, idx + count);
}

}  // namespace

void planTunWrites(std::span<const std::span<uint8_t>> bufs, size_t offset, tunMerge merge, tunWritePlan& plan) {
  plan.order.clear();
  plan.writes.clear();
  if (merge == tunMerge::off) {
    for (size_t i = 0; i < bufs.size(); ++i) {
      const uint32_t one = static_cast<uint32_t>(i);
      emit(plan, &one, 1);
    }
    return;
  }
  const bool udp = merge == tunMerge::tcpAndUDP;

  openMerge groups[kMaxOpenMerges];
  size_t open = 0;  // groups in use, oldest first
  auto packet = [&](size_t i) { return bufs[i].data() + offset; };
  auto flushAt = [&](size_t gi) {
    emit(plan, groups[gi].idx, groups[gi].count);
    for (size_t k = gi; k + 1 < open; ++k) groups[k] = groups[k + 1];
    groups[--open] = openMerge{};
  };
  auto findFlow = [&](const uint8_t* p) -> size_t {
    for (size_t gi = 0; gi < open; ++gi)
      if (sameFlow(packet(groups[gi].idx[0]), p)) return gi;
    return open;
  };

  for (size_t i = 0; i < bufs.size(); ++i) {
    const uint8_t* p = packet(i);
    const size_t len = bufs[i].size() - offset;
    const uint8_t proto = flowProto(p, len);
    const size_t payload = proto == 6 ? mergeableTCPPayload(p, len)
                           : proto == 17 && udp ? mergeableUDPPayload(p, len)
                                                : 0;
    const bool canJoin = payload > 0;
    const size_t gi = proto != 0 ? findFlow(p) : open;
    // Read only from a packet that can join. TCP: its sequence number and
    // whether PSH ends the run; UDP: its IP identification.
    const uint32_t at = !canJoin ? 0 : proto == 6 ? loadBE32(p + 24) : loadBE16(p + 4);
    const uint32_t next = proto == 6 ? at + static_cast<uint32_t>(payload) : (at + 1) & 0xFFFF;
    const bool pushed = proto == 6 && (p[33] & kTCPPsh) != 0;

    if (canJoin && gi < open) {
      openMerge& g = groups[gi];
      const bool fits = !g.closed && g.count < kMaxMergedSegments && payload <= g.segSize && at == g.next &&
                        g.hdrLen + g.payloadBytes + payload <= kMaxIPPacket && sameHeaders(packet(g.idx[0]), p);
      if (fits) {
        g.idx[g.count++] = static_cast<uint32_t>(i);
        g.payloadBytes += payload;
        g.next = next;
        if (payload < g.segSize || pushed) g.closed = true;
        continue;
      }
    }
    // The packet starts something new: what is pending for its flow goes first.
    if (gi < open) flushAt(gi);
    if (canJoin) {
      if (open == kMaxOpenMerges) flushAt(0);
      openMerge& g = groups[open++];
      g.idx[0] = static_cast<uint32_t>(i);
      g.count = 1;
      g.hdrLen = len - payload;
      g.payloadBytes = payload;
      g.segSize = payload;
      g.next = next;
      g.closed = pushed;
      continue;
    }
    const uint32_t one = static_cast<uint32_t>(i);
    emit(plan, &one, 1);
  }
  while (open > 0) flushAt(0);
}

size_t buildSuperPacketHeader(std::span<const std::span<uint8_t>> bufs, size_t offset,
                              std::span<const uint32_t> members, uint8_t* head, virtio_net_hdr& h) {
  const uint8_t* first = bufs[members.front()].data() + offset;
  const bool udp = first[9] == 17;
  const size_t hdrLen = udp ? 28 : 20 + static_cast<size_t>(first[32] >> 4) * 4;
  size_t payloadBytes = 0;
  for (uint32_t m : members) payloadBytes += bufs[m].size() - offset - hdrLen;
  const size_t tlen = hdrLen - 20 + payloadBytes;

  std::memcpy(head, first, hdrLen);
  storeBE16(head + 2, static_cast<uint16_t>(hdrLen + payloadBytes));
  setIPv4HeaderChecksum(head);
  // Partial checksum: the pseudo-header sum, completed by the kernel for
  // each segment it cuts.
  uint8_t* csum = head + 20 + (udp ? 6 : 16);
  if (udp) {
    storeBE16(head + 24, static_cast<uint16_t>(tlen));
  } else {
    const uint8_t* lastSeg = bufs[members.back()].data() + offset;
    head[33] = lastSeg[33] | first[33];  // PSH of the last segment carries over
  }
  storeBE16(csum, checksumFold(pseudoHeaderSumIPv4(head + 12, head + 16, udp ? 17 : 6, tlen)));

  h = virtio_net_hdr{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = udp ? VIRTIO_NET_HDR_GSO_UDP_L4 : VIRTIO_NET_HDR_GSO_TCPV4;
  h.hdr_len = static_cast<uint16_t>(hdrLen);
  h.gso_size = static_cast<uint16_t>(bufs[members.front()].size() - offset - hdrLen);
  h.csum_start = 20;
  h.csum_offset = udp ? 6 : 16;
  return hdrLen;
}

size_t gsoTakeSegments(gsoSplitter& split, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       size_t offset, size_t n, size_t& dropped) {
  while (split.active() && n < bufs.size()) {
    std::span<uint8_t> b = bufs[n];
    const size_t got = b.size() > offset ? split.next(b.data() + offset, b.size() - offset) : split.next(nullptr, 0);
    if (got == 0) {
      ++dropped;
      continue;
    }
    sizes[n++] = got;
  }
  return n;
}

size_t gsoCutRead(uint8_t* read, size_t len, gsoSplitter& split, std::span<std::span<uint8_t>> bufs,
                  std::span<size_t> sizes, size_t offset, size_t n, size_t& dropped) {
  if (len <= kVirtioHeaderSize || n >= bufs.size()) {
    if (len > kVirtioHeaderSize) ++dropped;
    return n;
  }
  virtio_net_hdr h;
  std::memcpy(&h, read, sizeof h);
  uint8_t* pkt = read + kVirtioHeaderSize;
  len -= kVirtioHeaderSize;
  const uint8_t gso = h.gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);
  if (gso == VIRTIO_NET_HDR_GSO_NONE) {
    if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) gsoCompleteChecksum(pkt, len, h.csum_start, h.csum_offset);
    std::span<uint8_t> b = bufs[n];
    if (b.size() < offset + len) {
      ++dropped;
      return n;
    }
    std::memcpy(b.data() + offset, pkt, len);
    sizes[n] = len;
    return n + 1;
  }
  // A super-packet: only IPv4 TCP and UDP are announced to the kernel.
  if (!split.begin(pkt, len, h)) {
    ++dropped;
    return n;
  }
  return gsoTakeSegments(split, bufs, sizes, offset, n, dropped);
}

}  // namespace q7

#pragma once
// Segmentation offload over plain buffers, apart from the TUN device's
// system calls.
//
// Reading: the kernel hands the device one super-packet (an IPv4 TCP or UDP
// packet of up to 64 KiB with a virtio-net header giving the segment size);
// gsoSplitter cuts it into the MTU-sized packets the kernel would have sent,
// with their own IP and transport headers and complete checksums.
//
// Writing: planTunWrites groups the packets of one write batch so that
// consecutive TCP segments (and, where the kernel takes them, UDP datagrams)
// of one flow reach the kernel as one super-packet (buildSuperPacketHeader
// gives its header); everything else is written as it is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

inline constexpr size_t kMaxIPPacket = 65535;
// The virtio-net header in front of every packet on an offloading TUN.
inline constexpr size_t kVirtioHeaderSize = 10;
// Segments in one merged write, and flows merged at the same time in one batch.
inline constexpr size_t kMaxMergedSegments = 64;
inline constexpr size_t kMaxOpenMerges = 8;
// Longest IPv4 + TCP header of a merged write (no IP options, TCP options up to 40).
inline constexpr size_t kMaxSuperHeader = 20 + 60;

// Completes a checksum the kernel left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM on
// an ordinary packet): the field at start + off holds the pseudo-header sum,
// the rest is summed from start to the end. Out-of-range offsets: untouched.
void gsoCompleteChecksum(uint8_t* pkt, size_t len, size_t start, size_t off);

// Cuts one super-packet into ordinary packets, one at a time. The packet
// buffer must stay unchanged while segments are taken from it.
class gsoSplitter {
 public:
  // Starts on pkt[0..len) as described by h. False (and nothing to take)
  // unless it is an IPv4 TCP super-packet (GSO_TCPV4) or IPv4 UDP one
  // (GSO_UDP_L4) with a header that fits and a segment size.
  bool begin(const uint8_t* pkt, size_t len, const virtio_net_hdr& h);
  bool active() const { return active_; }
  // Length of the next segment; meaningful while active.
  size_t nextLength() const;
  // Writes the next segment into out when cap holds it and returns its length;
  // otherwise skips it and returns 0. The last segment ends the splitter.
  // Each segment gets its own total length, IP identification (counting up
  // from the super-packet's), IP checksum and transport checksum; TCP
  // segments get their sequence number, FIN and PSH only on the last and CWR
  // only on the first; UDP segments get their own length.
  size_t next(uint8_t* out, size_t cap);
  void clear() { active_ = false; }

 private:
  const uint8_t* pkt_ = nullptr;
  bool active_ = false;
  uint8_t proto_ = 0;
  size_t len_ = 0;
  size_t ihl_ = 0;
  size_t hdrLen_ = 0;
  size_t segSize_ = 0;
  size_t nextPayload_ = 0;  // offset of the next segment's payload in the packet
  uint32_t index_ = 0;
};

// What one device read holds (a virtio-net header, then a packet or a
// super-packet), cut into ordinary packets from bufs[n] on, each at
// `offset`, while buffers last. A plain packet gets its partial checksum
// completed; a super-packet is taken through `split`, which stays active
// when the buffers ran out before its last segment. Returns the next free
// buffer; `dropped` counts what did not fit or was malformed.
size_t gsoCutRead(uint8_t* read, size_t len, gsoSplitter& split, std::span<std::span<uint8_t>> bufs,
                  std::span<size_t> sizes, size_t offset, size_t n, size_t& dropped);
// The segments still pending in `split`, from bufs[n] on; the next free buffer.
size_t gsoTakeSegments(gsoSplitter& split, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       size_t offset, size_t n, size_t& dropped);

// How one batch is written: writes[k] covers order[first .. first + count),
// packet indices of the batch in the order they go out. A write of one
// packet goes as it is; a write of several is one TCP or UDP super-packet.
struct tunWritePlan {
  struct write {
    uint32_t first = 0;
    uint32_t count = 0;
  };
  std::vector<uint32_t> order;
  std::vector<write> writes;
  std::span<const uint32_t> members(const write& w) const { return std::span(order).subspan(w.first, w.count); }
};

// Which packets a batch may merge: none, TCP segments (the kernel took TSO4),
// or TCP segments and UDP datagrams (it took USO4 as well).
enum class tunMerge : uint8_t { off, tcp, tcpAndUDP };

// Plans the writes of one batch; bufs[i] holds `offset` bytes of headroom and
// one IPv4 packet. With merge off every packet is its own write. Members of a
// merge are plain IPv4 packets (no options, not fragmented) of one flow with
// the same TOS, flags and TTL, a transport checksum that verifies and no
// payload larger than the first's; a shorter one ends the merge. TCP segments
// must carry data with only ACK (and PSH) set, continue each other's
// sequence numbers and repeat the ack number, window and options; PSH ends a
// merge. UDP datagrams need a checksum (not zero), a UDP length that matches
// the IP length and IP identifications counting up by one from the first's,
// as the kernel numbers the segments it cuts. A packet that cannot join
// first sends what is pending for its flow, so a flow's packets keep their order.
void planTunWrites(std::span<const std::span<uint8_t>> bufs, size_t offset, tunMerge merge, tunWritePlan& plan);

// The header of the super-packet that carries members (a write of two or
// more planned packets) and its virtio-net header: the first member's IP and
// transport header with the total length (UDP: the UDP length too), a fresh IP
// checksum, for TCP PSH when the last segment has it, and the pseudo-header
// sum as the partial transport checksum the kernel completes. head must hold
// kMaxSuperHeader bytes. Returns the header length; the payloads follow it in
// member order.
size_t buildSuperPacketHeader(std::span<const std::span<uint8_t>> bufs, size_t offset,
                              std::span<const uint32_t> members, uint8_t* head, virtio_net_hdr& h);

}  // namespace q7

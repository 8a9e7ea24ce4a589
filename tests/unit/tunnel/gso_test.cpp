// Super-packet splitting and write merging over plain buffers, no kernel.
#include "tunnel/gso.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/inet_checksum.h"
#include "tunnel/tun_device.h"

namespace q7 {
namespace {

using bytes = std::vector<uint8_t>;
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// Writes the low 16 bits of v in network byte order; higher bits are dropped by the casts, so
// lengths passed as size_t must stay below 65536.
void put16(uint8_t* p, size_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xFFFF); }

// Builds an IPv4 packet with a valid header checksum and leaves the checksum inside l4 to the
// caller. The size of ipOpts must be a multiple of 4, because the header length is stored in
// 32-bit words: 4 option bytes give 24 / 4 = 6 and a first byte of 0x46.
bytes ipv4(uint8_t proto, uint16_t id, const bytes& ipOpts, uint16_t frag, const bytes& l4) {
  bytes p(20 + ipOpts.size());
  p[0] = uint8_t(0x40 | (p.size() / 4));
  p[1] = 0x02;  // ECN capable
  put16(&p[2], p.size() + l4.size());
  put16(&p[4], id);
  put16(&p[6], frag);
  p[8] = 64;
  p[9] = proto;
  p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 2;
  p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 1;
  std::copy(ipOpts.begin(), ipOpts.end(), p.begin() + 20);
  p.insert(p.end(), l4.begin(), l4.end());
  // Comes after the options, lengths and ID are in place, since the sum covers all of them.
  setIPv4HeaderChecksum(p.data());
  return p;
}

// Fills in the TCP or UDP checksum of a finished packet. The field lies 16 bytes into a TCP header
// and 6 into a UDP one, and the covered length is whatever follows the IP header, so the packet
// must already have its final size.
void setL4Checksum(bytes& p) {
  const size_t ihl = (p[0] & 0x0F) * 4u, tl = p.size() - ihl;
  uint8_t* field = &p[ihl + (p[9] == 6 ? 16 : 6)];
  // The sum below runs over the checksum field too, so old contents would distort the result.
  field[0] = field[1] = 0;
  put16(field, uint16_t(~checksumFold(checksumAdd(pseudoHeaderSumIPv4(&p[12], &p[16], p[9], tl), &p[ihl], tl))));
}

// Stream bytes depend only on their sequence number, so slices of one
// stream line up whichever way they are cut.
uint8_t streamByte(uint32_t seq) { return uint8_t(seq * 7 + 3); }

// Describes one TCP segment. The defaults give a plain 1000-byte data segment, so a case names
// just the fields that matter to it; designated initializers must keep the declaration order.
struct tcpSpec {
  uint32_t seq = 1000;
  size_t payload = 1000;
  uint8_t flags = ACK;
  uint16_t id = 1;
  uint16_t sport = 40000;
  uint32_t ack = 5000;
  uint16_t window = 0xFFFF;
  bytes tcpOpts = {};
  bytes ipOpts = {};
  uint16_t frag = 0x4000;  // DF
  bool damaged = false;     // one payload byte changed after the checksum
};

bytes tcp(const tcpSpec& s) {
  bytes t(20 + s.tcpOpts.size());
  put16(&t[0], s.sport);
  put16(&t[2], 7000);
  put32(&t[4], s.seq);
  put32(&t[8], s.ack);
  // The data offset sits in the upper four bits and counts 32-bit words: with 12 option bytes it
  // is 32 / 4 = 8, stored as 0x80.
  t[12] = uint8_t((t.size() / 4) << 4);
  t[13] = s.flags;
  put16(&t[14], s.window);
  std::copy(s.tcpOpts.begin(), s.tcpOpts.end(), t.begin() + 20);
  // The uint32_t sum wraps past 0xFFFFFFFF to 0 as TCP sequence numbers do, so payload bytes stay
  // right across the wrap.
  for (size_t i = 0; i < s.payload; ++i) t.push_back(streamByte(s.seq + uint32_t(i)));
  bytes p = ipv4(6, s.id, s.ipOpts, s.frag, t);
  setL4Checksum(p);
  // Flips one bit after both checksums are set, so the IP header still verifies while the TCP
  // checksum no longer does.
  if (s.damaged) p.back() ^= 0x20;
  return p;
}

// A udpLen of 0 means the true length, 8 plus the payload; another value is written into the UDP
// header as given.
bytes udp(uint16_t id, const bytes& payload, size_t udpLen = 0) {
  bytes u(8);
  put16(&u[0], 5353);
  put16(&u[2], 53);
  put16(&u[4], udpLen ? udpLen : 8 + payload.size());
  u.insert(u.end(), payload.begin(), payload.end());
  bytes p = ipv4(17, id, {}, 0, u);
  setL4Checksum(p);
  return p;
}

struct udpSpec {
  uint16_t id = 1;
  size_t payload = 100;
  uint16_t sport = 40000;  // the TCP segments' ports by default
  uint16_t dport = 7000;
  uint8_t tos = 0x02;
  uint8_t ttl = 64;
  uint16_t frag = 0x4000;  // DF
  bytes ipOpts = {};
  bool noChecksum = false;
  bool longerUDPLength = false;  // UDP length past the IP packet's end
  bool damaged = false;          // one payload byte changed after the checksum
};

bytes pattern(size_t n, size_t from = 0);

bytes udp(const udpSpec& s) {
  bytes u(8);
  put16(&u[0], s.sport);
  put16(&u[2], s.dport);
  put16(&u[4], 8 + s.payload + (s.longerUDPLength ? 4 : 0));
  bytes body = pattern(s.payload, s.id * 977u);
  u.insert(u.end(), body.begin(), body.end());
  bytes p = ipv4(17, s.id, s.ipOpts, s.frag, u);
  p[1] = s.tos;
  p[8] = s.ttl;
  setIPv4HeaderChecksum(p.data());
  if (!s.noChecksum) setL4Checksum(p);
  if (s.damaged) p.back() ^= 0x20;
  return p;
}

bytes pattern(size_t n, size_t from) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((from + i) * 13);
  return b;
}

// n contiguous full segments of one flow, IDs counting up.
std::vector<bytes> run(size_t n, size_t payload, uint32_t seq = 1000) {
  std::vector<bytes> v;
  for (size_t i = 0; i < n; ++i) v.push_back(tcp({.seq = seq + uint32_t(i * payload), .payload = payload, .id = uint16_t(1 + i)}));
  return v;
}

// Splits a super-packet as the device does on read; an empty result when it
// is refused.
std::vector<bytes> split(const bytes& super, const virtio_net_hdr& h, size_t cap) {
  std::vector<bytes> out;
  gsoSplitter sp;
  if (!sp.begin(super.data(), super.size(), h)) return out;
  while (sp.active()) {
    bytes seg(cap);
    // Asked before next(), which moves on to the following segment.
    size_t want = sp.nextLength();
    size_t n = sp.next(seg.data(), seg.size());
    // A return of 0 means the segment did not fit into cap bytes. The loop goes on, because later
    // segments may be shorter.
    EXPECT_TRUE(n == 0 || n == want);
    if (n > 0) out.emplace_back(seg.begin(), seg.begin() + n);
  }
  return out;
}

// Everything except type and segment size stays zero, so the split cases do not supply header
// length or checksum offsets.
virtio_net_hdr gsoHdr(uint8_t type, uint16_t size) {
  virtio_net_hdr h{};
  h.gso_type = type;
  h.gso_size = size;
  return h;
}

using writes = std::vector<std::vector<uint32_t>>;

struct gsoCase {
  std::string name;
  // Read side: a packet from the kernel with its virtio-net header, and the
  // packets the device must hand out.
  bytes fromKernel = {};
  virtio_net_hdr hdr = {};
  size_t cap = 2048;
  std::vector<bytes> wantRead = {};
  // Write side: a batch and how it must reach the kernel (packet indices per
  // write). Every merged write must split back into exactly its segments.
  std::vector<bytes> batch = {};
  writes wantWrites = {};
  tunMerge merge = tunMerge::tcpAndUDP;
};

std::vector<gsoCase> cases() {
  std::vector<gsoCase> c;
  const bytes ts1 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 9}, ts2 = {1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 9};

  // ---- read: super-packets cut into segments
  {
    gsoCase k{.name = "tcp super-packet: seq, ids, FIN/PSH on the last, CWR on the first"};
    k.fromKernel = tcp({.seq = 7000, .payload = 3500, .flags = ACK | PSH | FIN | CWR, .id = 40});
    k.hdr = gsoHdr(VIRTIO_NET_HDR_GSO_TCPV4, 1000);
    k.wantRead = {tcp({.seq = 7000, .payload = 1000, .flags = ACK | CWR, .id = 40}),
                  tcp({.seq = 8000, .payload = 1000, .flags = ACK, .id = 41}),
                  tcp({.seq = 9000, .payload = 1000, .flags = ACK, .id = 42}),
                  tcp({.seq = 10000, .payload = 500, .flags = ACK | PSH | FIN, .id = 43})};
    c.push_back(k);
  }
  {
    gsoCase k{.name = "tcp super-packet with IP and TCP options, ECN bit in the type, seq wrapping"};
    k.fromKernel = tcp({.seq = 0xFFFFFF00, .payload = 600, .id = 0xFFFF, .tcpOpts = ts1, .ipOpts = {1, 1, 1, 0}});
    k.hdr = gsoHdr(VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN, 400);
    k.wantRead = {tcp({.seq = 0xFFFFFF00, .payload = 400, .id = 0xFFFF, .tcpOpts = ts1, .ipOpts = {1, 1, 1, 0}}),
                  tcp({.seq = 0x90, .payload = 200, .id = 0, .tcpOpts = ts1, .ipOpts = {1, 1, 1, 0}})};
    c.push_back(k);
  }
  {
    gsoCase k{.name = "udp super-packet: each datagram its own length and checksum"};
    k.fromKernel = udp(7, pattern(2500));
    k.hdr = gsoHdr(VIRTIO_NET_HDR_GSO_UDP_L4, 1000);
    k.wantRead = {udp(7, pattern(1000)), udp(8, pattern(1000, 1000)), udp(9, pattern(500, 2000))};
    c.push_back(k);
  }
  {
    gsoCase k{.name = "segments larger than the buffer are skipped, the rest delivered"};
    k.fromKernel = tcp({.seq = 1, .payload = 2500, .id = 5});
    k.hdr = gsoHdr(VIRTIO_NET_HDR_GSO_TCPV4, 1000);
    k.cap = 1000;
    k.wantRead = {tcp({.seq = 2001, .payload = 500, .id = 7})};
    c.push_back(k);
  }
  const bytes bare = tcp({.payload = 0});
  for (auto [name, pkt, type, size] : {
           std::tuple{"refused: tcp type on a udp packet", udp(1, pattern(3000)), VIRTIO_NET_HDR_GSO_TCPV4, 1000},
           std::tuple{"refused: udp type on a tcp packet", tcp({.payload = 3000}), VIRTIO_NET_HDR_GSO_UDP_L4, 1000},
           std::tuple{"refused: segment size 0", tcp({.payload = 3000}), VIRTIO_NET_HDR_GSO_TCPV4, 0},
           std::tuple{"refused: header only", tcp({.payload = 0}), VIRTIO_NET_HDR_GSO_TCPV4, 1000},
           std::tuple{"refused: not IPv4", bytes(1500, 0x60), VIRTIO_NET_HDR_GSO_TCPV4, 1000},
           std::tuple{"refused: truncated TCP header", bytes(bare.begin(), bare.begin() + 30),
                      VIRTIO_NET_HDR_GSO_TCPV4, 1000},
       }) {
    c.push_back({.name = name, .fromKernel = pkt, .hdr = gsoHdr(type, uint16_t(size))});
  }
  {
    // An ordinary packet whose transport checksum the kernel left partial.
    gsoCase k{.name = "partial checksum of an ordinary packet is completed"};
    bytes want = udp(3, pattern(77));
    k.fromKernel = want;
    put16(&k.fromKernel[26], checksumFold(pseudoHeaderSumIPv4(&want[12], &want[16], 17, want.size() - 20)));
    k.hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    k.hdr.csum_start = 20;
    k.hdr.csum_offset = 6;
    k.wantRead = {want};
    c.push_back(k);
  }

  // ---- write: which packets are merged
  c.push_back({.name = "contiguous run ending short and pushed: one write",
               .batch = {tcp({.seq = 1000, .id = 1}), tcp({.seq = 2000, .id = 2}), tcp({.seq = 3000, .id = 3}),
                         tcp({.seq = 4000, .payload = 300, .flags = ACK | PSH, .id = 4})},
               .wantWrites = {{0, 1, 2, 3}}});
  c.push_back({.name = "merging off: every packet alone", .batch = run(3, 1000), .wantWrites = {{0}, {1}, {2}}, .merge = tunMerge::off});
  c.push_back({.name = "sequence gap: no merge across it",
               .batch = {tcp({.seq = 1000, .id = 1}), tcp({.seq = 2001, .id = 2}), tcp({.seq = 3001, .id = 3})},
               .wantWrites = {{0}, {1, 2}}});
  c.push_back({.name = "damaged segment goes alone, the flow keeps its order",
               .batch = {tcp({.seq = 1000, .id = 1}), tcp({.seq = 2000, .id = 2, .damaged = true}),
                         tcp({.seq = 3000, .id = 3}), tcp({.seq = 4000, .id = 4})},
               .wantWrites = {{0}, {1}, {2, 3}}});
  c.push_back({.name = "differing TCP options: no merge",
               .batch = {tcp({.seq = 1000, .id = 1, .tcpOpts = ts1}), tcp({.seq = 2000, .id = 2, .tcpOpts = ts2})},
               .wantWrites = {{0}, {1}}});
  c.push_back({.name = "equal TCP options: merged",
               .batch = {tcp({.seq = 1000, .id = 1, .tcpOpts = ts1}), tcp({.seq = 2000, .id = 2, .tcpOpts = ts1})},
               .wantWrites = {{0, 1}}});
  c.push_back({.name = "IP options or fragments: never merged",
               .batch = {tcp({.seq = 1000, .id = 1, .ipOpts = {1, 1, 1, 0}}), tcp({.seq = 2000, .id = 2, .ipOpts = {1, 1, 1, 0}}),
                         tcp({.seq = 3000, .id = 3, .frag = 0x2000}), tcp({.seq = 4000, .id = 4, .frag = 0x2000})},
               .wantWrites = {{0}, {1}, {2}, {3}}});
  c.push_back({.name = "different ack number or window: no merge",
               .batch = {tcp({.seq = 1000, .id = 1}), tcp({.seq = 2000, .id = 2, .ack = 6000}),
                         tcp({.seq = 3000, .id = 3, .ack = 6000, .window = 100})},
               .wantWrites = {{0}, {1}, {2}}});
  c.push_back({.name = "SYN, FIN and bare ACK go alone; data before them is sent first",
               .batch = {tcp({.seq = 1000, .id = 1}), tcp({.seq = 2000, .id = 2}), tcp({.seq = 3000, .payload = 0, .id = 3}),
                         tcp({.seq = 3000, .id = 4}), tcp({.seq = 4000, .payload = 10, .flags = ACK | FIN, .id = 5}),
                         tcp({.seq = 1, .payload = 0, .flags = SYN, .sport = 40001})},
               .wantWrites = {{0, 1}, {2}, {3}, {4}, {5}}});
  c.push_back({.name = "PSH or a short segment ends the merge; a longer one does not join",
               .batch = {tcp({.seq = 1000, .id = 1}), tcp({.seq = 2000, .flags = ACK | PSH, .id = 2}), tcp({.seq = 3000, .id = 3}),
                         tcp({.seq = 4000, .payload = 500, .id = 4}), tcp({.seq = 4500, .payload = 500, .id = 5}),
                         tcp({.seq = 5000, .payload = 600, .id = 6})},
               .wantWrites = {{0, 1}, {2, 3}, {4}, {5}}});
  c.push_back({.name = "TCP merging only: interleaved flows merge apart, UDP passes in place",
               .batch = {udp(1, pattern(30)), tcp({.seq = 1000, .id = 1}), tcp({.seq = 50, .id = 9, .sport = 40001}),
                         udp(2, pattern(30)), tcp({.seq = 2000, .id = 2}), tcp({.seq = 1050, .id = 10, .sport = 40001})},
               .wantWrites = {{0}, {3}, {1, 4}, {2, 5}},
               .merge = tunMerge::tcp});
  {
    // Eight flows merge at once; a ninth pushes the oldest out.
    gsoCase eight{.name = "eight open flows"}, nine{.name = "a ninth flow sends the oldest"};
    for (uint16_t f = 0; f < 9; ++f) {
      bytes p = tcp({.seq = 1000, .id = 1, .sport = uint16_t(41000 + f)});
      if (f < 8) eight.batch.push_back(p);
      nine.batch.push_back(p);
    }
    eight.batch.push_back(tcp({.seq = 2000, .id = 2, .sport = 41000}));
    nine.batch.push_back(tcp({.seq = 2000, .id = 2, .sport = 41000}));
    eight.wantWrites = {{0, 8}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
    nine.wantWrites = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}};
    c.push_back(eight);
    c.push_back(nine);
  }
  {
    gsoCase k{.name = "at most 64 segments per write", .batch = run(65, 100)};
    k.wantWrites = {{}, {64}};
    for (uint32_t i = 0; i < 64; ++i) k.wantWrites[0].push_back(i);
    c.push_back(k);
  }
  {
    gsoCase k{.name = "a merged write stays within 65535 bytes", .batch = run(46, 1460)};
    k.wantWrites = {{}, {44, 45}};
    for (uint32_t i = 0; i < 44; ++i) k.wantWrites[0].push_back(i);
    c.push_back(k);
  }

  // ---- write: which UDP datagrams are merged
  c.push_back({.name = "udp: equal datagrams and a shorter last: one write",
               .batch = {udp({.id = 1}), udp({.id = 2}), udp({.id = 3}), udp({.id = 4, .payload = 40})},
               .wantWrites = {{0, 1, 2, 3}}});
  c.push_back({.name = "udp: a longer one does not join, a shorter one ends the run",
               .batch = {udp({.id = 1}), udp({.id = 2, .payload = 120}), udp({.id = 3, .payload = 120}),
                         udp({.id = 4, .payload = 50}), udp({.id = 5, .payload = 50})},
               .wantWrites = {{0}, {1, 2, 3}, {4}}});
  c.push_back({.name = "udp: a gap in the IP identification ends the run; the count wraps",
               .batch = {udp({.id = 1}), udp({.id = 2}), udp({.id = 4}), udp({.id = 0xFFFF}), udp({.id = 0}),
                         udp({.id = 1})},
               .wantWrites = {{0, 1}, {2}, {3, 4, 5}}});
  for (auto [name, variant] : {
           std::pair{"udp: different source port", udpSpec{.id = 2, .sport = 40001}},
           std::pair{"udp: different destination port", udpSpec{.id = 2, .dport = 7001}},
           std::pair{"udp: different TOS", udpSpec{.id = 2, .tos = 0x03}},
           std::pair{"udp: different TTL", udpSpec{.id = 2, .ttl = 63}},
           std::pair{"udp: DF on one only", udpSpec{.id = 2, .frag = 0}},
       }) {
    c.push_back({.name = name, .batch = {udp({.id = 1}), udp(variant)}, .wantWrites = {{0}, {1}}});
  }
  c.push_back({.name = "udp: DF clear on both: merged",
               .batch = {udp({.id = 1, .frag = 0}), udp({.id = 2, .frag = 0})},
               .wantWrites = {{0, 1}}});
  for (auto [name, spec] : {
           std::pair{"udp alone: zero checksum", udpSpec{.noChecksum = true}},
           std::pair{"udp alone: UDP length not the IP length", udpSpec{.longerUDPLength = true}},
           std::pair{"udp alone: damaged", udpSpec{.damaged = true}},
           std::pair{"udp alone: IP options", udpSpec{.ipOpts = {1, 1, 1, 0}}},
           std::pair{"udp alone: fragment", udpSpec{.frag = 0x2000}},
           std::pair{"udp alone: no payload", udpSpec{.payload = 0}},
       }) {
    udpSpec a = spec, b = spec;
    a.id = 1, b.id = 2;
    c.push_back({.name = name, .batch = {udp(a), udp(b)}, .wantWrites = {{0}, {1}}});
  }
  c.push_back({.name = "runts pass alone between a flow's datagrams",
               .batch = {udp({.id = 1}), bytes{0x45, 0}, bytes{}, udp({.id = 2})},
               .wantWrites = {{1}, {2}, {0, 3}}});
  c.push_back({.name = "udp with TCP merging only: every datagram alone",
               .batch = {udp({.id = 1}), udp({.id = 2})},
               .wantWrites = {{0}, {1}},
               .merge = tunMerge::tcp});
  c.push_back({.name = "udp: interleaved flows keep their order; one that cannot join sends its flow first",
               .batch = {udp({.id = 1}), udp({.id = 1, .sport = 40001}), udp({.id = 2}),
                         udp({.id = 3, .noChecksum = true}), udp({.id = 2, .sport = 40001}), udp({.id = 4})},
               .wantWrites = {{0, 2}, {3}, {1, 4}, {5}}});
  c.push_back({.name = "udp and tcp with the same addresses and ports are different flows",
               .batch = {tcp({.seq = 1000, .id = 1}), udp({.id = 2}), tcp({.seq = 2000, .id = 2}), udp({.id = 3})},
               .wantWrites = {{0, 2}, {1, 3}}});
  {
    std::vector<bytes> batch;
    for (uint16_t i = 0; i < 65; ++i) batch.push_back(udp({.id = uint16_t(100 + i), .payload = 64}));
    gsoCase k{.name = "udp: at most 64 datagrams per write", .batch = batch};
    k.wantWrites = {{}, {64}};
    for (uint32_t i = 0; i < 64; ++i) k.wantWrites[0].push_back(i);
    c.push_back(k);
  }
  {
    std::vector<bytes> batch;
    for (uint16_t i = 0; i < 46; ++i) batch.push_back(udp({.id = uint16_t(100 + i), .payload = 1472}));
    gsoCase k{.name = "udp: a merged write stays within 65535 bytes", .batch = batch};
    k.wantWrites = {{}, {44, 45}};
    for (uint32_t i = 0; i < 44; ++i) k.wantWrites[0].push_back(i);
    c.push_back(k);
  }
  return c;
}

TEST(GSO, SplitsSuperPacketsAndMergesWrites) {
  tunWritePlan plan;
  for (const gsoCase& k : cases()) {
    SCOPED_TRACE(k.name);
    if (!k.fromKernel.empty()) {
      std::vector<bytes> got;
      if (k.hdr.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        got.push_back(k.fromKernel);
        gsoCompleteChecksum(got[0].data(), got[0].size(), k.hdr.csum_start, k.hdr.csum_offset);
      } else {
        got = split(k.fromKernel, k.hdr, k.cap);
      }
      ASSERT_EQ(got.size(), k.wantRead.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], k.wantRead[i]) << "segment " << i;
        EXPECT_TRUE(transportChecksumOK(got[i].data(), got[i].size())) << "segment " << i;
      }
    }
    if (k.batch.empty()) continue;

    // Batch buffers carry the device headroom in front of each packet.
    std::vector<bytes> store;
    for (const bytes& p : k.batch) {
      store.emplace_back(kTunHeadroom, 0xEE);
      store.back().insert(store.back().end(), p.begin(), p.end());
    }
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    planTunWrites(bufs, kTunHeadroom, k.merge, plan);
    writes got;
    for (const auto& w : plan.writes) {
      auto m = plan.members(w);
      got.emplace_back(m.begin(), m.end());
    }
    EXPECT_EQ(got, k.wantWrites);

    for (const auto& w : plan.writes) {
      auto members = plan.members(w);
      if (members.size() < 2) continue;
      uint8_t head[kMaxSuperHeader];
      virtio_net_hdr h;
      const size_t hdrLen = buildSuperPacketHeader(bufs, kTunHeadroom, members, head, h);
      bytes super(head, head + hdrLen);
      for (uint32_t m : members) super.insert(super.end(), k.batch[m].begin() + long(hdrLen), k.batch[m].end());
      const bool isUDP = k.batch[members[0]][9] == 17;
      EXPECT_EQ(h.gso_type, isUDP ? VIRTIO_NET_HDR_GSO_UDP_L4 : VIRTIO_NET_HDR_GSO_TCPV4);
      EXPECT_EQ(h.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
      EXPECT_EQ(h.hdr_len, hdrLen);
      EXPECT_EQ(h.gso_size, k.batch[members[0]].size() - hdrLen);
      EXPECT_EQ(h.csum_start, 20);
      EXPECT_EQ(h.csum_offset, isUDP ? 6 : 16);
      EXPECT_EQ(size_t(super[2] << 8 | super[3]), super.size());
      if (isUDP) {
        EXPECT_EQ(size_t(super[24] << 8 | super[25]), super.size() - 20) << "UDP length";
      }
      EXPECT_EQ(checksumFold(checksumAdd(0, super.data(), 20)), 0xFFFF) << "IP header checksum";
      const size_t csumAt = 20 + h.csum_offset;
      EXPECT_EQ(size_t(super[csumAt] << 8 | super[csumAt + 1]),
                checksumFold(pseudoHeaderSumIPv4(&super[12], &super[16], isUDP ? 17 : 6, super.size() - 20)))
          << "partial checksum: the pseudo-header sum";
      // What the kernel will cut from it is exactly what was merged.
      std::vector<bytes> back = split(super, h, 2048);
      ASSERT_EQ(back.size(), members.size());
      for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(back[i], k.batch[members[i]]) << "segment " << i;
    }
  }
}

}  // namespace
}  // namespace q7

// The TUN device and the host configuration against the real kernel, each
// test in a network namespace of its own.
#include "tunnel/linux_tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "base/inet_checksum.h"
#include "base/sync.h"
#include "netcfg/netcfg.h"
#include "tunnel/data_loop.h"
#include "unit/netcfg/netns_fork.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace q7 {
namespace {

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

sockaddr_in sockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A TUN "q7" holding 10.9.0.1 with 10.9.0.0/24 routed into it.
std::unique_ptr<LinuxTun> tunWithRoute(bool offload, int mtu = 1380) {
  auto dev = LinuxTun::Create("q7", mtu, LinuxTunOptions{.offload = offload, .batchSize = 64});
  EXPECT_TRUE(dev) << (dev ? "" : dev.error().message());
  if (!dev) return nullptr;
  EXPECT_EQ(sh("ip addr add 10.9.0.1/32 dev q7 && ip link set q7 up && ip route add 10.9.0.0/24 dev q7"), "");
  return std::move(*dev);
}

std::vector<uint8_t> udpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, p.data() + 12);
  inet_pton(AF_INET, dst, p.data() + 16);
  p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
  size_t ulen = 8 + payload.size();
  p[24] = static_cast<uint8_t>(ulen >> 8), p[25] = static_cast<uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  setIPv4HeaderChecksum(p.data());
  uint16_t c = static_cast<uint16_t>(
      ~checksumFold(checksumAdd(pseudoHeaderSumIPv4(p.data() + 12, p.data() + 16, 17, ulen), p.data() + 20, ulen)));
  p[26] = static_cast<uint8_t>(c >> 8), p[27] = static_cast<uint8_t>(c);
  return p;
}

struct TCPSeg {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0x10;
  std::string payload;
};

// 10.9.0.2:5555 -> 10.9.0.1:7100, with valid checksums.
std::vector<uint8_t> tcpPacket(const TCPSeg& t) {
  std::vector<uint8_t> p(40 + t.payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  inet_pton(AF_INET, "10.9.0.2", p.data() + 12);
  inet_pton(AF_INET, "10.9.0.1", p.data() + 16);
  p[20] = 5555 >> 8, p[21] = 5555 & 0xFF, p[22] = 7100 >> 8, p[23] = 7100 & 0xFF;
  for (int i = 0; i < 4; ++i) {
    p[24 + i] = static_cast<uint8_t>(t.seq >> (24 - 8 * i));
    p[28 + i] = static_cast<uint8_t>(t.ack >> (24 - 8 * i));
  }
  p[32] = 5 << 4;
  p[33] = t.flags;
  p[34] = 0xFF, p[35] = 0xFF;
  std::copy(t.payload.begin(), t.payload.end(), p.begin() + 40);
  setIPv4HeaderChecksum(p.data());
  const size_t tl = p.size() - 20;
  uint16_t c = static_cast<uint16_t>(
      ~checksumFold(checksumAdd(pseudoHeaderSumIPv4(p.data() + 12, p.data() + 16, 6, tl), p.data() + 20, tl)));
  p[36] = static_cast<uint8_t>(c >> 8), p[37] = static_cast<uint8_t>(c);
  return p;
}

// Packets with the device headroom in front, as Write takes them.
struct WriteBatch {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  void add(const std::vector<uint8_t>& pkt) {
    store.emplace_back(kTunHeadroom, 0);
    store.back().insert(store.back().end(), pkt.begin(), pkt.end());
  }
  std::span<std::span<uint8_t>> all() {
    spans.assign(store.begin(), store.end());
    return spans;
  }
};

bool ipHeaderOK(const uint8_t* p) { return checksumFold(checksumAdd(0, p, (p[0] & 0x0F) * 4u)) == 0xFFFF; }

// Device buffers with the 10-byte headroom, as the packet loop keeps them.
struct ReadBufs {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
  ReadBufs(size_t n, size_t room) : store(n, std::vector<uint8_t>(room + kTunHeadroom)), sizes(n) {
    for (auto& s : store) spans.emplace_back(s);
  }
  const uint8_t* pkt(size_t i) const { return store[i].data() + kTunHeadroom; }
};

class LinuxTunTest : public ::testing::TestWithParam<bool> {};

TEST_P(LinuxTunTest, PacketsCrossTheKernelBothWays) {
  const bool offload = GetParam();
  Q7_RUN_IN_NETNS([offload] {
    auto tun = tunWithRoute(offload);
    ASSERT_TRUE(tun);
    EXPECT_EQ(*tun->Name(), "q7");
    EXPECT_EQ(*tun->MTU(), 1380);

    // Kernel to device: a UDP socket sends into the routed prefix; with UDP
    // segmentation one send of 5000 bytes leaves as five datagrams.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = sockAddr("10.9.0.1", 4000), peer = sockAddr("10.9.0.2", 5000);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    int seg = 1000;
    ASSERT_EQ(::setsockopt(s, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5000);

    ReadBufs rb(3, 1380 + 256);  // fewer buffers than datagrams: the rest waits for the next read
    std::string got;
    int datagrams = 0;
    while (datagrams < 5) {
      auto n = tun->Read(rb.spans, rb.sizes, kTunHeadroom);
      ASSERT_TRUE(n) << n.error().message();
      for (size_t i = 0; i < *n; ++i) {
        const uint8_t* p = rb.pkt(i);
        if (p[0] >> 4 != 4 || p[9] != 17) continue;  // e.g. IPv6 router solicitations
        ASSERT_EQ(rb.sizes[i], 1028u);
        EXPECT_TRUE(ipHeaderOK(p));
        EXPECT_TRUE(transportChecksumOK(p, rb.sizes[i]));
        EXPECT_EQ(ipv4String(p + 16), "10.9.0.2");
        got.append(reinterpret_cast<const char*>(p + 28), rb.sizes[i] - 28);
        ++datagrams;
      }
    }
    EXPECT_EQ(got, big);

    // Device to kernel: a malformed packet in the batch is dropped and the
    // good one behind it still arrives.
    std::vector<uint8_t> junk(kTunHeadroom + 40, 0);
    std::vector<uint8_t> good(kTunHeadroom);
    auto pkt = udpPacket("10.9.0.2", 5000, "10.9.0.1", 4000, "hello through q7");
    good.insert(good.end(), pkt.begin(), pkt.end());
    std::vector<std::span<uint8_t>> out{junk, good};
    auto w = tun->Write(out, kTunHeadroom);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, 2u);
    char buf[64] = {0};
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::recv(s, buf, sizeof buf, 0), 16);
    EXPECT_STREQ(buf, "hello through q7");
    EXPECT_EQ(tun->counters().dropped, 1u);
    ::close(s);
  });
}

// A reflector turns the TUN into a loop: every packet read is written back
// with its addresses swapped, so a TCP connection from 10.9.0.1 to 10.9.0.2
// reaches a listener on 10.9.0.1 and both directions cross Read and Write.
TEST_P(LinuxTunTest, TCPStreamThroughReflector) {
  const bool offload = GetParam();
  Q7_RUN_IN_NETNS([offload] {
    auto tun = tunWithRoute(offload);
    ASSERT_TRUE(tun);

    std::atomic<int> badPackets{0};
    std::atomic<size_t> largest{0};
    // Data segments towards the listener that start below what was already
    // seen: retransmissions, or segments cut with wrong sequence numbers.
    std::atomic<int> dataSegments{0}, staleSegments{0};
    std::thread reflector([&] {
      ReadBufs rb(8, 1380 + 256);  // far fewer than the segments of one super-packet
      bool haveSeq = false;
      uint32_t nextSeq = 0;
      std::vector<std::span<uint8_t>> out;
      while (true) {
        auto n = tun->Read(rb.spans, rb.sizes, kTunHeadroom);
        if (!n) return;
        out.clear();
        for (size_t i = 0; i < *n; ++i) {
          uint8_t* p = rb.store[i].data() + kTunHeadroom;
          if (p[0] >> 4 != 4) continue;
          largest = std::max(largest.load(), rb.sizes[i]);
          if (!ipHeaderOK(p) || !transportChecksumOK(p, rb.sizes[i])) ++badPackets;
          const size_t payload = rb.sizes[i] - 20 - (p[32] >> 4) * 4u;
          if (p[9] == 6 && p[22] == 0x1B && p[23] == 0x58 && payload > 0) {  // to port 7000
            const uint32_t seq = (uint32_t(p[24]) << 24) | (uint32_t(p[25]) << 16) | (uint32_t(p[26]) << 8) | p[27];
            ++dataSegments;
            if (haveSeq && static_cast<int32_t>(seq - nextSeq) < 0) ++staleSegments;
            if (!haveSeq || static_cast<int32_t>(seq + payload - nextSeq) > 0) nextSeq = seq + static_cast<uint32_t>(payload);
            haveSeq = true;
          }
          uint8_t tmp[4];
          std::memcpy(tmp, p + 12, 4);
          std::memcpy(p + 12, p + 16, 4);
          std::memcpy(p + 16, tmp, 4);
          out.emplace_back(rb.store[i].data(), kTunHeadroom + rb.sizes[i]);
        }
        if (!out.empty() && !tun->Write(out, kTunHeadroom)) return;
      }
    });

    constexpr size_t kBytes = 8 << 20;
    auto byteAt = [](size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };
    int lst = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in la = sockAddr("10.9.0.1", 7000);
    ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(::listen(lst, 1), 0);

    std::atomic<size_t> received{0};
    std::atomic<bool> intact{true};
    std::thread server([&] {
      int c = ::accept(lst, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<uint8_t> buf(1 << 16);
      size_t at = 0;
      while (true) {
        ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i)
          if (buf[i] != byteAt(at + i)) intact = false;
        at += r;
      }
      received = at;
      ::close(c);
    });

    int cl = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in pa = sockAddr("10.9.0.2", 7000);
    timeval tv{20, 0};
    ::setsockopt(cl, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(cl, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0) << std::strerror(errno);
    std::vector<uint8_t> chunk(256 << 10);
    for (size_t sent = 0; sent < kBytes;) {
      const size_t n = std::min(chunk.size(), kBytes - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = byteAt(sent + i);
      ssize_t w = ::send(cl, chunk.data(), n, MSG_NOSIGNAL);
      ASSERT_GT(w, 0) << std::strerror(errno);
      sent += static_cast<size_t>(w);
    }
    ::close(cl);
    server.join();
    ::close(lst);
    ASSERT_TRUE(tun->Close());
    reflector.join();

    EXPECT_EQ(received.load(), kBytes);
    EXPECT_TRUE(intact.load());
    EXPECT_EQ(badPackets.load(), 0);
    EXPECT_LE(largest.load(), 1380u);
    auto c = tun->counters();
    if (offload) {
      // A few dozen super-packets in flight never fill the device queue, so
      // retransmissions stay rare; segments cut with wrong sequence numbers
      // would show up here. (Without offloads the queue of 500 packets does
      // overflow and TCP retransmits.)
      EXPECT_LE(staleSegments.load(), dataSegments.load() / 100 + 5) << "of " << dataSegments.load();
      EXPECT_GT(c.superPackets, 0u) << "the kernel never handed over a super-packet";
      EXPECT_GT(c.coalescedWrites, 0u) << "no write carried several segments";
    } else {
      EXPECT_EQ(c.superPackets, 0u);
      EXPECT_EQ(c.coalescedWrites, 0u);
    }
  });
}

// Segments written in one batch are only merged when they continue each
// other and verify: a gap or a damaged segment must reach the kernel as it is.
TEST_P(LinuxTunTest, WrittenSegmentsKeepTheirStream) {
  const bool offload = GetParam();
  Q7_RUN_IN_NETNS([offload] {
    auto tun = tunWithRoute(offload);
    ASSERT_TRUE(tun);
    int lst = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la = sockAddr("10.9.0.1", 7100);
    ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(::listen(lst, 1), 0);

    // Handshake by hand: our SYN in, the kernel's SYN-ACK out, our ACK in.
    const uint32_t isn = 1000;
    WriteBatch syn;
    syn.add(tcpPacket({isn, 0, 0x02, ""}));
    ASSERT_TRUE(tun->Write(syn.all(), kTunHeadroom));
    uint32_t serverSeq = 0;
    ReadBufs rb(8, 2048);
    for (bool found = false; !found;) {
      auto n = tun->Read(rb.spans, rb.sizes, kTunHeadroom);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n && !found; ++i) {
        const uint8_t* p = rb.pkt(i);
        if (p[0] != 0x45 || p[9] != 6 || p[33] != 0x12) continue;
        serverSeq = (uint32_t(p[24]) << 24) | (uint32_t(p[25]) << 16) | (uint32_t(p[26]) << 8) | p[27];
        found = true;
      }
    }
    const uint32_t ack = serverSeq + 1;
    WriteBatch hs;
    hs.add(tcpPacket({isn + 1, ack, 0x10, ""}));
    ASSERT_TRUE(tun->Write(hs.all(), kTunHeadroom));
    timeval tv{5, 0};
    ::setsockopt(lst, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept(lst, nullptr, nullptr);
    ASSERT_GE(c, 0) << std::strerror(errno);
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const std::string A(1000, 'a'), B(1000, 'b'), C(1000, 'c'), D(600, 'd');
    auto damaged = tcpPacket({isn + 1 + 1000, ack, 0x10, B});
    damaged[100] ^= 0x20;  // payload changed, checksum not

    // Merging A with a segment past a gap, or a damaged B with C, would
    // deliver the wrong bytes; each must reach the kernel as it is.
    WriteBatch first;
    first.add(tcpPacket({isn + 1, ack, 0x10, A}));
    first.add(tcpPacket({isn + 1 + 5000, ack, 0x10, std::string(1000, 'e')}));
    ASSERT_TRUE(tun->Write(first.all(), kTunHeadroom));
    WriteBatch second;
    second.add(damaged);
    second.add(tcpPacket({isn + 1 + 2000, ack, 0x10, C}));
    ASSERT_TRUE(tun->Write(second.all(), kTunHeadroom));
    WriteBatch third;  // B, C again and a short, pushed D: one run
    third.add(tcpPacket({isn + 1 + 1000, ack, 0x10, B}));
    third.add(tcpPacket({isn + 1 + 2000, ack, 0x10, C}));
    third.add(tcpPacket({isn + 1 + 3000, ack, 0x18, D}));
    ASSERT_TRUE(tun->Write(third.all(), kTunHeadroom));

    std::string got;
    char buf[4096];
    while (got.size() < 3600) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    EXPECT_EQ(got, A + B + C + D);
    if (offload) {
      EXPECT_GE(tun->counters().coalescedWrites, 1u);
    }
    ::close(c);
    ::close(lst);
  });
}

// A UDP datagram with the given IP identification and DF set.
std::vector<uint8_t> udpWithID(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint16_t id,
                               const std::string& payload) {
  auto p = udpPacket(src, sport, dst, dport, payload);
  p[4] = static_cast<uint8_t>(id >> 8), p[5] = static_cast<uint8_t>(id);
  p[6] = 0x40;
  setIPv4HeaderChecksum(p.data());
  return p;
}

// Datagrams written in one batch reach the kernel as one super-packet per
// flow (with UDP offload); whether delivered to a local socket or forwarded
// out of a second, plain TUN, what comes out must be each written datagram
// exactly: its bytes, its IP identification, its checksums, its place in its flow.
TEST_P(LinuxTunTest, WrittenDatagramsArriveAsWritten) {
  const bool offload = GetParam();
  Q7_RUN_IN_NETNS([offload] {
    auto tun = tunWithRoute(offload);
    ASSERT_TRUE(tun);
    // The forwarded datagrams leave through "q8", read here without offloads
    // so the kernel cuts every super-packet before handing it over.
    int q8 = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(q8, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "q8");
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(q8, TUNSETIFF, &ifr), 0);
    ASSERT_EQ(sh("ip link set q8 up && ip route add 10.8.0.0/24 dev q8 && sysctl -qw net.ipv4.ip_forward=1"), "");

    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = sockAddr("10.9.0.1", 4000);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto payload = [](int flow, int i, size_t n) {
      std::string p(n, 0);
      for (size_t k = 0; k < n; ++k) p[k] = static_cast<char>(flow * 101 + i * 31 + k * 7);
      return p;
    };

    // Local delivery: ten datagrams of one flow, the last shorter, the IP
    // identification wrapping on the way.
    WriteBatch toLocal;
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
      sent.push_back(payload(0, i, i == 9 ? 37 : 100));
      toLocal.add(udpWithID("10.9.0.2", 5000, "10.9.0.1", 4000, static_cast<uint16_t>(0xFFFC + i), sent.back()));
    }
    const auto before = tun->counters();
    ASSERT_TRUE(tun->Write(toLocal.all(), kTunHeadroom));
    const auto after = tun->counters();
    if (offload) {
      EXPECT_EQ(after.writeCalls - before.writeCalls, 1u);
      EXPECT_EQ(after.coalescedWrites - before.coalescedWrites, 1u);
    }
    for (int i = 0; i < 10; ++i) {
      char buf[256];
      ssize_t r = ::recv(s, buf, sizeof buf, 0);
      ASSERT_GT(r, 0) << "datagram " << i << ": " << std::strerror(errno);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), sent[i]) << "datagram " << i;
    }

    // Forwarded: two flows interleaved, each with its own identification run.
    WriteBatch toFwd;
    std::vector<std::vector<uint8_t>> want[2];
    for (int i = 0; i < 12; ++i) {
      const int flow = i % 2;
      const int k = i / 2;
      auto p = udpWithID("10.9.0.2", static_cast<uint16_t>(5000 + flow), "10.8.0.2", 6000,
                         static_cast<uint16_t>(flow == 0 ? 0xFFFD + k : 300 + k), payload(flow, k, k == 5 ? 20 : 200));
      toFwd.add(p);
      p[8] -= 1;  // one hop
      setIPv4HeaderChecksum(p.data());
      want[flow].push_back(p);
    }
    ASSERT_TRUE(tun->Write(toFwd.all(), kTunHeadroom));
    if (offload) {
      EXPECT_EQ(tun->counters().coalescedWrites - after.coalescedWrites, 2u);
    }

    std::vector<std::vector<uint8_t>> got[2];
    uint8_t buf[2048];
    while (got[0].size() + got[1].size() < 12) {
      pollfd pfd{q8, POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "forwarded datagrams missing";
      ssize_t r = ::read(q8, buf, sizeof buf);
      ASSERT_GT(r, 0);
      if (buf[0] != 0x45 || buf[9] != 17) continue;  // e.g. IPv6 router solicitations
      EXPECT_TRUE(ipHeaderOK(buf));
      EXPECT_TRUE(transportChecksumOK(buf, static_cast<size_t>(r)));
      const int flow = buf[21] == (5001 & 0xFF) ? 1 : 0;
      got[flow].emplace_back(buf, buf + r);
    }
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    ::close(q8);
    ::close(s);
  });
}

TEST_P(LinuxTunTest, CloseEndsABlockedReadAndRemovesTheInterface) {
  const bool offload = GetParam();
  Q7_RUN_IN_NETNS([offload] {
    auto tun = tunWithRoute(offload);
    ASSERT_TRUE(tun);
    ASSERT_NE(::if_nametoindex("q7"), 0u);
    std::atomic<bool> returned{false};
    Result<size_t> res = size_t{0};
    std::thread reader([&] {
      ReadBufs rb(4, 2048);
      // Drain anything the kernel sent on its own, then block.
      do res = tun->Read(rb.spans, rb.sizes, kTunHeadroom);
      while (res);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(tun->Close());
    reader.join();
    ASSERT_FALSE(res);
    EXPECT_TRUE(hasKind(res.error(), ErrorKind::Closed)) << res.error().message();
    EXPECT_EQ(::if_nametoindex("q7"), 0u);
    EXPECT_TRUE(tun->Close());  // again: nothing happens

    std::vector<uint8_t> b(kTunHeadroom + 28);
    std::vector<std::span<uint8_t>> out{b};
    auto w = tun->Write(out, kTunHeadroom);
    ASSERT_FALSE(w);
    EXPECT_TRUE(hasKind(w.error(), ErrorKind::Closed));
  });
}

// A data session that only delivers single-packet frames fed by the test.
class replySession final : public DataSession {
 public:
  Result<Frame> ReadFrame() override {
    auto f = frames_.recv();
    if (!f) return fail("session closed", ErrorKind::Closed);
    current_ = std::move(*f);
    return Frame{frameIPv4Reply, current_};
  }
  Status SendIPv4Batch(std::span<const std::span<const uint8_t>>) override { return {}; }
  Status sendPlainFrame(std::span<const uint8_t>) override { return {}; }
  DataActivityTimes DataActivity() const override { return {}; }
  Status Close() override {
    frames_.close();
    return {};
  }

  void feed(std::vector<uint8_t> pkt) { frames_.send(std::move(pkt)); }

 private:
  Channel<std::vector<uint8_t>> frames_{16};
  std::vector<uint8_t> current_;
};

template <typename P>
void waitFor(P pred) {
  for (int i = 0; i < 200000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_TRUE(pred());
}

// Packets the kernel refuses are dropped and counted without ending the
// tunnel, until for 10 s (virtual time here) it has taken nothing at all.
TEST_P(LinuxTunTest, RefusingEveryWriteFor10sEndsTheTunnel) {
  const bool offload = GetParam();
  Q7_RUN_IN_NETNS([offload] {
    using namespace std::chrono_literals;
    ManualClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    std::atomic<uint64_t> reported{0};
    auto created = LinuxTun::Create(
        "q7", 1380,
        LinuxTunOptions{.offload = offload,
                        .batchSize = 64,
                        .log = [&](const std::string& l) {
                          std::lock_guard lk(mu);
                          lines.push_back(l);
                        },
                        .onWriteRefused = [&](uint64_t n) { reported = n; },
                        .clock = &clock});
    ASSERT_TRUE(created);
    LinuxTun& tun = **created;
    ASSERT_EQ(sh("ip addr add 10.9.0.1/32 dev q7 && ip link set q7 up"), "");

    replySession session;
    std::stop_source stop;
    DataLoopTasks tasks;
    Status result;
    std::atomic<bool> finished{false};
    std::thread loop([&] {
      result = RunDataLoop(stop.get_token(), tun, session, DataLoopConfig{.tunnelMTU = 1380}, nullptr, nullptr,
                           nullptr, nullptr, nullptr, &tasks);
      finished = true;
    });

    const std::vector<uint8_t> junk(40, 0);
    const auto good = udpPacket("10.9.0.2", 5000, "10.9.0.1", 4000, "taken");
    session.feed(junk);
    waitFor([&] { return reported == 1; });
    clock.advance(5s);
    session.feed(junk);
    waitFor([&] { return reported == 2; });
    session.feed(good);  // taken: the count of refusals goes on, the streak starts over
    waitFor([&] { return tun.counters().packetsIn == 3; });
    clock.advance(6s);
    session.feed(junk);
    waitFor([&] { return reported == 3; });
    EXPECT_FALSE(finished.load());
    clock.advance(9s);
    session.feed(junk);
    waitFor([&] { return reported == 4; });
    EXPECT_FALSE(finished.load());
    clock.advance(1s);
    session.feed(junk);
    waitFor([&] { return finished.load(); });
    loop.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "tunnel stopped: tun device refused every write for 10s");
    auto c = tun.counters();
    EXPECT_EQ(c.writeRefused, 5u);
    EXPECT_EQ(c.packetsIn, 6u);
    {
      std::lock_guard lk(mu);
      // The first refusal at once, then the count at most every 10 s.
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_TRUE(lines[0].starts_with("tun: the kernel refused a packet written to the device (write tun: "))
          << lines[0];
      EXPECT_EQ(lines[1], "tun: 3 written packets refused so far");  // at 11 s
      EXPECT_EQ(lines[2], "tun: 5 written packets refused so far");  // at 21 s
    }
    tun.Close();
    session.Close();
    tasks.wait();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, LinuxTunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

// Netcfg with the real ip and nft on a real TUN: a veth pair stands in for the
// WAN, the router's firewall table holds the direct set.
TEST(NetcfgNamespace, ConfiguresAndRestoresTheHost) {
  Q7_RUN_IN_NETNS([] {
    ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
                 "ip addr add 192.0.2.2/24 dev v0 && ip route add default via 192.0.2.1 dev v0 && "
                 "nft add table inet fw4 && "
                 "nft add set inet fw4 q7_direct4 '{ type ipv4_addr; flags interval; }'"),
              "");
    auto tun = LinuxTun::Create("q7", 1500);
    ASSERT_TRUE(tun);
    const std::string routesBefore = sh("ip -4 route show table all");
    const std::string setBefore = sh("nft list set inet fw4 q7_direct4");

    Netcfg net("q7");
    ASSERT_TRUE(net.Up("10.77.0.9", 1280));
    EXPECT_TRUE(contains(sh("ip -4 addr show dev q7"), "inet 10.77.0.9/32"));
    EXPECT_EQ(*(*tun)->MTU(), 1280);
    EXPECT_TRUE(contains(sh("ip link show dev q7"), ",UP"));

    ASSERT_TRUE(net.RouteIntoTun("0.0.0.0/0"));
    const std::string tunRoutes = sh("ip -4 route show dev q7");
    EXPECT_TRUE(contains(tunRoutes, "0.0.0.0/1")) << tunRoutes;
    EXPECT_TRUE(contains(tunRoutes, "128.0.0.0/1")) << tunRoutes;

    ASSERT_TRUE(net.PinHostRoute(IPv4{203, 0, 113, 7}));
    EXPECT_EQ(trimmed(sh("ip route show 203.0.113.7/32")), "203.0.113.7 via 192.0.2.1 dev v0");
    ASSERT_TRUE(net.AddDirectRoute("198.51.100.9/24"));
    EXPECT_EQ(trimmed(sh("ip route show 198.51.100.0/24")), "198.51.100.0/24 via 192.0.2.1 dev v0");
    EXPECT_EQ(*net.WANDevice(), "v0");

    // A WAN without a gateway (point-to-point style).
    ASSERT_EQ(sh("ip route replace default dev v0"), "");
    ASSERT_TRUE(net.PinHostRoute(IPv4{203, 0, 113, 8}));
    EXPECT_EQ(trimmed(sh("ip route show 203.0.113.8/32")), "203.0.113.8 dev v0 scope link");
    ASSERT_TRUE(net.AddDirectRoute(" 203.0.113.99 "));
    EXPECT_EQ(trimmed(sh("ip route show 203.0.113.99/32")), "203.0.113.99 dev v0 scope link");
    ASSERT_EQ(sh("ip route replace default via 192.0.2.1 dev v0"), "");

    const std::string set = sh("nft list set inet fw4 q7_direct4");
    EXPECT_TRUE(contains(set, "198.51.100.0/24")) << set;
    EXPECT_TRUE(contains(set, "203.0.113.99")) << set;

    // A firewall reload empties the set; reassertion fills it again.
    ASSERT_EQ(sh("nft flush set inet fw4 q7_direct4"), "");
    net.ReassertDirectSet();
    EXPECT_EQ(sh("nft list set inet fw4 q7_direct4"), set);

    auto bad = net.AddDirectRoute("2001:db8::/32");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid direct route \"2001:db8::/32\"");

    net.Close();
    EXPECT_EQ(sh("ip -4 route show table all"), routesBefore);
    EXPECT_EQ(sh("nft list set inet fw4 q7_direct4"), setBefore);
    EXPECT_FALSE(contains(sh("ip -4 addr show dev q7"), "10.77.0.9"));
    EXPECT_FALSE(contains(sh("ip link show dev q7"), ",UP"));
    EXPECT_TRUE((*tun)->Close());
  });
}

}  // namespace
}  // namespace q7

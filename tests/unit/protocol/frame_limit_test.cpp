// Upstream frames on datagram transports stay within one datagram of the
// path; stream transports keep the large batches.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "protocol/session.h"
#include "protocol/stream_transport.h"
#include "protocol/udp_transport.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;
using testing::UdpPeer;

using testing::chacha;
using testing::kKey;

// Builds a session by hand, with no handshake: id, cipher and MTU are set directly, then the UDP
// path is opened to the loopback peer. An mtu of 0 leaves TunnelMTU as in a fresh session, which
// the default-MTU check below relies on.
std::unique_ptr<Session> udpSession(UdpPeer& peer, int64_t mtu) {
  auto s = std::make_unique<Session>();
  s->SessionID = 0x2A;
  s->Transport = "udp";
  s->aead = chacha();
  s->TunnelMTU = mtu;
  EXPECT_TRUE(s->openUDPData("127.0.0.1", peer.port()));
  return s;
}

// Packet i: `size` bytes, every byte i, so order and integrity show.
Bytes packet(size_t i, size_t size) { return Bytes(size, uint8_t(i + 1)); }

// Entries with the same index describe the same datagram. The size is stored before the datagram
// is opened, so after a failed open datagramSizes is one longer than types and counts.
struct received {
  std::vector<Bytes> packets;
  std::vector<size_t> datagramSizes;
  std::vector<uint8_t> types;
  std::vector<size_t> counts;  // packets per datagram
};

// Reads datagrams until `want` packets arrived (or nothing more comes).
received collect(UdpPeer& peer, size_t want) {
  received r;
  auto aead = chacha();
  // The loop counts packets, not datagrams, because how the sender splits them is the thing under
  // test. A lost datagram ends it through the empty recv, and the caller's comparison then reports
  // the gap.
  while (r.packets.size() < want) {
    auto dg = peer.recv();
    if (!dg) break;
    r.datagramSizes.push_back(dg->size());
    auto plain = testing::openC2S(*aead, *dg);
    if (!plain || plain->empty()) {
      ADD_FAILURE() << "datagram does not open";
      break;
    }
    r.types.push_back((*plain)[0]);
    size_t before = r.packets.size();
    std::span<const uint8_t> body = std::span<const uint8_t>(*plain).subspan(1);
    if ((*plain)[0] == frameIPv4) {
      // A single-packet frame has no count or length fields: all that follows the type byte is the
      // packet.
      r.packets.emplace_back(body.begin(), body.end());
    } else {
      EXPECT_TRUE(ForEachIPv4BatchPacket(body, [&](std::span<const uint8_t> p) {
        r.packets.emplace_back(p.begin(), p.end());
        return Status{};
      }));
    }
    r.counts.push_back(r.packets.size() - before);
  }
  return r;
}

TEST(FrameLimit, EveryDatagramFitsASingleFullPacketFrame) {
  struct Mix {
    const char* name;
    std::function<std::vector<size_t>(size_t mtu)> sizes;
    size_t wantDatagrams;  // 0: not checked
  };
  // With mtu 1360 the fitting pair is 40 and 1314 bytes: 3 + 2 + 40 + 2 + 1314 = 1361, exactly 1 +
  // mtu. One byte more gives 1362, so the pair must leave as two datagrams. Twelve packets of 40
  // bytes need 3 + 12 * 42 = 507, which fits even mtu 576.
  const Mix mixes[] = {
      {"twelve small", [](size_t) { return std::vector<size_t>(12, 40); }, 1},
      {"twelve full", [](size_t m) { return std::vector<size_t>(12, m); }, 12},
      {"one full", [](size_t m) { return std::vector<size_t>{m}; }, 1},
      // Two packets fit one batch while 3 + 2 + a + 2 + b <= 1 + mtu.
      {"pair that just fits", [](size_t m) { return std::vector<size_t>{40, m - 46}; }, 1},
      {"pair one byte over", [](size_t m) { return std::vector<size_t>{40, m - 45}; }, 2},
      {"mixed", [](size_t m) { return std::vector<size_t>{40, m, 100, m - 6, 52, 64, 64, m / 2, m / 2, 28, m, 1}; },
       0},
  };
  for (int64_t mtu : {1360, 1500, 576}) {
    for (const auto& mix : mixes) {
      SCOPED_TRACE(std::string(mix.name) + " mtu " + std::to_string(mtu));
      UdpPeer peer;
      auto s = udpSession(peer, mtu);
      std::vector<Bytes> pkts;
      for (size_t sz : mix.sizes(size_t(mtu))) pkts.push_back(packet(pkts.size(), sz));
      std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
      ASSERT_TRUE(s->SendIPv4Batch(views));

      received r = collect(peer, pkts.size());
      EXPECT_EQ(r.packets, pkts);  // all delivered, in order
      // The cap is the sealed size of one full packet in a single-packet frame; a batch has to
      // stay within the same size despite its count and length fields.
      const size_t cap = kSealOverhead + 1 + size_t(mtu);
      for (size_t n : r.datagramSizes) EXPECT_LE(n, cap);
      for (size_t i = 0; i < r.types.size(); ++i)  // a batch only for two or more packets
        EXPECT_EQ(r.types[i], r.counts[i] >= 2 ? frameIPv4Batch : frameIPv4) << i;
      if (mix.wantDatagrams) {
        EXPECT_EQ(r.datagramSizes.size(), mix.wantDatagrams);
      }
      // A fresh session starts at sequence 1, so after n datagrams the next number is 1 + n.
      EXPECT_EQ(s->seq, 1 + r.datagramSizes.size());  // one sequence number per datagram
    }
  }

  // A single full-MTU packet goes as a single-packet frame of exactly the cap.
  UdpPeer peer;
  auto s = udpSession(peer, 1360);
  Bytes full = packet(0, 1360);
  std::vector<std::span<const uint8_t>> one = {full};
  ASSERT_TRUE(s->SendIPv4Batch(one));
  received r = collect(peer, 1);
  ASSERT_EQ(r.types, std::vector<uint8_t>{frameIPv4});
  // 12 bytes of header, the type byte, the packet and a 16-byte tag: 1389 in all.
  EXPECT_EQ(r.datagramSizes[0], 12u + 1 + 1360 + 16);

  // Without a tunnel MTU from the server the TUN's default of 1360 applies.
  UdpPeer peer0;
  auto s0 = udpSession(peer0, 0);
  std::vector<Bytes> pkts(12, Bytes(1000, 7));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  ASSERT_TRUE(s0->SendIPv4Batch(views));
  r = collect(peer0, 12);
  EXPECT_EQ(r.packets.size(), 12u);
  for (size_t n : r.datagramSizes) EXPECT_LE(n, kSealOverhead + 1 + 1360);
}

// The replacement send calls are plain functions without captures, so their counters and settings
// live here and every case has to set them again.
std::atomic<int> mmsgCalls{0}, msgCalls{0};
std::atomic<int> mmsgPerCall{0};  // > 0: the fake kernel takes at most this many
std::atomic<int> msgFailWith{0};  // an errno for the segmented send

int countingSendmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags) {
  ++mmsgCalls;
  // Shortening vlen makes the real call report a partial send, and the transport has to continue
  // with the rest. Twelve datagrams at five per call go out as 5, 5 and 2, hence three calls.
  if (int cap = mmsgPerCall.load(); cap > 0 && vlen > unsigned(cap)) vlen = unsigned(cap);
  return ::sendmmsg(fd, msgs, vlen, flags);
}

int noSendmmsg(int, mmsghdr*, unsigned int, int) {
  ++mmsgCalls;
  // One call is expected in this case, so after ENOSYS the rest of the batch must not try sendmmsg
  // again, yet all twelve packets still have to arrive.
  errno = ENOSYS;
  return -1;
}

ssize_t countingSendmsg(int fd, const msghdr* m, int flags) {
  ++msgCalls;
  // The failure comes before the real call, so nothing has left yet and the sendmmsg that follows
  // produces no duplicates.
  if (int e = msgFailWith.load()) {
    errno = e;
    return -1;
  }
  return ::sendmsg(fd, m, flags);
}

TEST(FrameLimit, DatagramsOfOneBatchLeaveTogether) {
  struct Case {
    const char* name;
    bool gso;
    int gsoErrno;
    SendMmsgFn call;
    int perCall;
    size_t packetSize;  // 0: sizes vary, so the datagrams differ
    int wantMsgCalls, wantMmsgCalls;
    size_t (*sizeAt)(size_t) = nullptr;  // overrides packetSize
  };
  // Two shorter packets (too long to share a frame) before nine full-size
  // ones and a short last one.
  auto acksThenRun = [](size_t i) -> size_t { return i == 0 ? 700 : i == 1 ? 1000 : i == 11 ? 60 : 1360; };
  const Case cases[] = {
      {"equal datagrams: one segmented send", true, 0, countingSendmmsg, 0, 1360, 1, 0},
      {"datagrams of mixed sizes: one sendmmsg", true, 0, countingSendmmsg, 0, 0, 0, 1},
      {"segmentation refused: sendmmsg", true, EIO, countingSendmmsg, 0, 1360, 1, 1},
      {"kernel takes one at a time", false, 0, countingSendmmsg, 1, 1360, 0, 12},
      {"kernel takes five at a time", false, 0, countingSendmmsg, 5, 1360, 0, 3},
      {"no sendmmsg: single sends", false, 0, noSendmmsg, 0, 1360, 0, 1},
      {"small ones before a run: sendmmsg, then the run segmented", true, 0, countingSendmmsg, 0, 0, 1, 1,
       acksThenRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer;
    auto s = udpSession(peer, 1360);
    auto& udp = static_cast<UDPTransport&>(*s->transport);
    udp.useGSO = c.gso;
    udp.sendmmsgCall = c.call;
    udp.sendmsgCall = countingSendmsg;
    mmsgCalls = msgCalls = 0;
    mmsgPerCall = c.perCall;
    msgFailWith = c.gsoErrno;
    std::vector<Bytes> pkts;
    for (size_t i = 0; i < 12; ++i)
      pkts.push_back(packet(i, c.sizeAt ? c.sizeAt(i) : c.packetSize ? c.packetSize : 700 + 50 * i));
    std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
    ASSERT_TRUE(s->SendIPv4Batch(views));
    EXPECT_EQ(msgCalls.load(), c.wantMsgCalls);
    EXPECT_EQ(mmsgCalls.load(), c.wantMmsgCalls);
    received r = collect(peer, pkts.size());
    EXPECT_EQ(r.packets, pkts);
    EXPECT_EQ(r.datagramSizes.size(), 12u);
    // A refusal turns segmentation off for good.
    EXPECT_EQ(udp.useGSO.load(), c.gso && c.gsoErrno == 0);
  }
}

TEST(FrameLimit, StreamTransportsKeepLargeBatches) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Session s;
  s.SessionID = 0x2A;
  s.Transport = "tcp";
  s.aead = chacha();
  s.TunnelMTU = 1360;
  s.transport = std::make_unique<StreamTransport>(std::make_unique<SocketStream>(std::make_unique<Socket>(fds[0])));
  SocketStream far(std::make_unique<Socket>(fds[1]));

  std::vector<Bytes> pkts;
  for (size_t i = 0; i < 12; ++i) pkts.push_back(packet(i, 1360));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  // The send returns before anything reads the far end, so the whole frame has to fit the socket
  // pair's buffer: 4 length bytes, 12 of header, 16347 of plaintext and 16 of tag, 16379 in all.
  ASSERT_TRUE(s.SendIPv4Batch(views));
  auto sealed = readStreamDataFrame(far);
  ASSERT_TRUE(sealed);
  auto plain = testing::openC2S(*chacha(), *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], frameIPv4Batch);
  EXPECT_EQ(plain->size(), 3u + 12 * (2 + 1360));
  EXPECT_EQ(s.seq, 2u);
}

}  // namespace
}  // namespace q7

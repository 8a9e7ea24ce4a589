#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "protocol/session.h"
#include "protocol/udp_transport.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;
using testing::UdpPeer;

std::atomic<int> mmsgCalls{0};
std::atomic<int> mmsgFailWith{0};  // an errno to fail the next call with, once

int countingRecvmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout) {
  ++mmsgCalls;
  // The exchange takes the errno and clears it in one step, so exactly one call fails and the next
  // reaches the kernel. The failed call is counted too.
  if (int e = mmsgFailWith.exchange(0)) {
    errno = e;
    return -1;
  }
  return ::recvmmsg(fd, msgs, vlen, flags, timeout);
}

// Behaves like a kernel that lacks the system call. Counting the calls lets a test show that it is
// not tried again.
int noRecvmmsg(int, mmsghdr*, unsigned int, int, timespec*) {
  ++mmsgCalls;
  errno = ENOSYS;
  return -1;
}

std::unique_ptr<UDPTransport> dial(int port, uint32_t sessionID = 1) {
  auto t = openUDPData("127.0.0.1", port, sessionID, systemClock());
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. A
  // failed dial gives null, which the fixture's SetUp then asserts on.
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

class UdpTransportTest : public ::testing::Test {
 protected:
  UdpPeer peer;
  std::unique_ptr<UDPTransport> t;
  void SetUp() override {
    // The counter outlives each test, so it has to start again from zero here.
    mmsgCalls = 0;
    t = dial(peer.port());
    ASSERT_TRUE(t);
    // The peer learns the client's address from a first datagram.
    ASSERT_TRUE(t->send(SealedPacket{Bytes{'h', 'i'}}));
    ASSERT_TRUE(peer.recv());
    // Bounds every wait, so a datagram that never arrives fails the test instead of hanging it.
    t->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  std::string next() {
    auto dg = t->readUDPDatagram();
    EXPECT_TRUE(dg) << dg.error().message();
    return dg ? std::string(dg->begin(), dg->end()) : std::string();
  }
  void sendAll(int n) {
    // Gives "a0", "b1", "c2" and so on, so each datagram shows its place in the order. Keep n at
    // 10 or below for the second character to stay a digit.
    for (int i = 0; i < n; ++i) peer.send(Bytes{uint8_t('a' + i), uint8_t('0' + i)});
  }
};

TEST_F(UdpTransportTest, BatchIsHandedOutInOrderFromOneCall) {
  t->udpRecv.recvmmsgCall = countingRecvmmsg;
  // All five are queued in the socket before the first read, which lets a single recvmmsg bring
  // them in together. The other four reads must then be served from memory.
  sendAll(5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next(), (std::string{char('a' + i), char('0' + i)}));
  EXPECT_EQ(mmsgCalls.load(), 1);
  EXPECT_FALSE(t->udpRecv.noBatch);
}

// What one receive call brought is handed out without waiting; beyond it
// nothing, and no further system call.
TEST_F(UdpTransportTest, BufferedPacketsComeWithoutAnotherCall) {
  t->udpRecv.recvmmsgCall = countingRecvmmsg;
  // Nothing has been received yet, so this succeeds with an empty optional and makes no system
  // call; the final count of 1 depends on it.
  auto none = t->recvBuffered();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  sendAll(3);
  auto first = t->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "a0");
  for (std::string want : {"b1", "c2"}) {
    auto more = t->recvBuffered();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(std::string((*more)->begin(), (*more)->end()), want);
  }
  auto after = t->recvBuffered();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(mmsgCalls.load(), 1);
}

// A peer's segmented send reaches the reader as one coalesced read: it is
// taken apart into the datagrams as sent, in order, the shorter last one
// included, and what follows it in the same batch still comes after it.
TEST_F(UdpTransportTest, CoalescedRunIsHandedOutDatagramByDatagram) {
  ASSERT_TRUE(t->udpRecv.gro);
  t->udpRecv.recvmmsgCall = countingRecvmmsg;
  Bytes run;
  std::vector<Bytes> want;
  for (int i = 0; i < 5; ++i) want.push_back(Bytes(i == 4 ? 37 : 100, uint8_t('A' + i)));
  for (const auto& d : want) run.insert(run.end(), d.begin(), d.end());
  ASSERT_TRUE(peer.sendSegmented(run, 100));
  peer.send(Bytes{'z', '9'});
  want.push_back(Bytes{'z', '9'});
  auto first = t->recv();
  ASSERT_TRUE(first) << first.error().message();
  std::vector<Bytes> got{Bytes(first->begin(), first->end())};
  while (got.size() < want.size()) {
    auto more = t->recvBuffered();
    ASSERT_TRUE(more && *more) << "after " << got.size();
    got.push_back(Bytes((*more)->begin(), (*more)->end()));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(mmsgCalls.load(), 1);
  EXPECT_GT(t->udpRecv.segments[0], 0u);  // the kernel did coalesce the run
}

TEST_F(UdpTransportTest, KernelWithoutRecvmmsgFallsBackForGood) {
  t->udpRecv.recvmmsgCall = noRecvmmsg;
  sendAll(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), (std::string{char('a' + i), char('0' + i)}));
  EXPECT_TRUE(t->udpRecv.noBatch);
  EXPECT_FALSE(t->udpRecv.gro);  // single reads could not take a coalesced run apart
  EXPECT_EQ(mmsgCalls.load(), 1);
}

TEST_F(UdpTransportTest, RefusalErrnosSwitchToSingleReadsOthersAreErrors) {
  for (int e : {EINVAL, EOPNOTSUPP}) {
    // Each errno needs its own transport, as noBatch stays set once a refusal has been seen.
    auto other = dial(peer.port());
    other->udpRecv.recvmmsgCall = countingRecvmmsg;
    mmsgFailWith = e;
    // The refill reports success though no datagram was sent to this socket: a refusal only
    // changes the mode. ECONNREFUSED below is returned as an error and leaves batching on.
    ASSERT_TRUE(other->refillUDPDatagrams());
    EXPECT_TRUE(other->udpRecv.noBatch) << e;
  }
  t->udpRecv.recvmmsgCall = countingRecvmmsg;
  mmsgFailWith = ECONNREFUSED;
  auto st = t->refillUDPDatagrams();
  ASSERT_FALSE(st);
  EXPECT_TRUE(hasErrno(st.error(), ECONNREFUSED));
  EXPECT_FALSE(t->udpRecv.noBatch);
}

TEST_F(UdpTransportTest, MessageTooLongIsSkipped) {
  t->udpRecv.recvmmsgCall = countingRecvmmsg;
  mmsgFailWith = EMSGSIZE;
  peer.send(Bytes{'o', 'k'});
  auto dg = t->recv();
  ASSERT_TRUE(dg) << dg.error().message();
  EXPECT_EQ(Bytes(dg->begin(), dg->end()), (Bytes{'o', 'k'}));
  // The first call fails with EMSGSIZE and the second delivers "ok", all within one recv.
  EXPECT_EQ(mmsgCalls.load(), 2);
}

TEST_F(UdpTransportTest, DeadlineFailsTheWaitAndTheNextCallStartsAfresh) {
  t->udpRecv.recvmmsgCall = countingRecvmmsg;
  t->setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  auto dg = t->readUDPDatagram();
  ASSERT_FALSE(dg);
  EXPECT_TRUE(hasKind(dg.error(), ErrorKind::Timeout));
  EXPECT_EQ(dg.error().message(), "i/o timeout");

  // A default SteadyTime removes the deadline. The expired one must not linger, or the two reads
  // below would time out as well.
  t->setDeadline(SteadyTime{});
  sendAll(2);
  EXPECT_EQ(next(), "a0");
  EXPECT_EQ(next(), "b1");
}

TEST_F(UdpTransportTest, CloseFromAnotherThreadUnblocksTheReader) {
  // Without a deadline only the close can end the recv below. The sleep in the closer gives it
  // time to be blocked already.
  t->setDeadline(SteadyTime{});
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(t->close());
  });
  auto dg = t->recv();
  closer.join();
  ASSERT_FALSE(dg);
  EXPECT_TRUE(hasKind(dg.error(), ErrorKind::Closed));
  EXPECT_TRUE(t->close());  // idempotent
  EXPECT_FALSE(t->recv());
  EXPECT_FALSE(t->send(SealedPacket{Bytes{1}}));

  auto single = dial(peer.port());  // the one-datagram path notices the close as well
  // Setting noBatch by hand sends the read down the single-datagram path without needing a refused
  // call first.
  single->udpRecv.noBatch = true;
  std::thread closer2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)single->close();
  });
  auto one = single->readUDPDatagram();
  closer2.join();
  ASSERT_FALSE(one);
  EXPECT_TRUE(hasKind(one.error(), ErrorKind::Closed));
}

TEST_F(UdpTransportTest, SocketOptions) {
  int fd = t->socket().fd();
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  // With this setting the kernel does not set the don't-fragment bit, so large datagrams may be
  // fragmented on the way.
  EXPECT_EQ(v, IP_PMTUDISC_DONT);
  // The kernel reports twice the requested size; without CAP_NET_ADMIN the
  // system ceiling may cap it, so only check it grew past the default.
  len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
  EXPECT_GT(v, 212992);
  EXPECT_TRUE(t->datagram());
  Session s;
  // The session takes over the transport and leaves t null, so the checks that need it come before
  // this line.
  s.transport = std::move(t);
  ASSERT_TRUE(s.ServerIPv4());
  EXPECT_EQ(*s.ServerIPv4(), (IPv4{127, 0, 0, 1}));
}

TEST(UdpTransportDialTest, IPv6LiteralAndNoSocket) {
  UdpPeer peer6(true);
  Session s;
  ASSERT_TRUE(s.openUDPData("::1", peer6.port()));
  auto& udp = static_cast<UDPTransport&>(*s.transport);
  EXPECT_EQ(udp.socket().remotePort(), peer6.port());
  EXPECT_FALSE(s.ServerIPv4());  // an IPv6 peer has no IPv4 address
  ASSERT_TRUE(udp.send(SealedPacket{Bytes{'x'}}));
  EXPECT_TRUE(peer6.recv());

  // A session without a transport still closes successfully. The cipher is set below so that the
  // missing connection is the only thing left for reading and sending to report.
  Session none;
  EXPECT_FALSE(none.ServerIPv4());
  EXPECT_TRUE(none.Close());
  none.Transport = "udp";
  none.aead = *Aead::create(Aead::Algo::ChaCha20Poly1305, std::string(32, 'k'));
  EXPECT_EQ(none.ReadFrame().error().message(), "udp data connection is not established");
  EXPECT_EQ(none.sendPlainFrame(Bytes{1}).error().message(), "udp data connection is not established");
}

// A dual-stack name: the data socket goes to the IPv4 answer whatever the
// resolver's order, so the node gets its IPv4 host route.
TEST(UdpTransportDialTest, PrefersIPv4AnswersUnlessTheHostIsAnIPv6Literal) {
  auto ip = [](const char* s) { return *parseIP(s); };
  struct Case {
    const char* host;
    std::vector<IPAddr> answers;
    std::string want;  // "" = error
  };
  const Case cases[] = {
      {"node.example", {ip("2001:db8::5"), ip("198.51.100.7"), ip("198.51.100.8")}, "198.51.100.7"},
      {"node.example", {ip("198.51.100.9"), ip("2001:db8::5")}, "198.51.100.9"},
      {"v6only.example", {ip("2001:db8::6")}, "2001:db8::6"},
      {"2001:db8::7", {ip("198.51.100.1")}, "2001:db8::7"},  // a literal is never resolved
      {"203.0.113.4", {}, "203.0.113.4"},
      {"empty.example", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    HostResolver fake = [&](const std::string& h) -> Result<std::vector<IPAddr>> {
      // Records each lookup, so that the check further down can tell that the resolver is skipped
      // exactly when the host is an IP literal.
      asked.push_back(h);
      return c.answers;
    };
    auto got = pickUDPPeer(c.host, fake);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().message(), std::string("dial udp: lookup ") + c.host + ": no such host");
      continue;
    }
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(got->str(), c.want) << c.host;
    EXPECT_EQ(asked.empty(), parseIP(c.host).has_value()) << c.host;
  }
  // The resolver's own error comes back unchanged, unlike an empty answer, which becomes "no such
  // host".
  HostResolver down = [](const std::string&) -> Result<std::vector<IPAddr>> { return fail("lookup failed"); };
  EXPECT_EQ(pickUDPPeer("node.example", down).error().message(), "lookup failed");

  // The whole dial: the resolver's IPv4 answer is the socket's peer.
  UdpPeer peer;
  HostResolver dual = [&](const std::string&) -> Result<std::vector<IPAddr>> {
    // The IPv6 address comes first on purpose: taking the first answer would dial ::1 instead of
    // the IPv4 peer.
    return std::vector<IPAddr>{ip("::1"), ip("127.0.0.1")};
  };
  auto t = openUDPData("node.example", peer.port(), 1, systemClock(), dual);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->remoteIP()->str(), "127.0.0.1");
}

}  // namespace
}  // namespace q7

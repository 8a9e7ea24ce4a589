#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "protocol/session.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;
using testing::UdpPeer;

std::atomic<int> mmsgCalls{0};
std::atomic<int> mmsgFailWith{0};  // an errno to fail the next call with, once

int countingRecvmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout) {
  ++mmsgCalls;
  if (int e = mmsgFailWith.exchange(0)) {
    errno = e;
    return -1;
  }
  return ::recvmmsg(fd, msgs, vlen, flags, timeout);
}

int noRecvmmsg(int, mmsghdr*, unsigned int, int, timespec*) {
  ++mmsgCalls;
  errno = ENOSYS;
  return -1;
}

class UdpTransportTest : public ::testing::Test {
 protected:
  UdpPeer peer;
  Session s;
  void SetUp() override {
    mmsgCalls = 0;
    s.Transport = "udp";
    ASSERT_TRUE(s.openUDPData("127.0.0.1", peer.port()));
    // The peer learns the client's address from a first datagram.
    ASSERT_TRUE(s.udpConn->write(reinterpret_cast<const uint8_t*>("hi"), 2));
    ASSERT_TRUE(peer.recv());
    s.setDataDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  std::string next() {
    auto dg = s.readUDPDatagram();
    EXPECT_TRUE(dg) << dg.error().message();
    return dg ? std::string(dg->begin(), dg->end()) : std::string();
  }
  void sendAll(int n) {
    for (int i = 0; i < n; ++i) peer.send(Bytes{uint8_t('a' + i), uint8_t('0' + i)});
  }
};

TEST_F(UdpTransportTest, BatchIsHandedOutInOrderFromOneCall) {
  s.udpRecv.recvmmsgCall = countingRecvmmsg;
  sendAll(5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next(), (std::string{char('a' + i), char('0' + i)}));
  EXPECT_EQ(mmsgCalls.load(), 1);
  EXPECT_FALSE(s.udpRecv.noBatch);
}

TEST_F(UdpTransportTest, KernelWithoutRecvmmsgFallsBackForGood) {
  s.udpRecv.recvmmsgCall = noRecvmmsg;
  sendAll(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), (std::string{char('a' + i), char('0' + i)}));
  EXPECT_TRUE(s.udpRecv.noBatch);
  EXPECT_EQ(mmsgCalls.load(), 1);
}

TEST_F(UdpTransportTest, RefusalErrnosSwitchToSingleReadsOthersAreErrors) {
  for (int e : {EINVAL, EOPNOTSUPP}) {
    Session t;
    ASSERT_TRUE(t.openUDPData("127.0.0.1", peer.port()));
    t.udpRecv.recvmmsgCall = countingRecvmmsg;
    mmsgFailWith = e;
    ASSERT_TRUE(t.refillUDPDatagrams());
    EXPECT_TRUE(t.udpRecv.noBatch) << e;
  }
  s.udpRecv.recvmmsgCall = countingRecvmmsg;
  mmsgFailWith = ECONNREFUSED;
  auto st = s.refillUDPDatagrams();
  ASSERT_FALSE(st);
  EXPECT_TRUE(hasErrno(st.error(), ECONNREFUSED));
  EXPECT_FALSE(s.udpRecv.noBatch);
}

TEST_F(UdpTransportTest, MessageTooLongIsSkippedByReadFrame) {
  s.SessionID = 1;
  const std::string key(32, '\x01');
  s.aead = *Aead::create(Aead::Algo::ChaCha20Poly1305, key);
  auto server = *Aead::create(Aead::Algo::ChaCha20Poly1305, key);
  s.udpRecv.recvmmsgCall = countingRecvmmsg;
  mmsgFailWith = EMSGSIZE;
  peer.send(testing::sealS2C(*server, 1, 1, Bytes{framePong}));
  auto f = s.ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, framePong);
  EXPECT_EQ(mmsgCalls.load(), 2);
}

TEST_F(UdpTransportTest, DeadlineFailsTheWaitAndTheNextCallStartsAfresh) {
  s.udpRecv.recvmmsgCall = countingRecvmmsg;
  s.setDataDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  auto dg = s.readUDPDatagram();
  ASSERT_FALSE(dg);
  EXPECT_TRUE(hasKind(dg.error(), ErrorKind::Timeout));
  EXPECT_EQ(dg.error().message(), "i/o timeout");

  s.setDataDeadline(SteadyTime{});
  sendAll(2);
  EXPECT_EQ(next(), "a0");
  EXPECT_EQ(next(), "b1");
}

TEST_F(UdpTransportTest, CloseFromAnotherThreadUnblocksTheReader) {
  s.setDataDeadline(SteadyTime{});
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(s.Close());
  });
  auto dg = s.readUDPDatagram();
  closer.join();
  ASSERT_FALSE(dg);
  EXPECT_TRUE(hasKind(dg.error(), ErrorKind::Closed));
  EXPECT_TRUE(s.Close());  // idempotent
  EXPECT_FALSE(s.readUDPDatagram());

  Session single;  // the one-datagram path notices the close as well
  ASSERT_TRUE(single.openUDPData("127.0.0.1", peer.port()));
  single.udpRecv.noBatch = true;
  std::thread closer2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)single.Close();
  });
  auto one = single.readUDPDatagram();
  closer2.join();
  ASSERT_FALSE(one);
  EXPECT_TRUE(hasKind(one.error(), ErrorKind::Closed));
}

TEST_F(UdpTransportTest, SocketOptions) {
  int fd = s.udpConn->fd();
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  EXPECT_EQ(v, IP_PMTUDISC_DONT);
  // The kernel reports twice the requested size; without CAP_NET_ADMIN the
  // system ceiling may cap it, so only check it grew past the default.
  len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
  EXPECT_GT(v, 212992);
  ASSERT_TRUE(s.ServerIPv4());
  EXPECT_EQ(*s.ServerIPv4(), (IPv4{127, 0, 0, 1}));
}

TEST(UdpTransportDialTest, IPv6LiteralAndNoSocket) {
  UdpPeer peer6(true);
  Session s;
  ASSERT_TRUE(s.openUDPData("::1", peer6.port()));
  EXPECT_EQ(s.udpConn->remotePort(), peer6.port());
  EXPECT_FALSE(s.ServerIPv4());  // an IPv6 peer has no IPv4 address
  ASSERT_TRUE(s.udpConn->write(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_TRUE(peer6.recv());

  Session none;
  EXPECT_FALSE(none.ServerIPv4());
  EXPECT_TRUE(none.Close());
  none.Transport = "udp";
  EXPECT_EQ(none.readUDPDatagram().error().message(), "udp data connection is not established");
}

}  // namespace
}  // namespace q7

#include <gtest/gtest.h>
#include <unistd.h>

#include "flow/nat.h"
#include "unit/flow/dns_builders.h"
#include "unit/flow/gateway_fixture.h"

namespace q7::flow {
namespace {

using namespace testing;
const IPv4 kClient{10, 0, 0, 2};

// The payload offset is read from the packet itself: the low nibble of byte 0 counts the IP header
// in 4-byte words, and for TCP (protocol 6) the high nibble of byte 12 does the same. With 0x45
// and 0x50 that is 20 + 20 = 40; any other protocol gets the fixed 8 bytes of a UDP header.
bool hasPayload(const std::vector<uint8_t>& p, const std::string& text) {
  size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
  size_t off = hl + (p[9] == 6 ? static_cast<size_t>(p[hl + 12] >> 4) * 4 : 8);
  return p.size() >= off && std::string(p.begin() + static_cast<long>(off), p.end()) == text;
}

// Polls for about ten seconds at most. A timeout returns what has arrived so far, so the caller's
// comparison shows the partial text, and a read may bring more than `want`, so surplus bytes fail
// the comparison too.
std::string readPeer(int fd, size_t want) {
  std::string got;
  for (int i = 0; i < 1000 && got.size() < want; ++i) {
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    else ::usleep(10000);
  }
  return got;
}

// An IPv4 packet cut in two fragments under `id`: the first `cut` bytes of
// its payload (a multiple of 8), then the rest.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> fragments(const std::vector<uint8_t>& whole, uint16_t id,
                                                                size_t cut) {
  std::vector<uint8_t> f1(whole.begin(), whole.begin() + 20 + static_cast<long>(cut));
  std::vector<uint8_t> f2(whole.begin(), whole.begin() + 20);
  f2.insert(f2.end(), whole.begin() + 20 + static_cast<long>(cut), whole.end());
  for (auto* f : {&f1, &f2}) {
    storeBE16(f->data() + 2, static_cast<uint16_t>(f->size()));
    storeBE16(f->data() + 4, id);
  }
  storeBE16(f1.data() + 6, 0x2000);                         // more fragments
  storeBE16(f2.data() + 6, static_cast<uint16_t>(cut / 8));  // offset
  setIPv4HeaderChecksum(f1.data());
  setIPv4HeaderChecksum(f2.data());
  return {f1, f2};
}

TEST_F(GatewayFixture, TCPToFakeAddressIsDialedByNameAndRelayed) {
  IPv4 fake = pool->Allocate("echo.test");
  auto theirs = handshake(kClient, 40000, fake, 80);
  ASSERT_TRUE(theirs);
  auto d = outbound->waitDial(0);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->udp);
  EXPECT_EQ(d->port, 80);
  EXPECT_TRUE(d->v.fake);
  EXPECT_EQ(d->v.domain, "echo.test");
  EXPECT_EQ(d->v.route, RouteDirect);

  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // The SYN used up one sequence number, so client data starts at 1001. The value from the
  // handshake goes in as the acknowledgment, and 0x18 is PSH plus ACK.
  gw->InjectPacket(buildTCP({kClient, fake, 40000, 80, 1001, *theirs, 0x18, hello}));
  EXPECT_EQ(readPeer(d->peerFd, 5), "hello");

  ASSERT_EQ(::write(d->peerFd, "world!", 6), 6);
  // Bare acknowledgments for "hello" come from the same address and port, so the payload has to be
  // part of the match.
  auto back = link->take([&](const std::vector<uint8_t>& p) {
    return sentTo(fake, 80, kClient, 40000)(p) && hasPayload(p, "world!");
  });
  ASSERT_TRUE(back);
  EXPECT_TRUE(transportChecksumOK(back->data(), back->size()));
  EXPECT_EQ(gw->Counters().live, 1);

  // The destination closes: the client gets a FIN.
  ::close(d->peerFd);
  // Byte 33 is the TCP flags byte when the IP header has no options: 20 + 13. Bit 0x01 is FIN.
  auto fin = link->take([&](const std::vector<uint8_t>& p) { return sentTo(fake, 80, kClient, 40000)(p) && (p[33] & 0x01); });
  EXPECT_TRUE(fin);
}

TEST_F(GatewayFixture, ReclaimedFakeAddressFailsTheDialAndLogs) {
  outbound->refuse = true;
  // This address is not allocated from the pool here, so there is no name to dial. The client's
  // handshake still completes, and the refusal only shows afterwards as a closed connection.
  IPv4 fake{198, 18, 9, 9};
  ASSERT_TRUE(handshake(kClient, 40001, fake, 443));
  auto fin = link->take([&](const std::vector<uint8_t>& p) {
    return sentTo(fake, 443, kClient, 40001)(p) && (p[33] & 0x05);  // FIN or RST
  });
  EXPECT_TRUE(fin);
  // Other threads may log, hence the lock. The check does not wait, so it relies on the failure
  // being logged before the client sees its connection end.
  std::lock_guard lk(logMu);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "tun: dial tcp 198.18.9.9:443 (tunnel) failed: dial tcp: connection refused");
}

TEST_F(GatewayFixture, UDPIsRelayedBothWays) {
  IPv4 fake = pool->Allocate("u.test");
  // UDP has no handshake: the first datagram itself causes the dial, and its payload must still
  // reach the destination.
  gw->InjectPacket(ipv4Packet(17, kClient, fake, 5555, 7000, {'p', 'i', 'n', 'g'}));
  auto d = outbound->waitDial(0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->udp);
  EXPECT_EQ(d->v.domain, "u.test");
  EXPECT_EQ(readPeer(d->peerFd, 4), "ping");
  ASSERT_EQ(::write(d->peerFd, "pong", 4), 4);
  auto back = link->take([&](const std::vector<uint8_t>& p) {
    return sentTo(fake, 7000, kClient, 5555)(p) && hasPayload(p, "pong");
  });
  ASSERT_TRUE(back);
  EXPECT_TRUE(transportChecksumOK(back->data(), back->size()));
}

TEST_F(GatewayFixture, DNSQueryToAnyServerIsAnsweredWithFakeAddress) {
  IPv4 server{9, 9, 9, 9};
  gw->InjectPacket(ipv4Packet(17, kClient, server, 3333, 53, dnsQuery("www.test", 1)));
  auto back = link->take(sentTo(server, 53, kClient, 3333));
  ASSERT_TRUE(back);
  EXPECT_TRUE(transportChecksumOK(back->data(), back->size()));
  // 28 bytes are the IPv4 and UDP headers, and 16 are an A record with a compressed name. The
  // record ends with its address, so that is the packet's last four bytes.
  ASSERT_GE(back->size(), 28u + 16u);
  EXPECT_EQ(ipv4String(back->data() + back->size() - 4), "198.18.0.1");
  EXPECT_EQ(outbound->count(), 0u);
}

TEST_F(GatewayFixture, FragmentedUDPDatagramIsReassembled) {
  IPv4 fake = pool->Allocate("frag.test");
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>('a' + i % 26);
  // Two fragments: 1480 bytes of the UDP datagram, then the rest.
  auto [f1, f2] = fragments(ipv4Packet(17, kClient, fake, 6000, 9000, payload), 0x7777, 1480);
  gw->InjectPacket(f1);
  gw->InjectPacket(f2);
  auto d = outbound->waitDial(0);
  ASSERT_TRUE(d);
  std::string got = readPeer(d->peerFd, payload.size());
  EXPECT_EQ(got, std::string(payload.begin(), payload.end()));

  // A fragment whose first fragment never came is dropped.
  auto stray = f2;
  storeBE16(stray.data() + 4, 0x9999);
  setIPv4HeaderChecksum(stray.data());
  gw->InjectPacket(stray);
  EXPECT_EQ(outbound->count(), 1u);
}

TEST_F(GatewayFixture, JunkIsIgnored) {
  gw->InjectPacket({});
  std::vector<uint8_t> v5(40, 0);
  // Version 5 with a plausible header length of 20 bytes, so the version alone makes it invalid.
  v5[0] = 0x55;
  gw->InjectPacket(v5);
  // A TCP segment without SYN for an unknown flow opens nothing.
  gw->InjectPacket(buildTCP({kClient, IPv4{198, 18, 0, 5}, 1234, 80, 1, 1, 0x10, {}}));
  EXPECT_EQ(gw->Counters().live, 0);
}

TEST_F(GatewayFixture, FlowCapEvictsIdleRelayOrRefuses) {
  IPv4 fake = pool->Allocate("cap.test");
  // A different source port makes each handshake a flow of its own.
  for (uint16_t i = 0; i < 128; ++i) ASSERT_TRUE(handshake(kClient, static_cast<uint16_t>(20000 + i), fake, 80)) << i;
  ASSERT_TRUE(outbound->waitDial(127));
  // Each relay registers right after its dial; give the last one a moment.
  for (int i = 0; i < 200 && gw->Counters().live < 128; ++i) ::usleep(10000);
  EXPECT_EQ(gw->Counters().live, 128);
  EXPECT_EQ(gw->Counters().peak, 128);

  // Every relay was active just now: the 129th SYN is refused with a reset.
  gw->InjectPacket(buildTCP({kClient, fake, 30000, 80, 5000, 0, 0x02, {}}));
  auto rst = link->take(sentTo(fake, 80, kClient, 30000));
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)[33], 0x14);
  // A reset that answers a SYN acknowledges it: 5000 plus one for the SYN itself.
  EXPECT_EQ(loadBE32(rst->data() + 28), 5001u);
  EXPECT_TRUE(transportChecksumOK(rst->data(), rst->size()));
  EXPECT_EQ(gw->Counters().refused, 1);
  EXPECT_EQ(gw->Counters().live, 128);

  // Six seconds later the stalest relay gives way.
  clock.advance(6s);
  ASSERT_TRUE(handshake(kClient, 30001, fake, 80));
  EXPECT_EQ(gw->Counters().evicted, 1);
  EXPECT_TRUE(outbound->waitDial(128));
}

// A port scan whose SYN-ACKs the client resets, and first fragments of
// datagrams that never complete, hold no flow slot: a new TCP and a new UDP
// flow relay at once afterwards.
TEST_F(GatewayFixture, FailedHandshakesAndUnfinishedDatagramsHoldNoSlots) {
  IPv4 fake = pool->Allocate("scan.test");
  for (uint16_t i = 0; i < 300; ++i) {
    uint16_t port = static_cast<uint16_t>(20000 + i);
    uint32_t iss = 7000u * i;
    gw->InjectPacket(buildTCP({kClient, fake, port, 80, iss, 0, 0x02, {}}));
    auto synack = link->take(sentTo(fake, 80, kClient, port));
    ASSERT_TRUE(synack) << i;
    ASSERT_EQ((*synack)[33], 0x12) << "SYN " << i << " was not answered with a SYN-ACK";
    gw->InjectPacket(buildTCP({kClient, fake, port, 80, iss + 1, 0, 0x04, {}}));
  }
  std::vector<uint8_t> payload(3000, 'f');
  for (uint16_t i = 0; i < 200; ++i) {
    auto whole = ipv4Packet(17, kClient, fake, static_cast<uint16_t>(30000 + i), 9000, payload);
    gw->InjectPacket(fragments(whole, static_cast<uint16_t>(0x1000 + i), 1480).first);
  }
  EXPECT_EQ(gw->Counters().live, 0);
  EXPECT_EQ(gw->Counters().refused, 0);
  EXPECT_EQ(outbound->count(), 0u);

  auto theirs = handshake(kClient, 40100, fake, 80);
  ASSERT_TRUE(theirs);
  auto d = outbound->waitDial(0);
  ASSERT_TRUE(d);
  gw->InjectPacket(buildTCP({kClient, fake, 40100, 80, 1001, *theirs, 0x18, {'t', 'c', 'p'}}));
  EXPECT_EQ(readPeer(d->peerFd, 3), "tcp");
  gw->InjectPacket(ipv4Packet(17, kClient, fake, 40101, 9000, {'u', 'd', 'p'}));
  auto u = outbound->waitDial(1);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->udp);
  EXPECT_EQ(readPeer(u->peerFd, 3), "udp");
  EXPECT_EQ(gw->Counters().live, 2);
}

// A handshake the client never finishes holds its slot only as long as the
// stack could still accept it.
TEST_F(GatewayFixture, UnansweredSynACKGivesTheSlotBackAfterTheStacksLimit) {
  IPv4 fake = pool->Allocate("silent.test");
  gw->InjectPacket(buildTCP({kClient, fake, 42000, 80, 1, 0, 0x02, {}}));
  ASSERT_TRUE(link->take(sentTo(fake, 80, kClient, 42000)));
  EXPECT_EQ(gw->Counters().live, 1);
  auto nudge = [&] { gw->InjectPacket(buildTCP({kClient, fake, 1, 80, 1, 1, 0x10, {}})); };
  clock.advance(19s);
  nudge();
  EXPECT_EQ(gw->Counters().live, 1) << "the stack may still accept it";
  clock.advance(6s);  // the next sweep
  nudge();
  EXPECT_EQ(gw->Counters().live, 0);
}

// One watchdog closes relays idle for 600 s (checked every 30 s); traffic
// on a relay keeps it open.
TEST_F(GatewayFixture, IdleRelayIsClosedAndActiveOneKept) {
  IPv4 fake = pool->Allocate("idle.test");
  // One after the other: the two flows' dials would otherwise race.
  auto a = handshake(kClient, 41000, fake, 80);
  ASSERT_TRUE(a);
  auto da = outbound->waitDial(0);
  auto b = handshake(kClient, 41001, fake, 80);
  ASSERT_TRUE(b);
  auto db = outbound->waitDial(1);
  ASSERT_TRUE(da && db);
  // A byte through each proves both relays run (and are watched) before
  // virtual time moves.
  gw->InjectPacket(buildTCP({kClient, fake, 41000, 80, 1001, *a, 0x18, {'a'}}));
  gw->InjectPacket(buildTCP({kClient, fake, 41001, 80, 1001, *b, 0x18, {'b'}}));
  ASSERT_EQ(readPeer(da->peerFd, 1), "a");
  ASSERT_EQ(readPeer(db->peerFd, 1), "b");
  // Waits up to a second for a thread to be asleep on the clock before moving it; an advance made
  // while nobody sleeps could pass the watchdog by.
  auto tick = [&] {
    for (int i = 0; i < 500 && clock.sleepers() == 0; ++i) ::usleep(2000);
    clock.advance(30s);
  };
  for (int i = 0; i < 19; ++i) tick();  // 570 s
  // Sequence 1002 follows the single byte sent at 1001. The acknowledgment is still *b because the
  // destination has sent nothing.
  gw->InjectPacket(buildTCP({kClient, fake, 41001, 80, 1002, *b, 0x18, {'x'}}));
  ASSERT_EQ(readPeer(db->peerFd, 1), "x");
  tick();
  tick();  // 630 s: the first relay idle since the start, the second for 60 s

  // A read of 0 means the other end has closed. Data and errors are skipped over for up to about
  // five seconds.
  auto eof = [](int fd) {
    char c;
    for (int i = 0; i < 500; ++i) {
      ssize_t n = ::read(fd, &c, 1);
      if (n == 0) return true;
      ::usleep(10000);
    }
    return false;
  };
  EXPECT_TRUE(eof(da->peerFd));
  EXPECT_TRUE(link->take([&](const std::vector<uint8_t>& p) {
    return sentTo(fake, 80, kClient, 41000)(p) && (p[33] & 0x05);  // FIN or RST
  }));
  gw->InjectPacket(buildTCP({kClient, fake, 41001, 80, 1003, *b, 0x18, {'y'}}));
  EXPECT_EQ(readPeer(db->peerFd, 1), "y");
}

TEST(NatChecksum, IncrementalMatchesFullRecompute) {
  auto p = ipv4Packet(6, {10, 1, 2, 3}, {198, 18, 0, 9}, 4321, 443, {1, 2, 3, 4, 5});
  natTable nat({100, 64, 200, 1}, {100, 64, 200, 2});
  ASSERT_EQ(nat.translateIn(p.data(), p.size(), [] { return true; }), natResult::Inject);
  EXPECT_TRUE(transportChecksumOK(p.data(), p.size()));
  EXPECT_EQ(ipv4String(p.data() + 16), "100.64.200.1");
  EXPECT_EQ(loadBE16(p.data() + 22), kStackListenPort);
  // Keeps the incrementally updated checksum before the next line overwrites it with a full
  // recompute; the two must agree.
  uint16_t hc = loadBE16(p.data() + 10);
  setIPv4HeaderChecksum(p.data());
  EXPECT_EQ(loadBE16(p.data() + 10), hc);
  // And back: the stack's answer is addressed to the alias.
  auto reply = ipv4Packet(6, {100, 64, 200, 1}, {100, 64, 200, 2}, kStackListenPort, loadBE16(p.data() + 20), {9});
  ASSERT_TRUE(nat.translateOut(reply.data(), reply.size()));
  EXPECT_EQ(ipv4String(reply.data() + 12), "198.18.0.9");
  EXPECT_EQ(ipv4String(reply.data() + 16), "10.1.2.3");
  EXPECT_EQ(loadBE16(reply.data() + 20), 443);
  EXPECT_EQ(loadBE16(reply.data() + 22), 4321);
  EXPECT_TRUE(transportChecksumOK(reply.data(), reply.size()));
}

}  // namespace
}  // namespace q7::flow

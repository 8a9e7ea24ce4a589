// The client connection against a small in-test server role (a TLS server
// session on the client's library, behind our own packet protection), in
// virtual time.
#include "quic/connection.h"

#include <gtest/gtest.h>

#include "quic/path_mtu.h"
#include "unit/quic/test_server.h"

namespace q7::quic {
namespace {
using test::TestServer;

// A controller that never holds anything back and counts what it is told.
struct Recorder final : SendAlgorithm {
  // Every field starts at zero, so a test can tell "never called" from a real value. acked and
  // lost add up list lengths over all batches, while events counts the batches themselves.
  int sent = 0, events = 0, acked = 0, lost = 0;
  ByteCount maxDatagramSize = 0, largestSent = 0;
  // Kept only so that a test can compare it with the address of the client's own RTT statistics.
  const RTTStatsProvider* rtt = nullptr;
  void SetRTTStatsProvider(const RTTStatsProvider* p) override { rtt = p; }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    ++sent;
    largestSent = std::max(largestSent, bytes);
  }
  // A test flips this between flushes to play a full congestion window. It is read on each CanSend
  // call, so a change takes effect at once.
  bool hold = false;  // refuse to send anything
  bool CanSend(ByteCount) override { return !hold; }
  bool HasPacingBudget(Time) override { return true; }
  Time TimeUntilSend(ByteCount) override { return Time{}; }
  // 1,048,576 bytes, well above the 150000 bytes of the largest transfer under this controller.
  ByteCount GetCongestionWindow() override { return 1 << 20; }
  // Keeps the latest value only. It stays 0 until the first call, and the path MTU test relies on
  // that to see that no raise was announced.
  void SetMaxDatagramSize(ByteCount s) override { maxDatagramSize = s; }
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    ++events;
    acked += int(a.size());
    lost += int(l.size());
  }
  void MaybeExitSlowStart() override {}
  // Acks and losses are tallied in OnCongestionEventEx alone, so the per-packet callbacks stay
  // empty and nothing is counted twice.
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void OnRetransmissionTimeout(bool) override {}
};

// Joins client and server in one thread. Client datagrams go from send() through buf and the drop
// rules into server.receive(), and server datagrams go straight to client->receive(). Time is the
// member now, which moves only when pump() or a test moves it, so runs are repeatable and no test
// sleeps.
class QuicConnectionTest : public ::testing::Test {
 protected:
  // HandshakeTimesOutWhenTheServerIsSilent measures its limit from this same 100 s, so the two
  // values must change together.
  Time now = Time(std::chrono::seconds(100));
  TestServer server;
  std::unique_ptr<Connection> client;
  // One buffer for all client datagrams: each send() overwrites the one before.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxUDPPayload);
  int dropClientDatagrams = 0;  // drop this many client datagrams next
  // Counted against clientDatagrams, which runs from the start of the test and includes the
  // handshake. With 10, the datagrams numbered 10, 20, 30 and so on vanish, wherever the count
  // stood when this was set.
  int dropEvery = 0;            // and then every n-th one
  size_t pathCapacity = 0;      // client datagrams larger than this vanish (0: any size passes)
  int clientDatagrams = 0;

  // A fatal failure here makes gtest skip the test body, so tests may use client without checking
  // it.
  void SetUp() override {
    Config cfg;
    cfg.serverName = "node.q7.test";
    auto c = Connection::client(cfg, now);
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }

  // Client datagrams to the server; returns how many went.
  int flushClient() {
    int n = 0;
    // send() returns 0 when it has nothing to send now, which ends the loop. Dropped datagrams are
    // counted too: the result says how many the client sent, not how many arrived.
    while (size_t len = client->send(now, buf)) {
      ++n;
      ++clientDatagrams;
      if (dropClientDatagrams > 0) {
        --dropClientDatagrams;
        continue;
      }
      if (dropEvery && clientDatagrams % dropEvery == 0) continue;
      // A datagram of exactly pathCapacity bytes still passes. The loss is silent, and the client
      // can only infer it from missing ACKs.
      if (pathCapacity && len > pathCapacity) continue;
      server.receive({buf.data(), len});
    }
    return n;
  }
  int flushServer() {
    int n = 0;
    for (auto d = server.send(); !d.empty(); d = server.send()) {
      client->receive(d, now);
      ++n;
    }
    return n;
  }
  // Exchanges until both sides fall quiet; timers fire when they are due.
  void pump(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      // Replies that one side produces after its turn are picked up in the next round, so the
      // order of the two calls does not matter for the end state.
      int moved = flushClient() + flushServer();
      if (moved == 0) {
        auto t = client->nextTimeout();
        // Only when nothing moved does the clock jump to the next timer. One more than a second
        // away ends the pump, so probe and ACK timers run but a distant keep-alive or idle timer
        // does not.
        if (!t || *t > now + std::chrono::seconds(1)) return;
        // A deadline may already have passed, and the clock must not run backwards.
        now = std::max(now, *t);
        client->onTimeout(now);
      }
    }
  }
  void handshake() {
    pump();
    // The message shows the state of both ends, which tells a silent client from a stalled server.
    ASSERT_TRUE(client->handshakeComplete()) << client->closeReason() << " server rx " << server.packetsReceived << " server done " << server.handshakeDone;
    ASSERT_TRUE(server.handshakeDone);
  }
};

TEST_F(QuicConnectionTest, HandshakeCompletesWithALPNAndDatagrams) {
  flushClient();
  EXPECT_GE(server.initialDatagramSize, 1200u);  // the Initial datagram is padded
  handshake();
  EXPECT_EQ(client->negotiatedALPN(), "q7core/1");
  EXPECT_TRUE(client->peerSupportsDatagrams());
  EXPECT_TRUE(client->localSupportsDatagrams());
  EXPECT_FALSE(client->isClosed());
  // The client announced its datagram limit and windows.
  auto p = decodeTransportParams(server.clientParams);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->maxDatagramFrameSize, 1400u);
  // 8 << 20 is 8,388,608 bytes for the whole connection; the next check wants half of that for
  // each stream the client opens. The idle limit is ten minutes in milliseconds.
  EXPECT_EQ(p->initialMaxData, 8u << 20);
  EXPECT_EQ(p->initialMaxStreamDataBidiLocal, 4u << 20);
  EXPECT_EQ(p->maxIdleTimeoutMs, 600000u);
  // The server's session ticket after the handshake changes nothing.
  pump();
  // Shows that the server did send handshake data after completion; without it the next check
  // would prove nothing.
  EXPECT_GT(server.appCryptoSent(), 0u);
  EXPECT_FALSE(client->isClosed()) << client->closeReason();
}

// Each TLS 1.3 suite the client offers yields working keys in both
// directions: the handshake's secrets are mapped to the suite the server chose.
class QuicCipherSuiteTest : public QuicConnectionTest, public ::testing::WithParamInterface<CipherSuite> {};

TEST_P(QuicCipherSuiteTest, CarriesDatagramsBothWays) {
  server.onlySuite = GetParam();
  handshake();
  EXPECT_EQ(server.suite, GetParam());
  std::vector<uint8_t> d(300, 0x5c);
  ASSERT_EQ(client->sendDatagram(d).status, DatagramStatus::Ok);
  server.dgOut.push_back({4, 5, 6});
  pump();
  ASSERT_EQ(server.datagrams.size(), 1u);
  EXPECT_EQ(server.datagrams[0], d);
  std::array<uint8_t, 8> in{};
  auto n = client->receiveDatagram(in);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(client->isClosed()) << client->closeReason();
}

INSTANTIATE_TEST_SUITE_P(Suites, QuicCipherSuiteTest,
                         ::testing::Values(CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm,
                                           CipherSuite::ChaCha20Poly1305),
                         [](const auto& info) {
                           return info.param == CipherSuite::Aes128Gcm   ? "Aes128Gcm"
                                  : info.param == CipherSuite::Aes256Gcm ? "Aes256Gcm"
                                                                         : "ChaCha20Poly1305";
                         });

TEST_F(QuicConnectionTest, DatagramsTravelBothWays) {
  handshake();
  std::vector<uint8_t> d(1000, 0x42);
  ASSERT_EQ(client->sendDatagram(d).status, DatagramStatus::Ok);
  pump();
  ASSERT_EQ(server.datagrams.size(), 1u);
  EXPECT_EQ(server.datagrams[0], d);

  server.dgOut.push_back({1, 2, 3});
  pump();
  std::array<uint8_t, 16> in{};
  auto n = client->receiveDatagram(in);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(in[2], 3);
  // The queue is empty again: each datagram is handed out once.
  EXPECT_FALSE(client->receiveDatagram(in));
}

TEST_F(QuicConnectionTest, ServerKeyUpdateIsFollowed) {
  handshake();
  for (int round = 0; round < 2; ++round) {  // two updates: phase 1, then back to 0 with new keys
    server.initiateKeyUpdate();
    // Reset so that the check below counts only packets sealed after this round's update.
    server.packetsInPhase = 0;
    // The client learns of the update from a packet under the new keys, so the server needs
    // something to send.
    server.dgOut.push_back({9, 9});
    pump();
    std::array<uint8_t, 8> in;
    ASSERT_TRUE(client->receiveDatagram(in)) << round;
    std::vector<uint8_t> d(20, 7);
    ASSERT_EQ(client->sendDatagram(d).status, DatagramStatus::Ok);
    pump();
    EXPECT_GT(server.packetsInPhase, 0u) << round;  // the client answers under the new keys
    // The server's list is never cleared: one entry after round 0, two after round 1.
    EXPECT_EQ(server.datagrams.size(), size_t(round + 1));
  }
  EXPECT_FALSE(client->isClosed());
}

TEST_F(QuicConnectionTest, OversizedDatagramIsRefusedWithTheLargestPayloadThatFits) {
  handshake();
  size_t max = client->maxDatagramPayload();
  ASSERT_GT(max, 1000u);
  // One byte over the limit, to pin the exact boundary; the same buffer is then cut to max and
  // must go through.
  std::vector<uint8_t> d(max + 1, 1);
  auto r = client->sendDatagram(d);
  EXPECT_EQ(r.status, DatagramStatus::TooLarge);
  EXPECT_EQ(r.maxPayload, max);
  d.resize(max);
  // The largest one does fit in one packet and arrives whole.
  ASSERT_EQ(client->sendDatagram(d).status, DatagramStatus::Ok);
  pump();
  ASSERT_EQ(server.datagrams.size(), 1u);
  EXPECT_EQ(server.datagrams[0].size(), max);
}

TEST_F(QuicConnectionTest, PeerDatagramLimitBoundsThePayload) {
  // Set before the handshake, because the limit reaches the client in the server's transport
  // parameters.
  server.maxDatagramFrameSize = 500;
  handshake();
  // The limit covers the whole frame: 500 less one type byte and a two-byte length leaves 497
  // bytes of payload.
  EXPECT_EQ(client->maxDatagramPayload(), 500u - 1 - 2);
  std::vector<uint8_t> d(600);
  EXPECT_EQ(client->sendDatagram(d).status, DatagramStatus::TooLarge);
}

TEST_F(QuicConnectionTest, WithoutPeerDatagramsAStreamCarriesTheData) {
  // A limit of zero means that the peer takes no datagrams, which must give NotSupported and not
  // TooLarge.
  server.maxDatagramFrameSize = 0;
  handshake();
  EXPECT_FALSE(client->peerSupportsDatagrams());
  std::vector<uint8_t> d(10);
  EXPECT_EQ(client->sendDatagram(d).status, DatagramStatus::NotSupported);
  auto id = client->openStream();
  ASSERT_TRUE(id);
  std::string msg(5000, 'x');
  // 5003 bytes do not fit in one packet, and the distinct tail shows up a cut or reordered stream.
  msg += "end";
  ASSERT_EQ(client->streamWrite(*id, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, true), msg.size());
  pump();
  EXPECT_EQ(server.streamData, msg);
  EXPECT_TRUE(server.streamFin);
  std::string echoed;
  std::array<uint8_t, 700> in;
  // Each read takes at most 700 bytes, so 5003 bytes need at least eight. The bound of 100 keeps a
  // missing fin from looping forever, and pumping happens only when a read came back empty.
  for (int i = 0; i < 100; ++i) {
    auto r = client->streamRead(*id, in);
    echoed.append(reinterpret_cast<char*>(in.data()), r.bytes);
    if (r.fin) break;
    if (r.bytes == 0) pump(2);
  }
  EXPECT_EQ(echoed, msg);
}

TEST_F(QuicConnectionTest, StreamDataStopsAtThePeerCreditUntilItIsRaised) {
  server.maxDatagramFrameSize = 0;
  server.echoStream = false;
  server.initialMaxStreamData = 100000;
  handshake();
  // A controller that never holds back leaves the peer's stream credit as the only thing that can
  // stop the transfer at 100000.
  client->setCongestionController(std::make_unique<Recorder>());
  auto id = client->openStream();
  ASSERT_TRUE(id);
  std::vector<uint8_t> data(150000, 'z');
  // The write accepts all 150000 bytes although the credit is 100000; the rest waits inside the
  // client.
  ASSERT_EQ(client->streamWrite(*id, data), data.size());
  pump(200);
  EXPECT_EQ(server.streamData.size(), 100000u);
  // The top two bits of 0x80 mark a four-byte varint, and the rest is 0x030d40, or 200000. The
  // limit is an absolute offset, not an addition, so the remaining 50000 bytes may go.
  server.rawFrames.push_back({0x11, 0x00, 0x80, 0x03, 0x0d, 0x40});  // MAX_STREAM_DATA stream 0: 200000
  pump(200);
  EXPECT_EQ(server.streamData.size(), 150000u);
}

TEST_F(QuicConnectionTest, BulkStreamTransferSurvivesLossUnderNewReno) {
  server.maxDatagramFrameSize = 0;
  server.echoStream = false;
  handshake();
  auto id = client->openStream();
  ASSERT_TRUE(id);
  std::vector<uint8_t> data(300000);
  // The pattern repeats only every 256 bytes, so most misplaced pieces would fail the comparison
  // below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(client->streamWrite(*id, data, true), data.size());
  // Set after the handshake, so that only the transfer suffers loss.
  dropEvery = 10;
  pump(3000);
  ASSERT_EQ(server.streamData.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(server.streamData.data())));
  EXPECT_TRUE(server.streamFin);
  auto st = client->stats();
  EXPECT_GT(st.packetsLost, 0u);
  EXPECT_LT(st.congestionWindow, 300000u);  // losses held the window back
  EXPECT_FALSE(client->isClosed());
}

TEST_F(QuicConnectionTest, StreamLimitOfThePeerIsRespected) {
  server.initialMaxStreamsBidi = 1;
  handshake();
  EXPECT_TRUE(client->openStream());
  EXPECT_FALSE(client->openStream());
  // MAX_STREAMS raises it.
  server.rawFrames.push_back({0x12, 0x02});
  // The frame carries the limit 2 as a total, not as two more. One stream is already open, so one
  // further stream is allowed.
  pump();
  EXPECT_TRUE(client->openStream());
}

TEST_F(QuicConnectionTest, CloseSendsApplicationCodeAndReason) {
  handshake();
  client->close(0, "session closed");
  // The connection counts as closed at once, yet the next flush must still carry the close frame
  // to the server.
  EXPECT_TRUE(client->isClosed());
  flushClient();
  EXPECT_TRUE(server.gotClose);
  EXPECT_TRUE(server.closeApp);
  EXPECT_EQ(server.closeCode, 0u);
  EXPECT_EQ(server.closeReason, "session closed");
  // After the close frame has gone there is nothing left to send and no timer to wait for.
  EXPECT_EQ(client->send(now, buf), 0u);
  EXPECT_FALSE(client->nextTimeout());
}

TEST_F(QuicConnectionTest, PeerCloseEndsTheConnectionWithItsReason) {
  handshake();
  // Type 0x1d is an application close, followed by code 0, a reason length of 3 and the text.
  std::vector<uint8_t> f = {0x1d, 0x00, 0x03, 'b', 'y', 'e'};
  server.rawFrames.push_back(f);
  flushServer();
  EXPECT_TRUE(client->isClosed());
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_NE(client->closeReason().find("bye"), std::string::npos);
}

TEST_F(QuicConnectionTest, UnknownFrameClosesWithFrameEncodingError) {
  handshake();
  server.rawFrames.push_back({0x40, 0x21});  // frame type 0x21 in a two-byte varint
  flushServer();
  EXPECT_TRUE(client->isClosed());
  flushClient();
  EXPECT_TRUE(server.gotClose);
  // An error found by the transport itself must use the transport form of the close frame, not the
  // application form.
  EXPECT_FALSE(server.closeApp);
  EXPECT_EQ(server.closeCode, 0x07u);
}

TEST_F(QuicConnectionTest, StatelessResetClosesTheConnection) {
  handshake();
  // A reset is recognised by a token that the client has from the server, hence the completed
  // handshake before it.
  auto reset = server.statelessReset();
  client->receive(reset, now);
  EXPECT_TRUE(client->isClosed());
  EXPECT_NE(client->closeReason().find("stateless reset"), std::string::npos);
}

TEST_F(QuicConnectionTest, GarbageShortPacketIsDroppedWithoutClosing) {
  handshake();
  std::vector<uint8_t> junk(60, 0x55);
  // High bit clear and the next bit set: the junk looks like a short-header packet, so its first
  // byte alone does not give it away.
  junk[0] = 0x41;
  client->receive(junk, now);
  EXPECT_FALSE(client->isClosed());
  // Truncated long header.
  std::vector<uint8_t> cut = {0xc0, 0, 0, 0, 1, 8};
  // The header announces an eight-byte connection ID and then ends, so a parser that trusted the
  // length would read past the buffer.
  client->receive(cut, now);
  EXPECT_FALSE(client->isClosed());
}

TEST_F(QuicConnectionTest, VersionNegotiationWithoutACommonVersionCloses) {
  flushClient();
  // Neither entry is version 1, the one the client speaks, so it has nothing to fall back to.
  client->receive(server.versionNegotiation({0xff00001d, 0x6b3343cf}), now);
  EXPECT_TRUE(client->isClosed());
  EXPECT_NE(client->closeReason().find("no common version"), std::string::npos) << client->closeReason();
}

TEST_F(QuicConnectionTest, VersionNegotiationListingOurVersionIsIgnored) {
  flushClient();
  // A server that knows version 1 has no reason to refuse it, so such a packet must not end the
  // attempt.
  client->receive(server.versionNegotiation({0x00000001}), now);
  EXPECT_FALSE(client->isClosed());
}

TEST_F(QuicConnectionTest, RetryIsFollowedWithTheTokenAndTheHandshakeCompletes) {
  flushClient();
  auto retry = server.retry({'t', 'o', 'k'});
  client->receive(retry, now);
  EXPECT_FALSE(client->isClosed());
  // The client has to start over with a new Initial that carries the token from the Retry.
  flushClient();
  EXPECT_EQ(std::string(server.lastToken.begin(), server.lastToken.end()), "tok");
  handshake();
}

TEST_F(QuicConnectionTest, LostInitialIsSentAgainOnTheProbeTimeout) {
  dropClientDatagrams = 1;
  flushClient();
  // Makes sure the first flight really was lost, so the later success must come from the resend.
  EXPECT_EQ(server.packetsReceived, 0u);
  auto t = client->nextTimeout();
  ASSERT_TRUE(t);
  EXPECT_GT(*t, now);
  now = *t;
  client->onTimeout(now);
  handshake();
}

TEST_F(QuicConnectionTest, LostStreamDataIsRetransmitted) {
  server.maxDatagramFrameSize = 0;
  handshake();
  auto id = client->openStream();
  ASSERT_TRUE(id);
  std::string msg(3000, 'y');
  // 3000 bytes take three packets at a packet size of 1280 and of 1500 alike, since headers use
  // part of each.
  client->streamWrite(*id, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, true);
  dropClientDatagrams = 1;  // the first of the three packets
  flushClient();
  // The server's ACKs go in before the timer is read, because they can change which deadline comes
  // next.
  for (int i = 0; i < 10 && server.streamData.size() < msg.size(); ++i) {
    flushServer();
    auto t = client->nextTimeout();
    ASSERT_TRUE(t);
    now = std::max(now, *t);
    client->onTimeout(now);
    flushClient();
  }
  // The server in this test takes data in order only, so it only has it all after the resend.
  EXPECT_EQ(server.streamData.size(), msg.size());
  EXPECT_GE(client->stats().packetsLost, 1u);
}

TEST_F(QuicConnectionTest, HandshakeTimesOutWhenTheServerIsSilent) {
  flushClient();
  for (int i = 0; i < 50 && !client->isClosed(); ++i) {
    auto t = client->nextTimeout();
    ASSERT_TRUE(t);
    now = *t;
    client->onTimeout(now);
    // Whatever the client sends is thrown away, probes included, so the server stays silent. The
    // loop only drains send() before the next timer.
    while (client->send(now, buf)) {
    }
  }
  EXPECT_TRUE(client->isClosed());
  EXPECT_NE(client->closeReason().find("handshake"), std::string::npos) << client->closeReason();
  EXPECT_LE(now, Time(std::chrono::seconds(100)) + std::chrono::milliseconds(3500));
}

TEST_F(QuicConnectionTest, IdleConnectionSendsKeepAlivePings) {
  handshake();
  unsigned before = server.packetsReceived;
  // The timer is driven by hand here, because pump() stops at deadlines more than a second away.
  auto t = client->nextTimeout();
  ASSERT_TRUE(t);
  EXPECT_LE(*t, now + std::chrono::seconds(15));
  now = *t;
  client->onTimeout(now);
  flushClient();
  EXPECT_GT(server.packetsReceived, before);
  EXPECT_FALSE(client->isClosed());
}

TEST_F(QuicConnectionTest, CongestionControllerSeesEveryAckOnce) {
  handshake();
  auto rec = std::make_unique<Recorder>();
  // The client owns the recorder from here on, so this pointer is good only until another
  // controller replaces it.
  Recorder* r = rec.get();
  client->setCongestionController(std::move(rec));
  EXPECT_EQ(r->rtt, &client->rttStats());
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> d(100, uint8_t(i));
    ASSERT_EQ(client->sendDatagram(d).status, DatagramStatus::Ok);
    flushClient();
    flushServer();  // one ACK frame per server packet
  }
  // Only a lower bound, as the client may send other packets too. The acked and event counts are
  // exact: one per round.
  EXPECT_GE(r->sent, 3);
  EXPECT_EQ(r->acked, 3);
  EXPECT_EQ(r->events, 3);
  // The clock stands still between sending and the ACK, so a round trip of zero is valid here and
  // must pass.
  EXPECT_GT(client->rttStats().MinRTT().count(), -1);
}

TEST_F(QuicConnectionTest, AcknowledgesEverySecondPacketAndNeverAnAckOnlyOne) {
  handshake();
  // Lets leftover ACKs and path MTU probes finish, so that the exact packet counts below belong to
  // this test alone.
  pump(100);
  // Server packets one at a time, each with one datagram: an ACK for every second one.
  int clientPackets = 0;
  for (int i = 0; i < 20; ++i) {
    server.dgOut.push_back({uint8_t(i)});
    client->receive(server.send(), now);
    clientPackets += flushClient();
  }
  EXPECT_EQ(clientPackets, 10);
  // The server's ACK of those ACKs asks for nothing.
  auto ack = server.send();
  ASSERT_FALSE(ack.empty());
  client->receive(ack, now);
  EXPECT_EQ(flushClient(), 0);
  // Long enough for a delayed ACK to fall due, which shows that none was scheduled for an ACK-only
  // packet.
  now += std::chrono::milliseconds(100);
  client->onTimeout(now);
  EXPECT_EQ(flushClient(), 0);

  // An ACK that is due rides on outgoing data, and none follows on its own.
  server.dgOut.push_back({42});
  client->receive(server.send(), now);
  ASSERT_EQ(client->sendDatagram(std::vector<uint8_t>(30, 1)).status, DatagramStatus::Ok);
  // A single server packet is below the every-second threshold, so its ACK was still waiting and
  // shares this packet with the datagram.
  EXPECT_EQ(flushClient(), 1);
  client->receive(server.send(), now);  // the server's ACK of it: no probe timeout either
  now += std::chrono::milliseconds(30);  // past max_ack_delay
  client->onTimeout(now);
  EXPECT_EQ(flushClient(), 0);
  EXPECT_FALSE(client->isClosed()) << client->closeReason();
}

TEST_F(QuicConnectionTest, HeldBackDataDoesNotTurnThePeersAcksIntoAckOnlyPackets) {
  handshake();
  pump(100);
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  client->setCongestionController(std::move(rec));
  // The handshake and the pump may have sent ACK-only packets already, so only the difference
  // counts.
  const uint64_t ackOnlyBefore = client->stats().ackOnlySent;
  for (int i = 0; i < 5; ++i) {
    r->hold = false;
    ASSERT_EQ(client->sendDatagram(std::vector<uint8_t>(500, uint8_t(i))).status, DatagramStatus::Ok);
    // From the second round on, the datagram held back in the round before leaves together with
    // the new one: 2 x 500 bytes fit in one packet, so the count stays 1.
    EXPECT_EQ(flushClient(), 1);
    // The controller holds the next datagram while the server's ACK arrives.
    r->hold = true;
    ASSERT_EQ(client->sendDatagram(std::vector<uint8_t>(500, uint8_t(i))).status, DatagramStatus::Ok);
    EXPECT_EQ(flushServer(), 1);
    EXPECT_EQ(flushClient(), 0) << "round " << i;
  }
  r->hold = false;
  EXPECT_EQ(flushClient(), 1);
  EXPECT_EQ(client->stats().ackOnlySent, ackOnlyBefore);
  // Two datagrams in each of five rounds; the last one left only with the final flush.
  EXPECT_EQ(server.datagrams.size(), 10u);
}

// A path that carries UDP payloads up to capacity: where the search ends.
struct PathCase {
  size_t capacity;
  // Inclusive bounds for the client's packet size once the search has ended.
  size_t lowest, highest;
};
class QuicPathMTUTest : public QuicConnectionTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(QuicPathMTUTest, SearchRaisesThePacketSizeWithoutCongestionSignals) {
  const PathCase& c = GetParam();
  // Set before the first datagram leaves, so handshake packets and probes meet the same limit.
  pathCapacity = c.capacity;
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  client->setCongestionController(std::move(rec));
  handshake();
  pump(400);
  EXPECT_GE(client->packetSize(), c.lowest);
  EXPECT_LE(client->packetSize(), c.highest);
  // Probes are neither sent to nor lost for the controller; it hears of every raise.
  EXPECT_EQ(r->lost, 0);
  // The recorder has seen only ordinary packets of up to 1280 bytes. Larger ones were probes,
  // which are kept from the controller so that losing them does not look like congestion.
  EXPECT_LE(r->largestSent, 1280u);
  // If the search never got above 1280, no raise was announced and the recorder still holds its
  // initial 0.
  EXPECT_EQ(r->maxDatagramSize, client->packetSize() > 1280 ? client->packetSize() : 0u);
  auto st = client->stats();
  EXPECT_GT(st.mtuProbesSent, 0u);
  EXPECT_EQ(st.packetsLost, 0u);
  // The largest datagram now fits one packet and crosses the path.
  std::vector<uint8_t> d(client->maxDatagramPayload(), 7);
  ASSERT_EQ(client->sendDatagram(d).status, DatagramStatus::Ok);
  pump();
  ASSERT_EQ(server.datagrams.size(), 1u);
  EXPECT_EQ(server.datagrams[0].size(), d.size());
  EXPECT_FALSE(client->isClosed()) << client->closeReason();
}

// The search may stop up to one granularity step short of the capacity, so the second case accepts
// a range. In the third, staying at 1280 is also a valid result.
INSTANTIATE_TEST_SUITE_P(Paths, QuicPathMTUTest,
                         ::testing::Values(PathCase{1500, 1500, 1500},  // the whole local limit
                                           PathCase{1400, 1400 - PathMTU::kGranularity + 1, 1400},
                                           PathCase{1290, 1280, 1290}));  // little above the initial size

TEST_F(QuicConnectionTest, BlackHoledFullSizePacketsFallBackAndTheSearchFindsTheNewPath) {
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  client->setCongestionController(std::move(rec));
  handshake();
  pump(100);
  // The fallback needs a raised size to fall from, so the search must have ended at the local
  // limit first.
  ASSERT_EQ(client->packetSize(), 1500u);
  pathCapacity = 1300;  // the route changed
  // At 1390 bytes a datagram fits a 1500-byte packet but not the new 1300-byte path; 50 bytes pass
  // either way.
  std::vector<uint8_t> big(1390, 1), small(50, 2);
  for (int i = 0; i < 40 && client->packetSize() > 1300; ++i) {
    if (client->sendDatagram(big).status == DatagramStatus::Ok) flushClient();
    // Small packets keep arriving and being acknowledged, which lets the client see that only the
    // full-size ones are missing. Once the size has dropped, the big datagram is refused and only
    // small ones go out.
    ASSERT_EQ(client->sendDatagram(small).status, DatagramStatus::Ok);
    flushClient();
    flushServer();
  }
  pump(400);
  EXPECT_LE(client->packetSize(), 1300u);
  // The accepted range is above 1300 less one granularity step and up to 1300, so staying at a
  // lower fallback size would fail.
  EXPECT_GT(client->packetSize(), 1300u - PathMTU::kGranularity);
  EXPECT_EQ(client->sendDatagram(big).status, DatagramStatus::TooLarge);
  // The controller's datagram size never shrank; a new one hears the current size.
  EXPECT_EQ(r->maxDatagramSize, 1500u);
  auto fresh = std::make_unique<Recorder>();
  Recorder* f = fresh.get();
  client->setCongestionController(std::move(fresh));
  EXPECT_EQ(f->maxDatagramSize, client->packetSize());
  EXPECT_FALSE(client->isClosed()) << client->closeReason();
}

TEST_F(QuicConnectionTest, QueuedDatagramThatNoLongerFitsIsDroppedNotStuck) {
  handshake();
  pump(100);
  ASSERT_EQ(client->packetSize(), 1500u);
  std::vector<uint8_t> big(1390, 1), small(50, 2);
  ASSERT_EQ(client->sendDatagram(big).status, DatagramStatus::Ok);
  // Neither datagram is flushed, so both still wait in the queue, the big one in front, when the
  // packet size shrinks.
  ASSERT_EQ(client->sendDatagram(small).status, DatagramStatus::Ok);
  client->onPacketTooBig(1300, now);  // the kernel refused a packet: its route carries less
  EXPECT_EQ(client->packetSize(), 1300u);
  pump();
  // The big datagram passed the size check when it was queued but can no longer be sent whole. It
  // is discarded and counted, and the small one behind it still gets through.
  ASSERT_EQ(server.datagrams.size(), 1u);
  EXPECT_EQ(server.datagrams[0], small);
  EXPECT_EQ(client->stats().datagramsDropped, 1u);
}

}  // namespace
}  // namespace q7::quic

/*
 * Exercises the TCP data path of a session against a real loopback server: which lane an upload
 * takes, how reads from several lanes are merged, how a broken or closed lane ends reading, and
 * how Open reaches TCP. LaneServer plays the node's end with raw length-prefixed frames, and
 * LanesFixture joins it to a Session whose key and session id match the sealing helpers. The lanes
 * must be accepted in the order they were dialled, because the tests address a lane by its index
 * in peer. Tests where the client waits for a pong answer it from a second thread.
 */
#include "protocol/tcp_lanes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/bytes.h"
#include "protocol/session.h"
#include "protocol/session_log.h"
#include "session_test_peer.h"
#include "base/crypto.h"

namespace q7 {
namespace {

using testing::Bytes;

// An IPv4 packet with the given protocol and ports (addresses fixed unless given).
Bytes ipv4(uint8_t proto, uint16_t sport, uint16_t dport, uint8_t lastDst = 9, size_t len = 40) {
  // len must be at least 20, since the addresses at 12 to 19 are written unconditionally. The
  // ports are stored only from 24 bytes up, right behind the 20-byte header that 0x45 announces.
  Bytes p(len, 0);
  p[0] = 0x45;
  p[9] = proto;
  p[12] = 10, p[13] = 8, p[14] = 0, p[15] = 2;
  p[16] = 93, p[17] = 184, p[18] = 216, p[19] = lastDst;
  if (len >= 24) {
    storeBE16(p.data() + 20, sport);
    storeBE16(p.data() + 22, dport);
  }
  return p;
}

Bytes single(const Bytes& pkt) {
  Bytes f{frameIPv4};
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

Bytes batch(const std::vector<Bytes>& pkts) {
  // The count goes into a single byte here, so pass at most 255 packets. Each packet follows its
  // two-byte big-endian length: one 40-byte packet gives type, 0, 1, 0, 40 and then the 40 bytes.
  Bytes f{frameIPv4Batch, 0, uint8_t(pkts.size())};
  for (const auto& p : pkts) {
    f.push_back(uint8_t(p.size() >> 8));
    f.push_back(uint8_t(p.size()));
    f.insert(f.end(), p.begin(), p.end());
  }
  return f;
}

TEST(TCPLanesTest, LaneChoice) {
  const Bytes tcpA = ipv4(6, 40000, 443);
  // Expected lanes are computed with uploadFlowHash itself, so the table checks which bytes are
  // fed to the hash and when lane 0 is forced, not particular hash values.
  const size_t laneA = uploadFlowHash(tcpA) % 3;
  Bytes tcpA2 = tcpA;
  tcpA2[30] = 0x99;  // other payload, same flow
  // A UDP flow on another lane than the TCP one, so that the batch case
  // shows the batch is not hashed by a later item.
  uint16_t sport = 5353;
  while (uploadFlowHash(ipv4(17, sport, 53, 7)) % 3 == laneA) ++sport;
  const Bytes udp = ipv4(17, sport, 53, 7);
  const size_t laneUdp = uploadFlowHash(udp) % 3;
  const Bytes icmp = ipv4(1, 0, 0, 9);
  // Byte 24 lies in the ICMP header, where TCP and UDP would be past their ports. The case expects
  // the lane of the unmodified packet, so ICMP bytes must stay out of the hash.
  Bytes icmpOtherId = icmp;
  icmpOtherId[24] = 0x77;
  Bytes v6 = tcpA;
  v6[0] = 0x65;

  struct Case {
    const char* what;
    Bytes plain;
    size_t lanes, want;
  };
  // Anything that cannot be parsed as an IPv4 upload falls back to lane 0, including a batch whose
  // first length claims 40 bytes when only one follows. Zero lanes must also give 0 rather than
  // divide by zero.
  const Case cases[] = {
      {"same TCP flow", single(tcpA), 3, laneA},
      {"same TCP flow, other bytes", single(tcpA2), 3, laneA},
      {"ICMP: addresses only", single(icmpOtherId), 3, uploadFlowHash(icmp) % 3},
      {"batch follows its first packet", batch({udp, tcpA, icmp}), 3, laneUdp},
      {"19-byte body", single(Bytes(tcpA.begin(), tcpA.begin() + 19)), 3, 0},
      {"IP version 6", single(v6), 3, 0},
      {"empty single", Bytes{frameIPv4}, 3, 0},
      {"ping", Bytes{framePing, 'p', 'i', 'n', 'g'}, 3, 0},
      {"warm-up", Bytes{framePing, 'w'}, 3, 0},
      {"batch shorter than 5", Bytes{frameIPv4Batch, 0, 1, 0}, 3, 0},
      {"batch first length 0", Bytes{frameIPv4Batch, 0, 1, 0, 0}, 3, 0},
      {"batch first item cut short", Bytes{frameIPv4Batch, 0, 1, 0, 40, 0x45}, 3, 0},
      {"one lane", single(udp), 1, 0},
      {"no lanes", single(udp), 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(laneIndexForUploadPlain(c.plain, c.lanes), c.want) << c.what;
}

// Accepts TCP lanes on a loopback port and talks raw stream framing on them.
class LaneServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. A fixed port is
  // used when TCP must share its number with a UDP socket.
  explicit LaneServer(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      // The destructor does not run for an object whose constructor throws, so the descriptor has
      // to be closed before this. AutoFallbackReachesTCP catches the exception and tries another
      // port.
      throw std::runtime_error("listen");
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LaneServer() {
    // The server owns every accepted descriptor; the copies handed to tests, such as
    // LanesFixture::peer, must not be closed by them.
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // The server side of the next lane, in dialling order.
  int accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    conns_.push_back(c);
    return c;
  }
  static void writeFrame(int c, const Bytes& sealed) {
    // The prefix counts only the sealed bytes, not itself: 30 sealed bytes are sent as 00 00 00 1e
    // followed by the data, 34 bytes in one write.
    Bytes out(4 + sealed.size());
    storeBE32(out.data(), uint32_t(sealed.size()));
    std::copy(sealed.begin(), sealed.end(), out.begin() + 4);
    ASSERT_EQ(::write(c, out.data(), out.size()), ssize_t(out.size()));
  }
  // Blocks until a whole frame is in. An end of stream or a read error, in the prefix or the body,
  // gives an empty result.
  static Bytes readFrame(int c) {
    uint8_t pre[4];
    if (!readFull(c, pre, 4)) return {};
    Bytes b(loadBE32(pre));
    if (!readFull(c, b.data(), b.size())) return {};
    return b;
  }

 private:
  static bool readFull(int c, uint8_t* p, size_t n) {
    while (n > 0) {
      // A stream read may return fewer bytes than asked for, so the loop goes on from where the
      // last one stopped.
      ssize_t k = ::read(c, p, n);
      if (k <= 0) return false;
      p += k, n -= size_t(k);
    }
    return true;
  }
  int fd_ = -1, port_ = 0;
  std::vector<int> conns_;
};

// A session over n loopback lanes, with the server ends at hand.
struct LanesFixture {
  // Declared first and so destroyed last: the session goes away before the server closes its ends.
  // The lanes pointer below is borrowed from session.transport and is valid only as long as that
  // is.
  LaneServer server;
  Session session;
  TCPLanesTransport* lanes = nullptr;
  std::vector<int> peer;
  std::unique_ptr<Aead> aead = testing::chacha();

  explicit LanesFixture(int n) {
    session.SessionID = 0x2A;
    session.Transport = "tcp";
    session.aead = testing::chacha();
    // All n connections are made before the first accept. That works on one thread because the
    // kernel completes them from the listen backlog.
    EXPECT_TRUE(session.openTCPData("127.0.0.1", server.port(), n));
    lanes = static_cast<TCPLanesTransport*>(session.transport.get());
    for (int i = 0; i < n; ++i) peer.push_back(server.accept());
  }
  Bytes s2c(uint32_t seq, const Bytes& plain) { return testing::sealS2C(*aead, 0x2A, seq, plain); }
  // Reads and opens the next client frame on this lane, waiting for it if necessary. A frame that
  // does not open comes back as empty Bytes, which then fails the caller's comparison.
  Bytes plainFrom(int lane) {
    auto p = testing::openC2S(*aead, LaneServer::readFrame(peer[size_t(lane)]));
    return p ? *p : Bytes{};
  }
};

TEST(TCPLanesTest, FanInWarmsExtraLanesAndKeepsEachLanesOrder) {
  LanesFixture f(4);
  ASSERT_EQ(f.lanes->laneCount(), 4u);
  // Lane 2 has two frames waiting before the first read; lane 0 one.
  LaneServer::writeFrame(f.peer[2], f.s2c(1, {frameIPv4Reply, 'a'}));
  LaneServer::writeFrame(f.peer[2], f.s2c(2, {frameIPv4Reply, 'b'}));
  LaneServer::writeFrame(f.peer[0], f.s2c(3, {framePong}));

  std::vector<Bytes> got;
  for (int i = 0; i < 3; ++i) {
    auto fr = f.session.ReadFrame();
    ASSERT_TRUE(fr) << fr.error().message();
    Bytes b{fr->type};
    b.insert(b.end(), fr->payload.begin(), fr->payload.end());
    got.push_back(b);
  }
  // A frame that never arrived gets position 3, the size of got, so the check below for a position
  // under 3 proves the pong came. Order is asserted only within lane 2, as nothing fixes the order
  // between lanes.
  auto pos = [&](const Bytes& want) { return std::find(got.begin(), got.end(), want) - got.begin(); };
  EXPECT_LT(pos({frameIPv4Reply, 'a'}), pos({frameIPv4Reply, 'b'}));
  EXPECT_LT(pos({framePong}), 3);

  // The first read sent exactly one "w" ping on each extra lane, nothing on lane 0.
  for (int lane = 1; lane < 4; ++lane) EXPECT_EQ(f.plainFrom(lane), (Bytes{framePing, 'w'})) << lane;
  pollfd p{f.peer[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  EXPECT_EQ(f.session.DataActivity().lastTx, WallTime{});  // warm-up is not traffic
}

TEST(TCPLanesTest, UploadsFollowTheFlowAndPingsTakeLaneZero) {
  LanesFixture f(3);
  const Bytes pkt = ipv4(6, 40000, 443);
  // A batch of one packet is expected on the wire as a plain single frame, without the batch
  // header.
  ASSERT_TRUE(f.session.SendIPv4Batch(std::vector<std::span<const uint8_t>>{pkt}));
  size_t lane = uploadFlowHash(pkt) % 3;
  EXPECT_EQ(f.plainFrom(int(lane)), single(pkt));
  // The upload has already been read off its lane by now. If the flow hashed to lane 0, that frame
  // would otherwise be ahead of the ping.
  ASSERT_TRUE(f.session.sendPlainFrame(Bytes{framePing, 'l', 'i', 'v', 'e'}));
  EXPECT_EQ(f.plainFrom(0), (Bytes{framePing, 'l', 'i', 'v', 'e'}));
}

TEST(TCPLanesTest, PingIsAnsweredOnLaneZeroBeforeTheFanIn) {
  LanesFixture f(2);
  // PingWait blocks the test thread, so the pong has to come from another one. It is sent only
  // after the ping has been read.
  std::thread answer([&] {
    f.plainFrom(0);
    LaneServer::writeFrame(f.peer[0], f.s2c(1, {framePong}));
  });
  EXPECT_TRUE(f.session.PingWait(std::chrono::seconds(5)));
  answer.join();
  // No warm-up yet: the fan-in has not started.
  pollfd p{f.peer[1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
}

TEST(TCPLanesTest, LaneFailuresEndReadFrame) {
  struct Case {
    const char* what;
    std::function<void(LanesFixture&)> breakLane;
    std::string error;
  };
  // The explicit length of 4 is needed because the prefixes contain zero bytes. 00 20 00 01 is
  // 2097153, one more than 2 MiB.
  const Case cases[] = {
      {"zero length", [](LanesFixture& f) { ASSERT_EQ(::write(f.peer[1], "\0\0\0\0", 4), 4); }, "invalid data frame size 0"},
      {"length past the limit",
       [](LanesFixture& f) { ASSERT_EQ(::write(f.peer[2], "\x00\x20\x00\x01", 4), 4); }, "invalid data frame size 2097153"},
      {"lane closed", [](LanesFixture& f) { ::shutdown(f.peer[1], SHUT_WR); }, "EOF"},
      {"bad tag",
       [](LanesFixture& f) {
         // One flipped bit in the last byte makes authentication fail. The expected error is left
         // empty, so only the failure is checked and not its wording.
         Bytes bad = f.s2c(1, {frameIPv4Reply, 1});
         bad.back() ^= 1;
         LaneServer::writeFrame(f.peer[2], bad);
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps a lane broken by one from affecting the next.
    LanesFixture f(3);
    c.breakLane(f);
    auto fr = f.session.ReadFrame();
    ASSERT_FALSE(fr) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(fr.error().message(), c.error) << c.what;
    }
  }
  // With one lane it is the same plain stream.
  LanesFixture one(1);
  ASSERT_EQ(::write(one.peer[0], "\0\0\0\0", 4), 4);
  auto fr = one.session.ReadFrame();
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error().message(), "invalid data frame size 0");
}

TEST(TCPLanesTest, CloseReleasesABlockedRead) {
  // One lane is read as a plain stream and three go through the fan-in, so both ways of waiting
  // are covered. If Close did not wake the reader, the join would hang.
  for (int n : {1, 3}) {
    LanesFixture f(n);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      auto fr = f.session.ReadFrame();
      EXPECT_FALSE(fr);
      returned = true;
    });
    // Whether the reader is already waiting or not, it must come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.session.Close());
    reader.join();
    EXPECT_TRUE(returned) << n;
    EXPECT_TRUE(f.session.Close());  // idempotent
  }
}

TEST(TCPLanesTest, ExtraLanesThatFailAreMissing) {
  LaneServer server;
  auto t = openTCPData("127.0.0.1", server.port());
  ASSERT_TRUE(t);
  // Nothing listens on port 1 of loopback: the first extra dial fails and
  // stops the dialling.
  (*t)->dialExtraLanes("127.0.0.1", 1, 3);
  EXPECT_EQ((*t)->laneCount(), 1u);
  EXPECT_FALSE((*t)->wantsFlow());
  (*t)->dialExtraLanes("127.0.0.1", server.port(), 20);
  // The request for 20 is cut to the maximum, which includes the first lane. Nobody calls accept
  // here: the connections complete in the listen backlog.
  EXPECT_EQ((*t)->laneCount(), size_t(kMaxTCPLanes));
  EXPECT_EQ((*t)->remoteIP()->str(), "127.0.0.1");
}

TEST(TCPLanesTest, OpenOverThreeLanes) {
  LaneServer server;
  auto aead = testing::chacha();
  std::thread node([&] {
    std::vector<int> c;
    // Takes all three lanes before answering, so that c[0] is the first one dialled, where the
    // ping is expected.
    for (int i = 0; i < 3; ++i) c.push_back(server.accept());
    auto ping = testing::openC2S(*aead, LaneServer::readFrame(c[0]));
    if (ping && (*ping)[0] == framePing) LaneServer::writeFrame(c[0], testing::sealS2C(*aead, 0x2A, 1, {framePong}));
  });
  OpenDeps deps;
  deps.control = [&](const Config&, const ControlRequest&) -> Result<ControlResponse> {
    ControlResponse r;
    r.Status = "ok";
    // The id is hexadecimal text: "2a" is the 0x2A that the node thread seals its pong with. The
    // two must agree, as must the key.
    r.SessionID = "2a";
    r.SessionKey = base64Encode(testing::kKey);
    r.TunnelIP = "10.8.0.2";
    r.DataPort = server.port();
    r.Transport = "tcp";
    r.DataConnCount = 3;
    r.DataFeatures = {"multi_conn_v1"};
    return r;
  };
  deps.explainNodeAddress = [](const std::string&, const Error& e) { return e; };
  Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.TransportPreference = "tcp";
  auto s = Open(cfg, deps);
  // Joined before the assertion, because an ASSERT that returned while the thread was still
  // joinable would terminate the process.
  node.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Transport, "tcp");
  EXPECT_EQ(static_cast<TCPLanesTransport*>((*s)->transport.get())->laneCount(), 3u);
  EXPECT_EQ((*s)->ServerIPv4(), (IPv4{127, 0, 0, 1}));
}

// "auto": the server picks udp, which is silent; quic is not in this build;
// the third attempt opens over tcp.
TEST(TCPLanesTest, AutoFallbackReachesTCP) {
  std::vector<std::string> lines;
  setSessionLog([&](const std::string& l) { lines.push_back(l); });
  // A silent UDP port whose number is free over TCP as well.
  std::unique_ptr<testing::UdpPeer> silentPeer;
  std::unique_ptr<LaneServer> lanes;
  // The UDP peer picks a port and LaneServer tries the same number over TCP. If that is taken, the
  // constructor throws, lanes stays null and the next round starts with a new UDP port.
  for (int i = 0; i < 50 && !lanes; ++i) {
    silentPeer = std::make_unique<testing::UdpPeer>();
    try {
      lanes = std::make_unique<LaneServer>(silentPeer->port());
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(lanes);
  testing::UdpPeer& silent = *silentPeer;
  LaneServer& server = *lanes;
  auto aead = testing::chacha();
  std::thread node([&] {
    int c = server.accept();
    auto ping = testing::openC2S(*aead, LaneServer::readFrame(c));
    if (ping && (*ping)[0] == framePing) LaneServer::writeFrame(c, testing::sealS2C(*aead, 0x2A, 1, {framePong}));
  });
  OpenDeps deps;
  deps.control = [&](const Config&, const ControlRequest& req) -> Result<ControlResponse> {
    ControlResponse r;
    r.Status = "ok";
    r.SessionID = "2a";
    r.SessionKey = base64Encode(testing::kKey);
    r.TunnelIP = "10.8.0.2";
    r.DataPort = silent.port();
    // The first request, "auto", is answered with udp; later ones name a transport and get it
    // back. Every answer carries the same port, which is why UDP and TCP had to share a number.
    r.Transport = req.TransportPreference == "auto" ? "udp" : req.TransportPreference;
    return r;
  };
  deps.explainNodeAddress = [](const std::string&, const Error& e) { return e; };
  // The UDP peer never answers, so this short timeout is what ends the first attempt.
  deps.pingTimeout = std::chrono::milliseconds(30);
  Config cfg;
  cfg.Host = "127.0.0.1";
  auto s = Open(cfg, deps);
  node.join();
  // The callback refers to the local vector, so it is removed before the test goes on to its
  // checks and returns.
  setSessionLog(nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Transport, "tcp");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "q7: авто: транспорт udp не прошёл пробу данных (udp data path did not answer ping: i/o "
                       "timeout) — перебираю остальные",
                       fmt::format("q7: авто: quic тоже не прошёл (dial quic 127.0.0.1:{}: quic: handshake did "
                                   "not complete in time)",
                                   silent.port()),
                       "q7: авто: перешёл на tcp после отказа udp",
                   }));
}

}  // namespace
}  // namespace q7

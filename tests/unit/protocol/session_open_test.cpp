#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/gotext.h"
#include "protocol/session.h"
#include "protocol/session_log.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;
using testing::UdpPeer;

const std::string kKey = [] {
  std::string k(32, 0);
  for (int i = 0; i < 32; ++i) k[i] = char(i + 1);
  return k;
}();

ControlResponse okResponse(int port) {
  ControlResponse r;
  r.Status = "ok";
  r.SessionID = "0000002a";
  r.SessionKey = base64Encode(kKey);
  r.TunnelIP = "10.8.0.2";
  r.DataPort = port;
  r.Transport = "udp";
  r.Cipher = "chacha20-poly1305";
  return r;
}

// A control exchange that answers from a template and records the requests.
struct FakeControl {
  ControlResponse response;
  // The transport the server picks for a preference ("" = the template's).
  std::function<std::string(const std::string& pref)> choose;
  std::vector<ControlRequest> requests;
  std::optional<Error> failWith;

  OpenDeps deps(std::chrono::milliseconds ping = std::chrono::milliseconds(30)) {
    OpenDeps d;
    d.control = [this](const Config&, const ControlRequest& req) -> Result<ControlResponse> {
      requests.push_back(req);
      if (failWith) return fail(*failWith);
      ControlResponse r = response;
      if (choose) r.Transport = choose(req.TransportPreference);
      return r;
    };
    d.explainNodeAddress = [](const std::string&, const Error& e) { return e; };
    d.pingTimeout = ping;
    return d;
  }
};

Config testConfig(const std::string& pref = "udp") {
  Config c;
  c.Host = "127.0.0.1";
  c.ControlPort = 8603;
  c.Secret = "access-key";
  c.NodeID = "de-1";
  c.DeviceID = "q7d-0123456789abcdef";
  c.ClientVersion = "q7d/0.5.63";
  c.TransportPreference = pref;
  return c;
}

// Answers pings on a UDP peer with the session key of okResponse.
void answerPings(UdpPeer& peer, Aead::Algo algo, uint8_t replyType = framePong) {
  std::shared_ptr<Aead> aead = *Aead::create(algo, algo == Aead::Algo::Aes128Gcm ? kKey.substr(0, 16) : kKey);
  peer.serve([aead, replyType](const Bytes& dg) -> std::vector<Bytes> {
    auto plain = testing::openC2S(*aead, dg);
    if (!plain || plain->empty() || (*plain)[0] != framePing) return {};
    return {testing::sealS2C(*aead, 0x2A, 1, Bytes{replyType})};
  });
}

// Collects the session layer's log lines for the life of the object.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    setSessionLog([this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    });
  }
  ~LogCapture() { setSessionLog(nullptr); }
};

TEST(SessionOpenTest, OpenRequestFields) {
  FakeControl fc;
  fc.response = okResponse(0);
  fc.response.Status = "error";
  (void)openWithPreference("quic", testConfig(" WS "), fc.deps());
  ASSERT_EQ(fc.requests.size(), 1u);
  const auto& r = fc.requests[0];
  EXPECT_EQ(r.ProtocolVersion, 2);
  EXPECT_EQ(r.Action, "open");
  EXPECT_EQ(r.Username, "");
  EXPECT_EQ(r.SecretKey, "access-key");
  EXPECT_EQ(r.Secret, "");
  EXPECT_EQ(r.NodeID, "de-1");
  EXPECT_EQ(r.DeviceID, "q7d-0123456789abcdef");
  EXPECT_EQ(r.ClientVersion, "q7d/0.5.63");
  EXPECT_EQ(r.TransportPreference, "quic");
  EXPECT_EQ(r.DataFeatures, (std::vector<std::string>{"ipv4_reply_batch_v1", "udp_superframe_v1", "multi_conn_v1"}));
}

TEST(SessionOpenTest, ResponseChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(ControlResponse&)> edit;
    const char* error;
    const char* transport;
    bool dataOpen;
  };
  const Case cases[] = {
      {"refused without message", [](auto& r) { r.Status = "error"; }, "control session rejected", "udp", false},
      {"status in capitals", [](auto& r) { r.Status = "OK"; r.Message = "тариф истёк"; }, "тариф истёк", "udp", false},
      {"empty id", [](auto& r) { r.SessionID = ""; },
       "invalid session id: strconv.ParseUint: parsing \"\": invalid syntax", "udp", false},
      {"id above 32 bits", [](auto& r) { r.SessionID = "fffffffff"; },
       "invalid session id: strconv.ParseUint: parsing \"fffffffff\": value out of range", "udp", false},
      {"id with prefix", [](auto& r) { r.SessionID = "0x2a"; },
       "invalid session id: strconv.ParseUint: parsing \"0x2a\": invalid syntax", "udp", false},
      // The parser stops at the first digit that overflows, as Go's does.
      {"id overflowing before a bad digit", [](auto& r) { r.SessionID = "123456789z"; },
       "invalid session id: strconv.ParseUint: parsing \"123456789z\": value out of range", "udp", false},
      {"id of ten digits", [](auto& r) { r.SessionID = "123456789a"; },
       "invalid session id: strconv.ParseUint: parsing \"123456789a\": value out of range", "udp", false},
      {"bad digit before the overflow", [](auto& r) { r.SessionID = "12345678z9"; },
       "invalid session id: strconv.ParseUint: parsing \"12345678z9\": invalid syntax", "udp", false},
      {"id with sign", [](auto& r) { r.SessionID = "+2a"; },
       "invalid session id: strconv.ParseUint: parsing \"+2a\": invalid syntax", "udp", false},
      {"31-byte key", [](auto& r) { r.SessionKey = base64Encode(kKey.substr(1)); }, "invalid session key", "udp", false},
      {"33-byte key", [](auto& r) { r.SessionKey = base64Encode(kKey + "x"); }, "invalid session key", "udp", false},
      {"key not base64", [](auto& r) { r.SessionKey = "not base64!"; }, "invalid session key", "udp", false},
      {"bad key before missing port", [](auto& r) { r.SessionKey = ""; r.DataPort = 0; r.UDPPort = 0; },
       "invalid session key", "udp", false},
      {"IPv6 tunnel address", [](auto& r) { r.TunnelIP = "fd00::2"; }, "server did not return tunnel_ip", "udp", false},
      {"no tunnel address", [](auto& r) { r.TunnelIP = ""; }, "server did not return tunnel_ip", "udp", false},
      {"negative tunnel_mtu", [](auto& r) { r.TunnelMTU = -1; }, "invalid tunnel_mtu -1", "udp", false},
      {"tunnel_mtu past 16 bits", [](auto& r) { r.TunnelMTU = 65536; }, "invalid tunnel_mtu 65536", "udp", false},
      {"tunnel_mtu past 32 bits", [](auto& r) { r.TunnelMTU = 4294968796; }, "invalid tunnel_mtu 4294968796", "udp",
       false},
      {"tunnel_mtu below IPv4's minimum", [](auto& r) { r.TunnelMTU = 67; }, "invalid tunnel_mtu 67", "udp", false},
      {"bad tunnel_mtu before missing port", [](auto& r) { r.TunnelMTU = -5; r.DataPort = 0; r.UDPPort = 0; },
       "invalid tunnel_mtu -5", "udp", false},
      {"ws without ports", [](auto& r) { r.Transport = " WS "; r.DataPort = 0; r.UDPPort = 0; },
       "server did not return data port", "ws", false},
      // Nothing listens on the port: the refusal ends the QUIC dial at once.
      {"quic opener", [](auto& r) { r.Transport = "quic"; }, "dial quic 127.0.0.1:9: read udp: connection refused",
       "quic", true},
      {"tcp opener", [](auto& r) { r.Transport = "TCP"; }, "dial tcp 127.0.0.1:9: connect: connection refused", "tcp",
       true},
  };
  for (const auto& c : cases) {
    FakeControl fc;
    fc.response = okResponse(9);
    c.edit(fc.response);
    OpenAttempt a = openWithPreference("auto", testConfig(), fc.deps());
    ASSERT_FALSE(a.session) << c.what;
    EXPECT_EQ(a.session.error().message(), c.error) << c.what;
    EXPECT_EQ(a.transport, c.transport) << c.what;
    EXPECT_EQ(isDataOpenError(a.session.error()), c.dataOpen) << c.what;
  }

  // An exchange failure comes back unchanged, before any transport is known.
  FakeControl down;
  down.failWith = Error("dial tcp 127.0.0.1:8603: connect: connection refused");
  OpenAttempt a = openWithPreference("udp", testConfig(), down.deps());
  EXPECT_EQ(a.session.error().message(), "dial tcp 127.0.0.1:8603: connect: connection refused");
  EXPECT_EQ(a.transport, "");
  EXPECT_FALSE(isDataOpenError(a.session.error()));
}

TEST(SessionOpenTest, SessionRecordFromResponse) {
  UdpPeer peer;
  struct Case {
    std::function<void(ControlResponse&)> edit;
    std::function<void(const Session&)> check;
  };
  const Case cases[] = {
      {[](auto& r) { r.SessionID = "FFFFFFFF"; }, [](const Session& s) { EXPECT_EQ(s.SessionID, 0xFFFFFFFFu); }},
      {[](auto& r) { r.TunnelIP = "::ffff:10.8.0.2"; },
       [](const Session& s) { EXPECT_EQ(s.TunnelIP, (IPv4{10, 8, 0, 2})); }},
      {[](auto& r) { r.Cipher = "AES-128-GCM"; },
       [](const Session& s) {
         EXPECT_EQ(s.CipherName, "aes-128-gcm");
         EXPECT_EQ(s.aead->algo(), Aead::Algo::Aes128Gcm);
       }},
      {[](auto& r) { r.Cipher = ""; },
       [](const Session& s) {
         EXPECT_EQ(s.CipherName, "chacha20-poly1305");
         EXPECT_EQ(s.aead->algo(), Aead::Algo::ChaCha20Poly1305);
       }},
      {[](auto& r) { r.Cipher = "twofish"; }, [](const Session& s) { EXPECT_EQ(s.CipherName, "chacha20-poly1305"); }},
      {[](auto& r) { r.Username = ""; r.PromoCode = "PROMO7"; },
       [](const Session& s) {
         EXPECT_EQ(s.Username, "PROMO7");
         EXPECT_EQ(s.Profile.Username, "PROMO7");
       }},
      {[](auto& r) { r.Username = ""; r.PromoCode = ""; }, [](const Session& s) { EXPECT_EQ(s.Username, "q7"); }},
      {[](auto& r) { r.Username = "ivan"; r.PromoCode = "PROMO7"; },
       [](const Session& s) { EXPECT_EQ(s.Profile.Username, "ivan"); }},
      {[peer = peer.port()](auto& r) { r.DataPort = 0; r.UDPPort = peer; r.Transport = "WebSocket"; },
       [&peer](const Session& s) {
         EXPECT_EQ(s.DataPort, peer.port());
         EXPECT_EQ(s.Transport, "udp");
       }},
  };
  for (const auto& c : cases) {
    FakeControl fc;
    fc.response = okResponse(peer.port());
    fc.response.TunnelMTU = 1380;
    fc.response.Routing.DirectDomains = {".ru"};
    c.edit(fc.response);
    OpenAttempt a = openWithPreference("udp", testConfig(), fc.deps());
    ASSERT_TRUE(a.session) << a.session.error().message();
    const Session& s = **a.session;
    c.check(s);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(s.TunnelMTU, 1380);
    EXPECT_EQ(s.SessionKey.size(), 32u);
    EXPECT_NE(s.Routing.directMatchers, nullptr);
    EXPECT_TRUE(s.Routing.MatchesDirectDomain("yandex.ru"));
    EXPECT_EQ(s.Config.NodeID, "de-1");
  }
}

TEST(SessionOpenTest, TunnelMTUEdgesThatAreKept) {
  UdpPeer peer;
  for (int64_t mtu : {int64_t(0), int64_t(68), int64_t(65535)}) {
    FakeControl fc;
    fc.response = okResponse(peer.port());
    fc.response.TunnelMTU = mtu;
    // A key broken over lines, as some encoders write it, is accepted too.
    fc.response.SessionKey.insert(20, "\r\n");
    OpenAttempt a = openWithPreference("udp", testConfig(), fc.deps());
    ASSERT_TRUE(a.session) << mtu << ": " << a.session.error().message();
    EXPECT_EQ((*a.session)->TunnelMTU, mtu);  // 0: the consumers' default applies
    EXPECT_EQ((*a.session)->SessionKey, kKey);
  }
}

TEST(SessionOpenTest, AesUsesTheFirstHalfOfTheKey) {
  FakeControl fc;
  UdpPeer peer;
  fc.response = okResponse(peer.port());
  fc.response.Cipher = "aes-128-gcm";
  auto s = std::move(*openWithPreference("udp", testConfig(), fc.deps()).session);
  auto sealed = *s->encrypt(1, Bytes{1, 2, 3});
  auto first16 = *Aead::create(Aead::Algo::Aes128Gcm, kKey.substr(0, 16));
  EXPECT_EQ(testing::openC2S(*first16, sealed), (Bytes{1, 2, 3}));
}

TEST(SessionOpenTest, CipherAndLaneNegotiation) {
  EXPECT_EQ(newSessionAEAD("aes-128-gcm", std::string(15, 'k')).error().message(), "invalid AES-128 session key");
  EXPECT_TRUE(newSessionAEAD("aes-128-gcm", std::string(16, 'k')));
  EXPECT_EQ(newSessionAEAD("chacha", std::string(31, 'k')).error().message(), "invalid ChaCha20-Poly1305 session key");
  EXPECT_EQ(newSessionAEAD("", std::string(16, 'k')).error().message(), "invalid ChaCha20-Poly1305 session key");
  EXPECT_EQ((*newSessionAEAD(" ChaCha20Poly1305 ", kKey))->algo(), Aead::Algo::ChaCha20Poly1305);

  struct Case {
    int64_t count;
    std::vector<std::string> features;
    int64_t lanes;
  };
  const Case cases[] = {
      {20, {"multi_conn_v1"}, 8},
      {4, {}, 1},
      {4, {"ipv4_reply_batch_v1"}, 1},
      {1, {"multi_conn_v1"}, 1},
      {0, {"multi_conn_v1"}, 1},
      {3, {"x", "  MULTI_Conn_V1 \t"}, 3},
  };
  for (const auto& c : cases) {
    ControlResponse r;
    r.DataConnCount = c.count;
    r.DataFeatures = c.features;
    EXPECT_EQ(negotiatedDataConnCount(r), c.lanes) << c.count;
  }
  EXPECT_FALSE(containsFeature({"multi_conn_v10"}, "multi_conn_v1"));
}

TEST(SessionOpenTest, OpenProbesBothCiphers) {
  for (auto [name, algo] : {std::pair{"aes-128-gcm", Aead::Algo::Aes128Gcm},
                            std::pair{"chacha20-poly1305", Aead::Algo::ChaCha20Poly1305}}) {
    UdpPeer peer;
    answerPings(peer, algo);
    FakeControl fc;
    fc.response = okResponse(peer.port());
    fc.response.Cipher = name;
    auto s = Open(testConfig("udp"), fc.deps(std::chrono::milliseconds(2000)));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->PingWait(std::chrono::seconds(2))) << name;
    EXPECT_EQ((*s)->ServerIPv4(), (IPv4{127, 0, 0, 1}));
  }
}

TEST(SessionOpenTest, AnyFrameDuringTheProbeProvesThePath) {
  UdpPeer peer;
  answerPings(peer, Aead::Algo::ChaCha20Poly1305, frameIPv4Reply);
  FakeControl fc;
  fc.response = okResponse(peer.port());
  EXPECT_TRUE(Open(testConfig("udp"), fc.deps(std::chrono::milliseconds(2000))));
}

TEST(SessionOpenTest, AutoFallsBackInFixedOrderAndReturnsTheFirstError) {
  LogCapture log;
  UdpPeer silent;
  FakeControl fc;
  fc.response = okResponse(silent.port());
  fc.choose = [](const std::string& pref) { return pref == "auto" ? "udp" : pref; };
  auto deps = fc.deps();
  std::vector<std::string> explained;
  deps.explainNodeAddress = [&](const std::string& host, const Error& e) {
    explained.push_back(host);
    return wrap("diagnosed: ", e);
  };

  auto s = Open(testConfig("bogus"), deps);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "diagnosed: udp data path did not answer ping: i/o timeout");
  EXPECT_TRUE(isDataOpenError(s.error()));
  EXPECT_TRUE(hasKind(s.error(), ErrorKind::Timeout));  // the probe's cause is kept
  EXPECT_EQ(explained, std::vector<std::string>{"127.0.0.1"});

  ASSERT_EQ(fc.requests.size(), 3u);
  EXPECT_EQ(fc.requests[0].TransportPreference, "auto");
  EXPECT_EQ(fc.requests[1].TransportPreference, "quic");
  EXPECT_EQ(fc.requests[2].TransportPreference, "tcp");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "q7: авто: транспорт udp не прошёл пробу данных (diagnosed: udp data path did not "
                           "answer ping: i/o timeout) — перебираю остальные",
                           // A silent port: the handshake runs out of time.
                           fmt::format("q7: авто: quic тоже не прошёл (dial quic 127.0.0.1:{}: quic: handshake did "
                                       "not complete in time)",
                                       silent.port()),
                           fmt::format("q7: авто: tcp тоже не прошёл (dial tcp 127.0.0.1:{}: connect: connection refused)",
                                       silent.port()),
                       }));
}

TEST(SessionOpenTest, AutoSwitchesToTheFirstWorkingCandidate) {
  LogCapture log;
  UdpPeer peer;
  answerPings(peer, Aead::Algo::ChaCha20Poly1305);
  FakeControl fc;
  fc.response = okResponse(peer.port());
  // The server's first choice is WebSocket: every other candidate is tried.
  fc.choose = [](const std::string& pref) { return pref == "auto" ? "ws" : pref; };
  auto s = Open(testConfig(""), fc.deps(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Transport, "udp");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "q7: авто: транспорт ws не прошёл пробу данных (dial tcp 127.0.0.1:443: connect: "
                           "connection refused) — перебираю остальные",
                           fmt::format("q7: авто: quic тоже не прошёл (dial quic 127.0.0.1:{}: quic: handshake did not "
                                       "complete in time)",
                                       peer.port()),
                           "q7: авто: перешёл на udp после отказа ws",
                       }));
}

TEST(SessionOpenTest, NoFallbackForControlFailuresOrAFixedPreference) {
  LogCapture log;
  FakeControl refused;
  refused.response = okResponse(9);
  refused.response.Status = "error";
  refused.response.Message = "account blocked";
  auto r = Open(testConfig("auto"), refused.deps());
  EXPECT_EQ(r.error().message(), "account blocked");
  EXPECT_EQ(refused.requests.size(), 1u);

  UdpPeer silent;
  FakeControl fixed;
  fixed.response = okResponse(silent.port());
  auto f = Open(testConfig(" UDP "), fixed.deps());
  ASSERT_FALSE(f);
  EXPECT_TRUE(isDataOpenError(f.error()));
  EXPECT_EQ(f.error().message(), "udp data path did not answer ping: i/o timeout");
  EXPECT_EQ(fixed.requests.size(), 1u);
  EXPECT_TRUE(log.lines.empty());
}

TEST(SessionOpenTest, LogLinesAreDroppedWhileTheHookIsUnset) {
  setSessionLog(nullptr);
  FakeControl fc;
  fc.response = okResponse(9);
  fc.response.Transport = "quic";
  auto s = Open(testConfig("auto"), fc.deps());  // logs three lines into nothing
  EXPECT_EQ(s.error().message(), "dial quic 127.0.0.1:9: read udp: connection refused");
  EXPECT_EQ(fc.requests.size(), 3u);  // quic is skipped as a candidate: udp, tcp
}

}  // namespace
}  // namespace q7

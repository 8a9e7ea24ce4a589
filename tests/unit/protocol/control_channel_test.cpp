/*
 * Tests the control channel layer by layer, then whole. A request becomes JSON, is wrapped with a
 * time, random bytes and padding, and is sealed into a frame; the answer is read, opened, cut to
 * its stated length and decoded. Sealing and opening must use the same access key and direction
 * label, so a frame made for one direction does not open in the other. The exchange tests run this
 * path over a socket pair, and the last one checks which port is dialed.
 */
#include "protocol/control_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "protocol/server_clock.h"
#include "settings/settings.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "ACCESS/KEY";

std::string_view c2s() { return settings().controlLabelC2S; }
std::string_view s2c() { return settings().controlLabelS2C; }

// Reads two bytes, high byte first. The uint8_t casts stop bytes above 0x7F from being
// sign-extended where char is signed.
size_t u16At(const std::string& s, size_t at) { return (size_t(uint8_t(s[at])) << 8) | uint8_t(s[at + 1]); }

// lenField is separate from the real size of json so that a test can state a false length, such as
// 100 for 50 bytes.
std::string lengthPrefixed(const std::string& json, size_t lenField, const std::string& pad = "") {
  std::string p;
  p += static_cast<char>(lenField >> 8);
  p += static_cast<char>(lenField & 0xFF);
  return p + json + pad;
}

TEST(ControlJSON, RequestKeysInOrderWithEmptyOptionalsLeftOut) {
  ControlRequest profile;
  profile.ProtocolVersion = 2;
  profile.Action = "profile";
  profile.SecretKey = "K";
  profile.DeviceID = "q7d-00";
  profile.ClientVersion = "q7d/0.5.63";
  EXPECT_EQ(encodeControlRequest(profile),
            R"({"protocol_version":2,"action":"profile","username":"","secret_key":"K","device_id":"q7d-00",)"
            R"("client_version":"q7d/0.5.63"})");

  // Setting the optional fields on a copy shows where their keys fall: secret and node_id come
  // before device_id, not at the end.
  ControlRequest open = profile;
  open.Action = "open";
  open.Secret = "s";
  open.NodeID = "de-1";
  open.TransportPreference = "auto";
  open.DataFeatures = {"ipv4_reply_batch_v1", "udp_superframe_v1", "multi_conn_v1"};
  EXPECT_EQ(encodeControlRequest(open),
            R"({"protocol_version":2,"action":"open","username":"","secret_key":"K","secret":"s",)"
            R"("node_id":"de-1","device_id":"q7d-00","client_version":"q7d/0.5.63","transport_preference":"auto",)"
            R"("data_features":["ipv4_reply_batch_v1","udp_superframe_v1","multi_conn_v1"]})");

  ControlRequest empty;
  // action, username and secret_key are written even when empty; a protocol version of 0 is left
  // out.
  EXPECT_EQ(encodeControlRequest(empty), R"({"action":"","username":"","secret_key":""})");
  // Invalid UTF-8 in a value does not make the request unencodable.
  empty.SecretKey = "a\xff";
  // The stray byte becomes U+FFFD, the three bytes EF BF BD, written raw and not as an escape.
  EXPECT_EQ(encodeControlRequest(empty), "{\"action\":\"\",\"username\":\"\",\"secret_key\":\"a\xEF\xBF\xBD\"}");
}

TEST(ControlJSON, ResponseDecoding) {
  // Unknown keys are skipped and null stands for the empty value. The traffic limit is the largest
  // 64-bit unsigned number, which a detour through double would not keep exact.
  auto r = decodeControlResponse(R"({
    "status": "ok", "unknown_key": {"x": [1, 2]}, "max_connections": 5, "traffic_limit_bytes": 18446744073709551615,
    "referral_balance": 12.5, "connection_blocked": true, "data_features": ["a", null],
    "nodes": [{"id": "de-1", "control_port": 8603, "online": true, "fallbacks": [{"host": "f", "control_port": 1}]}, null],
    "routing": {"domainStrategy": "AsIs"}, "message": null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "ok");
  EXPECT_EQ(r->MaxConnections, 5);
  EXPECT_EQ(r->TrafficLimitBytes, UINT64_MAX);
  EXPECT_DOUBLE_EQ(r->ReferralBalance, 12.5);
  EXPECT_TRUE(r->ConnectionBlocked);
  // A null element keeps its place as an empty string, so positions do not shift; the null node
  // below likewise becomes an empty Node.
  EXPECT_EQ(r->DataFeatures, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(r->Nodes.size(), 2u);
  EXPECT_EQ(r->Nodes[0].ID, "de-1");
  EXPECT_TRUE(r->Nodes[0].Online);
  EXPECT_EQ(r->Nodes[0].Fallbacks.at(0).Host, "f");
  EXPECT_EQ(r->Nodes[1].ID, "");
  EXPECT_EQ(r->Routing.DomainStrategy, "AsIs");
  EXPECT_EQ(r->Message, "");
  EXPECT_EQ(r->Username, "");  // missing keys stay empty

  // Invalid UTF-8 inside a string is replaced, not treated as a syntax error.
  auto bad8 = decodeControlResponse("{\"message\":\"a\xff\"}");
  ASSERT_TRUE(bad8);
  EXPECT_EQ(bad8->Message, "a\xEF\xBF\xBD");
}

TEST(ControlJSON, WrongTypesAndSyntaxAreErrors) {
  // Nothing is coerced: numbers in strings, fractions for integers and 1 for a boolean all fail.
  // 9223372036854775808 is one above the signed 64-bit maximum and is refused instead of wrapping,
  // as is -1 for an unsigned counter.
  const char* bad[] = {
      R"({"status": 1})",
      R"({"max_connections": "5"})",
      R"({"max_connections": 1.5})",
      R"({"max_connections": 9223372036854775808})",
      R"({"traffic_used_bytes": -1})",
      R"({"connection_blocked": "true"})",
      R"({"data_features": "a"})",
      R"({"nodes": {}})",
      R"({"nodes": [1]})",
      R"({"nodes": [{"online": 1}]})",
      R"({"routing": "direct"})",
      R"({"routing": {"direct_domains": 5}})",
      R"([1, 2])",
      R"({"status": "ok")",
      "",
  };
  for (const char* text : bad) {
    auto r = decodeControlResponse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("decode control response: ")) << r.error().message();
  }
  auto typed = decodeControlResponse(R"({"max_connections": "5"})");
  // The message must name the offending key, not just the type mismatch.
  EXPECT_NE(typed.error().message().find("max_connections"), std::string::npos);
}

TEST(ControlFrame, LayoutAndDirectionKeys) {
  auto frame = sealAeadFrame(kSecret, c2s(), "hello");
  ASSERT_TRUE(frame);
  // The frame is a 32-byte salt, a 2-byte length, the ciphertext, which is as long as the
  // plaintext, and a 16-byte tag: 55 bytes for "hello".
  ASSERT_EQ(frame->size(), 32u + 2 + 5 + 16);
  // The length field counts ciphertext and tag, 5 + 16 = 21, but not the salt or itself.
  EXPECT_EQ(u16At(*frame, 32), 21u);
  std::string salt = frame->substr(0, 32), body = frame->substr(34);

  auto plain = openAeadFrameParts(kSecret, c2s(), salt, body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hello");
  // The key depends on the direction label and the access key.
  EXPECT_FALSE(openAeadFrameParts(kSecret, s2c(), salt, body));
  EXPECT_FALSE(openAeadFrameParts("ACCESS/KEY2", c2s(), salt, body));
  std::string flipped = body;
  // One changed bit in the ciphertext must fail authentication and not produce altered text.
  flipped[0] ^= 1;
  auto tampered = openAeadFrameParts(kSecret, c2s(), salt, flipped);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(), "cipher: message authentication failed");

  // Sealing the same text again must use a new salt, which changes the key and so the body too.
  auto again = sealAeadFrame(kSecret, c2s(), "hello");
  EXPECT_NE(again->substr(0, 32), salt);
  EXPECT_NE(again->substr(34), body);
}

TEST(ControlFrame, RefusesABodyTheLengthFieldCannotHold) {
  // 65519 bytes plus the 16-byte tag make exactly 65535, the most a 16-bit length can hold; one
  // more byte would need 65536.
  EXPECT_TRUE(sealAeadFrame(kSecret, c2s(), std::string(65535 - 16, 'a')));
  auto big = sealAeadFrame(kSecret, c2s(), std::string(65535 - 15, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "aead frame too large");
}

TEST(ControlFrame, RequestPlaintextLayout) {
  const std::string json = R"({"action":"profile"})";
  // The seconds value has a different number in its low five bytes, so a wrong byte order would
  // show.
  WallTime at{std::chrono::seconds(0x0102030405)};
  std::set<std::string> randoms;
  std::set<size_t> padLengths;
  for (int i = 0; i < 40; ++i) {
    // The added 900 ms must be cut off, not rounded up to the next second.
    auto p = encodeAeadRequestAt(json, at + 900ms);
    ASSERT_TRUE(p);
    // The explicit length is needed because the expected bytes begin with zeros, which would
    // otherwise end the literal.
    EXPECT_EQ(p->substr(0, 8), std::string("\x00\x00\x00\x01\x02\x03\x04\x05", 8));
    randoms.insert(p->substr(8, 16));
    // After 8 bytes of time and 16 random bytes, the JSON length sits at offset 24 and the JSON at
    // 26. The rest is padding, which the length does not count.
    EXPECT_EQ(u16At(*p, 24), json.size());
    EXPECT_EQ(p->substr(26, json.size()), json);
    size_t pad = p->size() - 26 - json.size();
    EXPECT_LE(pad, 255u);
    padLengths.insert(pad);
  }
  EXPECT_EQ(randoms.size(), 40u);
  EXPECT_GT(padLengths.size(), 1u);  // fresh padding length per request
  // A 65536-byte JSON does not fit the 16-bit length field and is refused, not truncated.
  EXPECT_FALSE(encodeAeadRequestAt(std::string(65536, 'x'), at));
}

TEST(ControlFrame, ResponsePlaintext) {
  // A single byte cannot hold the two-byte length prefix.
  EXPECT_EQ(aeadResponseJSON(std::string("\x00", 1)).error().message(), "aead response too short");
  EXPECT_EQ(aeadResponseJSON("").error().message(), "aead response too short");
  EXPECT_EQ(aeadResponseJSON(lengthPrefixed(std::string(50, 'x'), 100)).error().message(), "aead response truncated");
  // Whatever follows the stated length is padding and is ignored, even when it is not valid text.
  EXPECT_EQ(*aeadResponseJSON(lengthPrefixed("{}", 2, std::string(300, '\xAA'))), "{}");
  // Zero length is accepted here and yields an empty string; decodeControlResponse is what refuses
  // empty text.
  EXPECT_EQ(*aeadResponseJSON(lengthPrefixed("", 0)), "");
}

TEST(ControlFrame, BadLengthIsRefusedBeforeReadingTheBody) {
  std::string head(32, 's');
  // A length of 16 leaves room for the tag alone, with no plaintext, and is refused.
  head += std::string("\x00\x10", 2);
  size_t reads = 0;
  // The first read must ask for exactly 34 bytes, salt and length together. A read of another size
  // fails with a different message, so an attempt to fetch the body would show in the error.
  auto r = readAeadResponseFrame([&](uint8_t* buf, size_t n) -> Status {
    ++reads;
    if (n != 34) return fail("body read");
    std::memcpy(buf, head.data(), n);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "aead frame bad length");
  EXPECT_EQ(reads, 1u);
}

TEST(ControlTransport, PreferenceNormalisation) {
  // Input is trimmed and lower-cased before matching. Only the short form "ws" is recognised, so
  // "websocket" falls back to "auto" like other unknown values.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"udp", "udp"}, {" TCP ", "tcp"}, {"Quic", "quic"}, {" WS ", "ws"},
               {"", "auto"},   {"auto", "auto"}, {"websocket", "auto"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeTransportPreference(c.in), c.want) << c.in;
}

// One exchange over a socket pair against a scripted server.
struct ExchangeCase {
  const char* name;
  std::function<std::string(const std::string& requestPlain)> answer;  // raw bytes written back
  const char* error;  // "" for success
};

// Seals with the server-to-client label, the one the client opens answers with.
std::string sealedAnswer(const std::string& plain) { return *sealAeadFrame(kSecret, s2c(), plain); }

TEST(ControlExchange, ServerAnswers) {
  // A close before the first byte reports "EOF", while a frame cut short reports "unexpected EOF".
  // The 15 in the rows is the exact size of {"status":"ok"}.
  ExchangeCase cases[] = {
      {"ok with padding",
       [](const std::string&) { return sealedAnswer(lengthPrefixed(R"({"status":"ok"})", 15, "padding")); }, ""},
      {"connection closed", [](const std::string&) { return std::string(); }, "EOF"},
      {"truncated frame",
       [](const std::string&) {
         std::string f = sealedAnswer(lengthPrefixed(R"({"status":"ok"})", 15));
         return f.substr(0, f.size() - 5);
       },
       "unexpected EOF"},
      {"length 16", [](const std::string&) { return std::string(32, 's') + std::string("\x00\x10", 2) + std::string(16, 'b'); },
       "aead frame bad length"},
      {"wrong label", [](const std::string&) { return *sealAeadFrame(kSecret, c2s(), lengthPrefixed("{}", 2)); },
       "cipher: message authentication failed"},
      {"one byte plaintext", [](const std::string&) { return sealedAnswer(std::string(1, '\0')); },
       "aead response too short"},
      {"json truncated", [](const std::string&) { return sealedAnswer(lengthPrefixed(std::string(50, ' '), 100)); },
       "aead response truncated"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket client(fds[0]);
    auto server = std::make_unique<Socket>(fds[1]);
    std::string seenPlain;
    // The thread plays the server: it reads one request frame, opens it, writes the scripted bytes
    // and closes.
    std::thread t([&] {
      std::array<uint8_t, 34> head{};
      if (!server->readFull(head.data(), head.size())) return;
      // The body size comes from the last two header bytes and includes the tag.
      std::string body((size_t(head[32]) << 8) | head[33], '\0');
      if (!server->readFull(reinterpret_cast<uint8_t*>(body.data()), body.size())) return;
      seenPlain = *openAeadFrameParts(kSecret, c2s(), std::string(head.begin(), head.begin() + 32), body);
      std::string out = c.answer(seenPlain);
      (void)server->writeAll(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      // Closing is what ends the stream for the client; without it the truncated case would wait
      // for bytes that never come.
      server->close();
    });
    auto frame = sealAeadFrame(kSecret, c2s(), *encodeAeadRequestAt(R"({"action":"profile"})", WallTime{}));
    auto r = aeadExchange(client, kSecret, *frame);
    // The join comes before seenPlain is read, because the thread writes it, and before the
    // assertions below, because an early return with a joinable thread would terminate the
    // program.
    t.join();
    // The JSON starts at offset 26 of the request plaintext and is 20 bytes long; the random
    // padding after it is not compared.
    EXPECT_EQ(seenPlain.substr(26, 20), R"({"action":"profile"})") << c.name;
    if (*c.error == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Status, "ok");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Nothing listens on loopback port 443 here: the refusal shows which carrier
// was dialed, and that its error comes back without the address diagnosis.
TEST(ControlExchange, WebSocketPreferenceDialsPort443) {
  processServerClock().setSources({});  // no clock source outside the test
  Config cfg = *ParseConfig("q7://127.0.0.1:8603/KEY");
  // The padded upper-case value must still select the WebSocket carrier, which dials 443 and not
  // the link's port 8603.
  cfg.TransportPreference = " WS ";
  auto r = aeadControl(cfg, ControlRequest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:443: connect: connection refused");
}

}  // namespace
}  // namespace q7

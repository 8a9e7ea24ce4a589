/*
 * Covers how a server's answer becomes a Profile and how a node is then picked from it. The fetch
 * test puts a lambda in place of the network exchange, so it can script the answer and inspect the
 * request that was built. The other tests are tables: name and policy spellings go straight to the
 * normalising functions, while node lists go through SelectNodeOnNetwork, where filtering,
 * preference and load interact.
 */
#include "protocol/profile.h"

#include <gtest/gtest.h>

#include "base/defaults.h"

namespace q7 {
namespace {

TEST(Profile, FetchSendsTheProfileRequestAndJudgesStatus) {
  Config cfg = *ParseConfig("q7://ctl.example:8603/KEY");
  cfg.NodeID = "de-1";
  cfg.DeviceID = "q7d-0011223344556677";
  cfg.ClientVersion = kClientVersion;
  cfg.TransportPreference = "tcp";

  ControlResponse answer;
  ControlRequest seen;
  // Both locals are captured by reference: edits to answer shape the next fetch, and seen keeps
  // the latest request.
  auto exchange = [&](const Config&, const ControlRequest& req) -> Result<ControlResponse> {
    seen = req;
    return answer;
  };

  answer.Status = "ok";
  answer.Username = "alice";
  answer.Transport = " QUIC ";
  answer.Nodes.resize(1);
  answer.Nodes[0].ID = "de-1";
  auto p = fetchProfileWith(cfg, exchange);
  ASSERT_TRUE(p);
  EXPECT_EQ(encodeControlRequest(seen),
            R"({"protocol_version":2,"action":"profile","username":"","secret_key":"KEY","node_id":"de-1",)"
            R"("device_id":"q7d-0011223344556677","client_version":"q7d/0.5.63"})");
  EXPECT_EQ(p->Username, "alice");
  EXPECT_EQ(p->Transport, "quic");
  EXPECT_EQ(p->Cipher, "aes-128-gcm");
  EXPECT_EQ(p->Nodes.size(), 1u);

  // Message is still empty here, so the fixed text is expected; once Message is set below, it
  // replaces that text.
  answer.Status = "error";
  EXPECT_EQ(fetchProfileWith(cfg, exchange).error().message(), "profile request rejected");
  answer.Status = "OK";  // only exactly "ok" succeeds
  answer.Message = "подписка истекла";
  EXPECT_EQ(fetchProfileWith(cfg, exchange).error().message(), "подписка истекла");

  auto broken = [](const Config&, const ControlRequest&) -> Result<ControlResponse> { return fail("EOF"); };
  EXPECT_EQ(fetchProfileWith(cfg, broken).error().message(), "EOF");
}

TEST(Profile, NameNormalisations) {
  struct T {
    const char* in;
    const char* want;
  };
  // Names are trimmed and lowercased before matching, and an unknown one becomes udp: WebSocket is
  // not taken as ws.
  for (auto [in, want] : {T{"WebSocket", "udp"}, T{" QUIC ", "quic"}, T{"ws", "ws"}, T{"Tcp", "tcp"}, T{"", "udp"}}) {
    ControlResponse r;
    r.Transport = in;
    EXPECT_EQ(profileTransport(r), want) << in;
  }
  // An unlisted cipher such as aes-256-gcm ends up as the default, not as an error. The check
  // after the loop passes another default, which shows that an empty name returns the argument and
  // not a constant.
  for (auto [in, want] : {T{"", "aes-128-gcm"}, T{"ChaCha", "chacha20-poly1305"},
                          T{"chacha20poly1305", "chacha20-poly1305"}, T{" CHACHA20-POLY1305 ", "chacha20-poly1305"},
                          T{"AES-128-GCM", "aes-128-gcm"}, T{"aes-256-gcm", "aes-128-gcm"}}) {
    EXPECT_EQ(normalizeCipher(in, "aes-128-gcm"), want) << in;
  }
  EXPECT_EQ(normalizeCipher("", "chacha20-poly1305"), "chacha20-poly1305");

  struct W {
    const char* policy;
    bool onWiFi, want;
  } wifi[] = {{"off", true, false},          {"off", false, true},         {" Mobile_Only ", true, false},
              {"cellular_only", false, true}, {"disabled", true, false},    {"disable", true, false},
              {"wifi_only", true, true},     {"WIFI_ONLY", false, false},  {"", true, true},
              {"anything", false, true}};
  for (const auto& w : wifi) EXPECT_EQ(WiFiPolicyAllows(w.policy, w.onWiFi), w.want) << w.policy << w.onWiFi;
}

// The defaults give a usable node: a host, a nonzero port and no Wi-Fi policy.
Node node(const char* id, int64_t load, bool online, bool fallbackOnly = false, const char* host = "h",
          int64_t port = 8603, const char* wifi = "") {
  Node n;
  n.ID = id;
  n.Host = host;
  n.ControlPort = port;
  n.LoadPercent = load;
  n.Online = online;
  n.AutoFallbackOnly = fallbackOnly;
  n.WiFi = wifi;
  return n;
}

TEST(Profile, SelectNode) {
  // A usable node needs a host and a nonzero port. On Wi-Fi, nodes whose policy refuses it are
  // left out, unless that leaves none: m1 at 30 and m2 at 10 are both refused, so both count again
  // and m2 wins. A preferred match beats load and state: DE-1, offline at 90, wins over x, online
  // at 0. Otherwise online regular nodes come first, then online fallback ones, then the first in
  // the list, so r at 90 beats fallback f at 1.
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    const char* preferred;
    bool onWiFi;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"no nodes", {}, "", false, nullptr},
      {"least loaded online, earliest among equals",
       {node("a", 40, true), node("b", 20, true), node("c", 20, true)}, "", false, "b"},
      {"AUTO selects automatically", {node("a", 40, true), node("b", 20, true)}, "AUTO", false, "b"},
      {"preferred matches trimmed id in any case", {node("x", 0, true), node(" DE-1 ", 90, false)}, " de-1", false,
       " DE-1 "},
      {"preferred in Cyrillic matches in any case", {node("x", 0, true), node("ДЕ-1", 90, false)}, "де-1", false,
       "ДЕ-1"},
      {"preferred with empty host is skipped", {node("de-1", 0, true, false, ""), node("b", 5, true)}, "de-1", false,
       "b"},
      {"port 0 never chosen, not even preferred", {node("de-1", 0, true, false, "h", 0), node("b", 50, true)}, "de-1",
       false, "b"},
      {"unknown preferred falls back to automatic", {node("a", 10, false), node("b", 50, true)}, "zz", false, "b"},
      {"offline regular, online fallback", {node("r", 0, false), node("f", 50, true, true)}, "", false, "f"},
      {"online regular wins over lighter fallback", {node("r", 90, true), node("f", 1, true, true)}, "", false, "r"},
      {"all regular offline, no fallback: first", {node("a", 0, false), node("b", 0, false)}, "", false, "a"},
      {"only fallback nodes, all offline: first", {node("f1", 0, false, true), node("f2", 0, false, true)}, "", false,
       "f1"},
      {"offline earlier replaced by online later", {node("a", 0, false), node("b", 99, true)}, "", false, "b"},
      {"no usable node", {node("a", 0, true, false, ""), node("b", 0, true, false, "h", 0)}, "", false, nullptr},
      {"wifi skips mobile_only",
       {node("m", 0, true, false, "h", 8603, "mobile_only"), node("w", 80, true)}, "", true, "w"},
      {"wifi with every node skipped considers all",
       {node("m1", 30, true, false, "h", 8603, "mobile_only"), node("m2", 10, true, false, "h", 8603, "off")}, "",
       true, "m2"},
      {"preferred node filtered out on wifi", {node("m", 0, true, false, "h", 8603, "off"), node("w", 80, true)}, "m",
       true, "w"},
  };
  for (const auto& c : cases) {
    Profile p;
    p.Nodes = c.nodes;
    auto got = p.SelectNodeOnNetwork(c.preferred, c.onWiFi);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->ID, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace q7

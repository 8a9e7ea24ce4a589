/*
 * Checks how a connection link becomes a Config, how that Config is pointed at a chosen node, and
 * how a Node is written to and read from JSON. ParseConfig fills in host, port and secret or
 * returns an error whose exact text is tested. ForNode then makes a changed copy for a node and
 * leaves the base as it was.
 */
#include "protocol/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/defaults.h"

namespace q7 {
namespace {

TEST(ParseConfig, AcceptedLinks) {
  // The secret is the path after its first slash, percent-decoded: "a%2Fb" and "a/b" both give
  // "a/b", and "//k" keeps one slash. User info, query and fragment are dropped, IPv6 brackets are
  // removed, and 08603 is read as decimal 8603.
  struct Case {
    const char* link;
    const char* host;
    int64_t port;
    const char* secret;
  } cases[] = {
      {"q7://host:8603/ACCESS_KEY", "host", 8603, "ACCESS_KEY"},
      {"Q7://host:8603/ACCESS_KEY", "host", 8603, "ACCESS_KEY"},
      {"VPN://host:1/k", "host", 1, "k"},
      {"host:8603/ACCESS_KEY", "host", 8603, "ACCESS_KEY"},  // read as vpn://
      {"q7://host:65535/a%2Fb", "host", 65535, "a/b"},
      {"q7://host:8603/a/b", "host", 8603, "a/b"},
      {"q7://[2001:db8::1]:8603/k", "2001:db8::1", 8603, "k"},
      {"q7://10.0.0.1:8603/k", "10.0.0.1", 8603, "k"},
      {"q7://user:pw@host:8603/k?x=1#frag", "host", 8603, "k"},
      {"q7://host:08603/k%20x", "host", 8603, "k x"},
      {"q7://host:8603//k", "host", 8603, "/k"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.link);
    ASSERT_TRUE(cfg) << c.link << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Host, c.host) << c.link;
    EXPECT_EQ(cfg->ControlPort, c.port) << c.link;
    EXPECT_EQ(cfg->Secret, c.secret) << c.link;
    // A link says nothing about these fields, so they start empty or false and the caller has to
    // set them.
    EXPECT_TRUE(cfg->NodeID.empty() && cfg->DeviceID.empty() && cfg->ClientVersion.empty() &&
                cfg->TransportPreference.empty() && cfg->DNSServers.empty() && !cfg->UseServerRouting &&
                !cfg->TorrentBypassEnabled)
        << c.link;
  }
}

TEST(ParseConfig, RejectedLinks) {
  // A missing or empty port makes the whole string invalid, while a port that is present but not a
  // number from 1 to 65535 gets its own error. The same split applies to the key: a link with a
  // good address but no path reports a missing token.
  struct Case {
    const char* link;
    const char* error;
  } cases[] = {
      {"https://host:8603/ACCESS_KEY", "invalid vpn connection string"},
      {"q7://host/ACCESS_KEY", "invalid vpn connection string"},
      {"q7://host:/ACCESS_KEY", "invalid vpn connection string"},
      {"q7://:8603/ACCESS_KEY", "invalid vpn connection string"},
      {"q7:host:8603/k://", "invalid vpn connection string"},
      {"q7://host:0/k", "invalid control port"},
      {"q7://host:70000/k", "invalid control port"},
      {"q7://host:abc/k", "invalid control port"},
      {"q7://host:-1/k", "invalid control port"},
      {"q7://host:8603", "missing profile token"},
      {"q7://host:8603/", "missing profile token"},
      {"://host:8603/k", "missing protocol scheme"},
      {"q7://host:8603/k%zz", "invalid URL escape in path"},
      {"q7://host:8603/k%4", "invalid URL escape in path"},
      {"q7://ho st:8603/k", "invalid character \" \" in host name"},
      {"q7://[::1:8603/k", "missing ']' in host"},
      {"q7://[::1]x:8603/k", "invalid port \"x:8603\" after host"},
      {"q7://[nothost]:8603/k", "invalid IPv6 host \"nothost\""},
      {"q7://host:8603/k\n", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.link);
    ASSERT_FALSE(cfg) << c.link;
    EXPECT_EQ(cfg.error().message(), c.error) << c.link;
  }
}

TEST(ParseConfig, ErrorsNeverEchoTheAccessKey) {
  // The bad escape directly follows the key, so an error that quoted the failing path would expose
  // it.
  auto cfg = ParseConfig("q7://host:8603/SECRET%zz");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message().find("SECRET"), std::string::npos);
}

TEST(ForNode, RedirectsToTheNodeAndKeepsTheRest) {
  Config base = *ParseConfig("q7://ctl.example:9000/KEY");
  base.DeviceID = "q7d-0123456789abcdef";
  base.ClientVersion = kClientVersion;
  base.TransportPreference = "tcp";
  base.TorrentBypassEnabled = true;
  // The stale value shows that ForNode overwrites NodeID and does not merely fill a gap.
  base.NodeID = "old";

  Node full;
  // The spaces around ID and Host must be gone in the result.
  full.ID = "  DE-1 ";
  full.Host = " de1.example ";
  full.ControlPort = 8700;
  full.Fallbacks = {{"fb.example", 1}};
  Config c = base.ForNode(full);
  EXPECT_EQ(c.Host, "de1.example");
  EXPECT_EQ(c.ControlPort, 8700);
  EXPECT_EQ(c.NodeID, "DE-1");
  EXPECT_EQ(c.Secret, "KEY");
  EXPECT_EQ(c.DeviceID, base.DeviceID);
  EXPECT_EQ(c.TransportPreference, "tcp");
  EXPECT_TRUE(c.TorrentBypassEnabled);

  Node blank;
  blank.ID = " ";
  blank.Host = "  ";
  // The same base is used again, so this also shows that the first call did not modify it. A blank
  // host and an unset port fall back to ctl.example and 9000.
  Config k = base.ForNode(blank);
  EXPECT_EQ(k.Host, "ctl.example");
  EXPECT_EQ(k.ControlPort, 9000);
  EXPECT_EQ(k.NodeID, "");  // replaced even when empty
}

TEST(NodeJSON, OmitsEmptyOptionalKeysInOrder) {
  Node n;
  n.ID = "de-1";
  n.Name = "DE";
  n.Host = "h";
  n.ControlPort = 0;
  // ordered_json keeps the order in which keys are inserted; the plain json type would sort them
  // and hide the order under test.
  nlohmann::ordered_json j = n;
  // control_port is written even at 0, while the unset optional fields leave no key.
  EXPECT_EQ(j.dump(), R"({"id":"de-1","name":"DE","host":"h","control_port":0})");

  n.Country = "de";
  n.MaxClients = 10;
  n.ActiveSessions = 2;
  n.LoadPercent = 30;
  n.Online = true;
  n.LocalRoutingEnabled = true;
  n.AutoFallbackOnly = true;
  n.Fallbacks = {{"f", 8603}};
  n.WiFi = "wifi_only";
  j = n;
  EXPECT_EQ(j.dump(),
            R"({"id":"de-1","name":"DE","country":"de","host":"h","control_port":0,"max_clients":10,)"
            R"("active_sessions":2,"load_percent":30,"online":true,"local_routing_enabled":true,)"
            R"("auto_fallback_only":true,"fallbacks":[{"host":"f","control_port":8603}],"wifi":"wifi_only"})");

  // Reading goes through the plain json type, since key order does not matter there.
  Node back = nlohmann::json::parse(j.dump()).get<Node>();
  EXPECT_EQ(back.Fallbacks.size(), 1u);
  EXPECT_EQ(back.WiFi, "wifi_only");
  EXPECT_TRUE(back.AutoFallbackOnly);
  EXPECT_EQ(back.LoadPercent, 30);

  // A port given as a string is not converted; the library's type_error reaches the caller, who
  // must catch it.
  EXPECT_THROW(nlohmann::json::parse(R"({"control_port":"8603"})").get<Node>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace q7

#include "protocol/routing_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace q7 {
namespace {

RoutingPolicy policyWith(std::vector<std::string> domains) {
  RoutingPolicy p;
  p.DirectDomains = std::move(domains);
  p.PrepareMatchers();
  return p;
}

struct MatchCase {
  const char* entry;
  const char* name;
  bool match;
};

TEST(RoutingPolicyTest, DirectDomainMatcherTable) {
  const MatchCase cases[] = {
      {".ru", "ru", true},
      {".ru", "a.ru", true},
      {".ru", "x.y.ru", true},
      {".ru", "aru", false},
      {"*.b.c", "a.b.c", true},
      {"*.b.c", "b.c", false},
      {"b.c", "b.c", true},
      {"b.c", "a.b.c", true},
      {"b.c", "ab.c", false},
      {"domain:b.c", "b.c", true},
      {"domain:b.c", "a.b.c", true},
      {"domain:b.c", "ab.c", false},
      {"suffix:b.c", "a.b.c", true},
      {"suffix:b.c", "ab.c", false},
      {"full:b.c", "b.c", false},
      {"full:b.c", "x.full:b.c", true},  // an "exact" entry with the whole text as value
      {".", "a", false},
      {"*.", "a", false},
      {"x.y.", "x.y", false},
      {"x.y", "X.Y.", true},
      {"  .Ru  ", " A.RU ", true},
      {"x.y", "..x.y..", true},
      {"x.y", "", false},
      {"x.y", "...", false},
      {"regexp:^mail\\.", "mail.example.org", true},
      {"regexp:^mail\\.", "webmail.example.org", false},
      {"regexp:goo", "www.google.com", true},  // unanchored
      {"regexp:G[0-9]+\\.COM$", "g42.com", true},  // lower-cased before compiling
      {"regexp:\\D", "ab", false},  // \D lowered to \d: no digit, no match
      {"regexp:\\D", "12", true},
  };
  for (const auto& c : cases) {
    RoutingPolicy p = policyWith({c.entry});
    EXPECT_EQ(p.MatchesDirectDomain(c.name), c.match) << "entry " << c.entry << " name " << c.name;
  }
}

TEST(RoutingPolicyTest, BadPatternsAreDroppedAndOthersStillWork) {
  std::string longPattern = "regexp:" + std::string(257, 'a');
  RoutingPolicy p = policyWith({"regexp:", longPattern, "regexp:(unclosed", "regexp:a{2,1}", "b.c"});
  EXPECT_TRUE(p.MatchesDirectDomain("x.b.c"));
  EXPECT_FALSE(p.MatchesDirectDomain(std::string(300, 'a')));
  EXPECT_FALSE(p.MatchesDirectDomain("unclosed"));

  // 256 bytes is still allowed.
  RoutingPolicy q = policyWith({"regexp:" + std::string(255, 'a') + "$"});
  EXPECT_TRUE(q.MatchesDirectDomain("x" + std::string(255, 'a')));
}

TEST(RoutingPolicyTest, DirectRulesContributeAndOtherTagsDoNot) {
  RoutingPolicy p;
  p.DirectDomains = {"a.com"};
  p.Rules = {
      RouteRule{.type = "field", .domain = {"b.com"}, .ip = {"10.0.0.0/8"}, .network = "", .outboundTag = " Direct "},
      RouteRule{.type = "", .domain = {"c.com"}, .ip = {"9.9.9.9"}, .network = "", .outboundTag = "proxy"},
  };
  EXPECT_TRUE(isDirectRule(p.Rules[0]));
  EXPECT_FALSE(isDirectRule(p.Rules[1]));

  // Never prepared: a temporary set answers the same.
  EXPECT_TRUE(p.MatchesDirectDomain("b.com"));
  EXPECT_FALSE(p.MatchesDirectDomain("c.com"));
  p.PrepareMatchers();
  EXPECT_TRUE(p.MatchesDirectDomain("x.a.com"));
  EXPECT_TRUE(p.MatchesDirectDomain("b.com"));
  EXPECT_FALSE(p.MatchesDirectDomain("c.com"));
  EXPECT_EQ(p.DirectIPRoutes(), std::vector<std::string>{"10.0.0.0/8"});
}

TEST(RoutingPolicyTest, DirectIPRoutesTrimDedupeAndKeepOrder) {
  RoutingPolicy p;
  p.DirectIPs = {"1.2.3.4", "  1.2.3.4  ", "", "10.0.0.0/8", "FD00::/8"};
  p.Rules = {RouteRule{.type = "", .domain = {}, .ip = {"10.0.0.0/8", " 5.6.7.8"}, .network = "",
                       .outboundTag = "direct"}};
  EXPECT_EQ(p.DirectIPRoutes(), (std::vector<std::string>{"1.2.3.4", "10.0.0.0/8", "fd00::/8", "5.6.7.8"}));
}

TEST(RoutingPolicyTest, CopiesShareOneCompiledSet) {
  RoutingPolicy p = policyWith({"regexp:^x", ".ru"});
  RoutingPolicy copy = p;
  EXPECT_EQ(copy.directMatchers.get(), p.directMatchers.get());
  EXPECT_TRUE(copy.MatchesDirectDomain("xyz"));
}

TEST(RoutingPolicyTest, JsonRoundTripWithExactKeys) {
  auto j = nlohmann::json::parse(R"({
    "version": 3, "domainStrategy": "IPIfNonMatch",
    "dns_servers": ["10.8.0.1"], "direct_domains": [".ru"], "proxy_domains": ["x.com"],
    "direct_ips": ["1.2.3.0/24"], "proxy_ips": ["8.8.8.8"],
    "outbounds": [{"tag": "direct", "type": "freedom"}, {"tag": "proxy"}],
    "rules": [{"type": "field", "domain": ["a.b"], "ip": ["5.5.5.5"], "network": "tcp", "outboundTag": "direct"}],
    "unknown": 1})");
  RoutingPolicy p = j.get<RoutingPolicy>();
  EXPECT_EQ(p.Version, 3);
  EXPECT_EQ(p.DomainStrategy, "IPIfNonMatch");
  EXPECT_EQ(p.DNSServers, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(p.ProxyIPs, std::vector<std::string>{"8.8.8.8"});
  ASSERT_EQ(p.Outbounds.size(), 2u);
  EXPECT_EQ(p.Outbounds[1].tag, "proxy");
  EXPECT_EQ(p.Outbounds[1].type, "");
  ASSERT_EQ(p.Rules.size(), 1u);
  EXPECT_EQ(p.Rules[0].network, "tcp");
  EXPECT_EQ(p.Rules[0].outboundTag, "direct");

  nlohmann::json back = p;
  j.erase("unknown");
  EXPECT_EQ(back, j);

  RoutingPolicy empty = nlohmann::json::parse(R"({"direct_domains": null})").get<RoutingPolicy>();
  EXPECT_TRUE(empty.DirectDomains.empty());
  EXPECT_EQ(nlohmann::json(empty).dump(), "{}");
}

TEST(RoutingPolicyTest, JsonWrongTypesThrow) {
  const char* bad[] = {
      R"({"version": "3"})",        R"({"version": 1.5})",
      R"({"direct_domains": ".ru"})", R"({"direct_ips": [1]})",
      R"({"rules": [{"outboundTag": 5}]})", R"({"rules": {}})",
      R"({"outbounds": ["direct"]})", R"([])",
  };
  for (const char* text : bad) {
    auto j = nlohmann::json::parse(text);
    EXPECT_THROW(j.get<RoutingPolicy>(), nlohmann::json::exception) << text;
  }
}

}  // namespace
}  // namespace q7

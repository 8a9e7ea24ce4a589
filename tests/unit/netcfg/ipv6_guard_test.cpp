#include "netcfg/ipv6_guard.h"

#include <gtest/gtest.h>

#include "base/gotext.h"
#include "unit/netcfg/netns_fork.h"

namespace q7 {
namespace {

TEST(IPv6Guard, RouteSetsThatCoverTheIPv4DefaultRoute) {
  struct Case {
    std::vector<std::string> routes;
    bool covers;
  } cases[] = {
      {{"0.0.0.0/0"}, true},
      {{"0.0.0.0/1", "128.0.0.0/1"}, true},
      {{"128.0.0.0/1", "0.0.0.0/1"}, true},
      {{"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/1"}, true},
      {{"0.0.0.0/1", "10.0.0.0/8", "128.0.0.0/2", "192.0.0.0/2"}, true},
      {{"default"}, true},
      {{" 0.0.0.0/0 "}, true},
      {{"1.2.3.4/0"}, true},  // host bits do not matter
      {{"0.0.0.0/1", "0.0.0.0/1", "128.0.0.0/1"}, true},
      {{}, false},
      {{"0.0.0.0/1"}, false},
      {{"128.0.0.0/1"}, false},
      {{"10.0.0.0/8"}, false},
      {{"0.0.0.0/2", "128.0.0.0/1"}, false},           // 64.0.0.0/2 missing
      {{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3"}, false},  // 224.0.0.0/3 missing
      {{"0.0.0.0/1", "128.0.0.0/1 junk"}, false},
      {{"::/0"}, false},
      {{"255.255.255.255/32"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(routesCoverIPv4Default(c.routes), c.covers) << joinStrings(c.routes, " ");
}

// Keeps the arguments and input of each command and gives them all the same preset result. Both
// lists grow together, so one index describes one command.
class Recorder : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions& opts) override {
    calls.push_back(argv);
    inputs.push_back(opts.input);
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> inputs;
  CommandResult result{true, "", "", Error()};
};

TEST(IPv6Guard, CommandsAndRuleset) {
  Recorder r;
  ASSERT_TRUE(installIPv6Guard(r));
  removeIPv6Guard(r);
  purgeIPv6Guard(r);
  EXPECT_EQ(r.calls, (std::vector<std::vector<std::string>>{{"nft", "-f", "-"},
                                                            {"nft", "delete", "table", "ip6", "q7_v6guard"},
                                                            {"nft", "delete", "table", "ip6", "q7_v6guard"},
                                                            {"nft", "delete", "table", "inet", "q7_v6guard"}}));
  // The ip6 family: an inet table would make the host track and reassemble
  // IPv4 too.
  EXPECT_EQ(r.inputs[0],
            "table ip6 q7_v6guard\n"
            "delete table ip6 q7_v6guard\n"
            "table ip6 q7_v6guard {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\tjump guard\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\tjump guard\n"
            "\t}\n"
            "\tchain guard {\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tip6 daddr { ::1, fe80::/10, ff00::/8 } accept\n"
            "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
            "nd-redirect } accept\n"
            "\t\tct direction reply accept\n"
            "\t\tmeta l4proto tcp reject with tcp reset\n"
            "\t\treject with icmpv6 admin-prohibited\n"
            "\t}\n"
            "}\n");
  EXPECT_EQ(r.inputs[1], "");

  r.result = CommandResult{false, "", "Error: syntax error\n", Error("exit status 1")};
  auto st = installIPv6Guard(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nft -f -: exit status 1: Error: syntax error");
}

// The real nft accepts the ruleset, replaces a table left behind (whatever
// it holds) in one go, and the removal leaves nothing; the purge also takes
// a table an earlier build left in the inet family.
TEST(IPv6Guard, RealNftReplacesALeftoverTable) {
  Q7_RUN_IN_NETNS([] {
    auto& nft = systemRunner();
    if (!nft.run({"nft", "list", "tables"}).ok) {
      std::printf("nft unavailable; skipped\n");
      return;
    }
    ASSERT_TRUE(nft.run({"nft", "add", "table", "ip6", "q7_v6guard"}).ok);
    ASSERT_TRUE(nft.run({"nft", "add", "chain", "ip6", "q7_v6guard", "stale"}).ok);
    auto st = installIPv6Guard(nft);
    ASSERT_TRUE(st) << st.error().message();
    auto listed = nft.run({"nft", "list", "table", "ip6", "q7_v6guard"});
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.stdoutText.find("stale"), std::string::npos);
    EXPECT_NE(listed.stdoutText.find("reject with icmpv6 admin-prohibited"), std::string::npos) << listed.stdoutText;
    ASSERT_TRUE(installIPv6Guard(nft));  // again over its own table
    removeIPv6Guard(nft);
    EXPECT_FALSE(nft.run({"nft", "list", "table", "ip6", "q7_v6guard"}).ok);

    ASSERT_TRUE(installIPv6Guard(nft));
    ASSERT_TRUE(nft.run({"nft", "add", "table", "inet", "q7_v6guard"}).ok);
    purgeIPv6Guard(nft);
    EXPECT_FALSE(nft.run({"nft", "list", "table", "ip6", "q7_v6guard"}).ok);
    EXPECT_FALSE(nft.run({"nft", "list", "table", "inet", "q7_v6guard"}).ok);
    purgeIPv6Guard(nft);  // nothing left: still quiet
  });
}

}  // namespace
}  // namespace q7

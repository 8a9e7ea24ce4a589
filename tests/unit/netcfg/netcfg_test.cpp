#include "netcfg/netcfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/gotext.h"

namespace q7 {
namespace {

using Argv = std::vector<std::string>;

// Records every command; answers from a script keyed by the joined command
// line, success with empty output otherwise.
class RecordingRunner : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const Argv& argv, const CommandOptions&) override {
    calls.push_back(argv);
    // Joining loses the word boundaries, so tests that care about them look at calls instead.
    std::string line = joinStrings(argv, " ");
    if (auto it = script.find(line); it != script.end()) return it->second;
    return CommandResult{true, "", "", Error()};
  }
  // Replaces any earlier answer for the same line; the status becomes the text of the error, as in
  // "exit status 2".
  void fails(const std::string& line, int status, const std::string& output) {
    script[line] = CommandResult{false, "", output, Error("exit status " + std::to_string(status))};
  }
  void answers(const std::string& line, const std::string& out) { script[line] = CommandResult{true, out, out, Error()}; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(joinStrings(c, " "));
    return out;
  }

  std::vector<Argv> calls;
  // Stays in force when a test clears calls, so a scripted failure also reaches a later Close.
  std::map<std::string, CommandResult> script;
};

constexpr const char* kShowDefault = "ip route show default";
constexpr const char* kKillSwitchProbe = "nft list set inet q7_killswitch direct4";
constexpr const char* kListSet = "nft list set inet fw4 q7_direct4";

struct NetcfgTest : ::testing::Test {
  RecordingRunner run;
  Netcfg net{"q7", run};
  void SetUp() override {
    run.answers(kShowDefault, "default via 192.168.1.1 dev wan proto static metric 10\n");
    run.fails(kKillSwitchProbe, 1, "Error: No such file or directory");  // no kill switch holds
  }
};

TEST_F(NetcfgTest, UpAddsAddressMtuAndLink) {
  ASSERT_TRUE(net.Up("10.7.0.2", 1380));
  // A bare address goes in as /32, and the MTU is set before the link comes up.
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"ip addr add 10.7.0.2/32 dev q7", "ip link set dev q7 mtu 1380",
                                                   "ip link set dev q7 up"}));
}

TEST_F(NetcfgTest, IpFailureCarriesArgumentsStatusAndTrimmedOutput) {
  // The two trailing newlines are there to prove that the message carries trimmed output.
  run.fails("ip link set dev q7 mtu 1380", 2, "Error: mtu greater than device maximum.\n\n");
  auto st = net.Up("10.7.0.2", 1380);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ip link set dev q7 mtu 1380: exit status 2: Error: mtu greater than device maximum.");
  // The plain exit status stays reachable as the cause, apart from the command text wrapped around
  // it.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "exit status 2");

  // The address went in before the failure, so Close still takes it out.
  run.calls.clear();
  net.Close();
  auto lines = run.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ip addr del 10.7.0.2/32 dev q7"), lines.end());
  EXPECT_EQ(lines.back(), "ip link set dev q7 down");
}

TEST_F(NetcfgTest, CloseWithoutAddressLeavesAddressAlone) {
  // The address was there already, so Up did not add it and Close must not delete it.
  run.fails("ip addr add 10.7.0.2/32 dev q7", 2, "RTNETLINK answers: File exists");
  ASSERT_FALSE(net.Up("10.7.0.2", 1380));
  run.calls.clear();
  net.Close();
  for (const auto& l : run.lines()) EXPECT_EQ(l.find("ip addr del"), std::string::npos) << l;
}

TEST_F(NetcfgTest, PinHostRouteThroughGatewayOrDevice) {
  ASSERT_TRUE(net.PinHostRoute(IPv4{203, 0, 113, 7}));
  // The default route is read again for each pin, so the second one follows the new uplink.
  // Without a gateway the route names only the device.
  run.answers(kShowDefault, "default dev ppp0 scope link\n");
  ASSERT_TRUE(net.PinHostRoute(IPv4{203, 0, 113, 8}));
  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             kShowDefault,
                             "ip route replace 203.0.113.7/32 via 192.168.1.1 dev wan",
                             kShowDefault,
                             "ip route replace 203.0.113.8/32 dev ppp0",
                         }));
  EXPECT_EQ(net.hostRoutes(), (std::vector<std::string>{"203.0.113.7/32", "203.0.113.8/32"}));
}

TEST_F(NetcfgTest, DefaultRouteErrors) {
  run.script[kShowDefault] = CommandResult{false, "", "boom", Error("exit status 1")};
  auto st = net.PinHostRoute(IPv4{1, 2, 3, 4});
  ASSERT_FALSE(st);
  // The scripted output "boom" does not appear: this error carries only the exit status, unlike
  // those of the commands that change something.
  EXPECT_EQ(st.error().message(), "read default route: exit status 1");
  EXPECT_EQ(net.WANDevice().error().message(), "read default route: exit status 1");

  // The command now succeeds but prints no route, which gives a different error from a command
  // that fails.
  run.answers(kShowDefault, "");
  st = net.AddDirectRoute("1.2.3.4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no default route found");
  // The failed calls left no record, so there is nothing for Close to remove.
  EXPECT_TRUE(net.hostRoutes().empty());
  EXPECT_TRUE(net.directRoutes().empty());
}

TEST_F(NetcfgTest, WANDeviceIsReadAfreshEachTime) {
  EXPECT_EQ(*net.WANDevice(), "wan");
  run.answers(kShowDefault, "default via 10.0.0.1 dev eth1\n");
  EXPECT_EQ(*net.WANDevice(), "eth1");
}

TEST_F(NetcfgTest, RouteIntoTunSplitsOnlyTheExactDefaultPrefix) {
  // The default prefix goes in as two /1 halves. Being longer prefixes, they win over an existing
  // default route without replacing it.
  ASSERT_TRUE(net.RouteIntoTun("0.0.0.0/0"));
  // The comparison is on the exact text, so the same prefix with spaces is not split but passed on
  // as given.
  ASSERT_TRUE(net.RouteIntoTun(" 0.0.0.0/0 "));
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"ip route replace 0.0.0.0/1 dev q7",
                                                   "ip route replace 128.0.0.0/1 dev q7",
                                                   "ip route replace  0.0.0.0/0  dev q7"}));
  EXPECT_EQ(run.calls[2][3], " 0.0.0.0/0 ");  // one word, untouched

  run.calls.clear();
  net.Close();
  auto lines = run.lines();
  // Close has more to do after these three deletions, so the rest of the log is not compared here.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ip route del 0.0.0.0/1 dev q7");
  EXPECT_EQ(lines[1], "ip route del 128.0.0.0/1 dev q7");
  EXPECT_EQ(lines[2], "ip route del  0.0.0.0/0  dev q7");
}

TEST_F(NetcfgTest, RouteIntoTunKeepsTheHalfThatWentIn) {
  // The first half is already in when the second fails. It must stay on record, or Close could not
  // remove it.
  run.fails("ip route replace 128.0.0.0/1 dev q7", 2, "Error: Nexthop device is not up.");
  auto st = net.RouteIntoTun("0.0.0.0/0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ip route replace 128.0.0.0/1 dev q7: exit status 2: Error: Nexthop device is not up.");
  EXPECT_EQ(net.routes(), (std::vector<std::string>{"0.0.0.0/1"}));
}

TEST_F(NetcfgTest, DirectRoutesNormalizeAndMirrorIntoTheSet) {
  ASSERT_TRUE(net.AddDirectRoute(" 5.6.7.8 "));
  ASSERT_TRUE(net.AddDirectRoute("5.6.7.8/24"));
  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             kShowDefault,
                             "ip route replace 5.6.7.8/32 via 192.168.1.1 dev wan",
                             kListSet,
                             "nft add element inet fw4 q7_direct4 { 5.6.7.8/32 }",
                             kKillSwitchProbe,
                             kShowDefault,
                             "ip route replace 5.6.7.0/24 via 192.168.1.1 dev wan",
                             "nft add element inet fw4 q7_direct4 { 5.6.7.0/24 }",
                         }));
  EXPECT_EQ(run.calls[3], (Argv{"nft", "add", "element", "inet", "fw4", "q7_direct4", "{", "5.6.7.8/32", "}"}));

  auto st = net.AddDirectRoute("2001:db8::/32");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid direct route \"2001:db8::/32\"");
  EXPECT_EQ(net.directRoutes(), (std::vector<std::string>{"5.6.7.8/32", "5.6.7.0/24"}));

  run.calls.clear();
  net.ReassertDirectSet();
  EXPECT_EQ(run.lines(), (std::vector<std::string>{kListSet, "nft add element inet fw4 q7_direct4 { 5.6.7.8/32 }",
                                                   "nft add element inet fw4 q7_direct4 { 5.6.7.0/24 }"}));
}

TEST_F(NetcfgTest, WithoutTheSetOnlyTheProbeRuns) {
  run.fails(kListSet, 1, "Error: No such file or directory");
  ASSERT_TRUE(net.AddDirectRoute("5.6.7.8"));
  ASSERT_TRUE(net.AddDirectRoute("9.9.9.0/24"));
  net.ReassertDirectSet();
  net.ReassertDirectSet();
  net.Close();
  std::vector<std::string> nft;
  for (const auto& l : run.lines())
    if (l.rfind("nft", 0) == 0) nft.push_back(l);
  // One remembered probe for add/flush (and one for the kill switch), plus a
  // fresh test per reassertion.
  EXPECT_EQ(nft, (std::vector<std::string>{kListSet, kKillSwitchProbe, kListSet, kListSet}));
}

// While a kill switch holds, every direct route goes into its set as well,
// so that it still leaves through the WAN.
TEST_F(NetcfgTest, DirectRoutesIntoAHoldingKillSwitch) {
  run.script.erase(kKillSwitchProbe);
  ASSERT_TRUE(net.AddDirectRoute("5.6.7.8"));
  ASSERT_TRUE(net.AddDirectRoute("9.9.9.0/24"));
  std::vector<std::string> ks;
  for (const auto& l : run.lines())
    if (l.find("q7_killswitch") != std::string::npos) ks.push_back(l);
  EXPECT_EQ(ks, (std::vector<std::string>{kKillSwitchProbe, "nft add element inet q7_killswitch direct4 { 5.6.7.8/32 }",
                                          "nft add element inet q7_killswitch direct4 { 9.9.9.0/24 }"}));
}

TEST_F(NetcfgTest, ReassertWithoutDirectRoutesDoesNothing) {
  // With no prefix on record even the probe is skipped.
  net.ReassertDirectSet();
  EXPECT_TRUE(run.calls.empty());
}

TEST_F(NetcfgTest, CloseRemovesEverythingInOrderOnce) {
  ASSERT_TRUE(net.Up("10.7.0.2", 1380));
  ASSERT_TRUE(net.PinHostRoute(IPv4{203, 0, 113, 7}));
  ASSERT_TRUE(net.RouteIntoTun("10.0.0.0/8"));
  ASSERT_TRUE(net.AddDirectRoute("5.6.7.8"));
  ASSERT_TRUE(net.AddDirectRoute("5.6.7.8"));  // duplicates are the caller's business
  run.calls.clear();
  run.fails("ip route del 10.0.0.0/8 dev q7", 2, "RTNETLINK answers: No such process");  // ignored

  net.Close();
  // The failed first deletion does not stop the others. The doubled direct route is deleted twice
  // because the record is not merged, while one flush empties the whole set, with no new probe.
  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             "ip route del 10.0.0.0/8 dev q7",
                             "ip route del 203.0.113.7/32",
                             "ip route del 5.6.7.8/32",
                             "ip route del 5.6.7.8/32",
                             "nft flush set inet fw4 q7_direct4",
                             "ip addr del 10.7.0.2/32 dev q7",
                             "ip link set dev q7 down",
                         }));
  EXPECT_TRUE(net.directRoutes().empty());
  // The tunnel route stays listed after Close, so the silence of the second Close below does not
  // come from empty lists.
  EXPECT_EQ(net.routes().size(), 1u);

  run.calls.clear();
  net.Close();
  EXPECT_TRUE(run.calls.empty());
}

TEST(PurgeInterface, DeletesTheLinkAndIgnoresFailure) {
  RecordingRunner run;
  run.fails("ip link del q7", 1, "Cannot find device \"q7\"");
  PurgeInterface("q7", run);
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"ip link del q7"}));
}

TEST(ParseDefaultRoute, Table) {
  struct Case {
    const char* out;
    // An empty string means a route without a next hop.
    const char* gw;
    const char* dev;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1", "eth0"},
      {"default dev pppoe-wan scope link\n", "", "pppoe-wan"},
      {"default via 10.0.0.1 dev wan\ndefault via 10.0.0.2 dev wan2\n", "10.0.0.1", "wan"},  // first line decides
      {"default via 10.0.0.1\ndefault via 10.0.0.2 dev wan2\n", "10.0.0.2", "wan2"},         // a line needs a device
      {"default via 1.1.1.1 dev a via 2.2.2.2 dev b", "2.2.2.2", "b"},                      // later words win
      {"  default   via\t10.0.0.1   dev   eth0  ", "10.0.0.1", "eth0"},
  };
  for (const auto& c : cases) {
    auto r = parseDefaultRoute(c.out);
    ASSERT_TRUE(r) << c.out;
    EXPECT_EQ(r->gateway, c.gw) << c.out;
    EXPECT_EQ(r->device, c.dev) << c.out;
  }
  // A dev with no name after it counts as no device. Lines without a device are passed over, and
  // if none is left the result is an error.
  for (const char* bad : {"", "\n\n", "default via 10.0.0.1\n", "default via 10.0.0.1 dev"}) {
    auto r = parseDefaultRoute(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "no default route found");
  }
}

TEST(NormalizeCIDR, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not ok
  } cases[] = {
      {"5.6.7.8", "5.6.7.8/32"},
      {" \t5.6.7.8\n", "5.6.7.8/32"},
      {"5.6.7.8/24", "5.6.7.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"::ffff:1.2.3.4", "1.2.3.4/32"},
      {"::ffff:1.2.3.4/120", "1.2.3.0/24"},
      {"", nullptr},
      {"   ", nullptr},
      {"2001:db8::1", nullptr},
      {"2001:db8::/32", nullptr},
      {"example.com", nullptr},
      {"1.2.3.4/33", nullptr},
      {"1.2.3.4/", nullptr},
      {"1.2.3/24", nullptr},
      {"1.2.3.4/-1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalizeCIDR(c.in);
    if (c.want == nullptr) {
      // The message is printed only when r unexpectedly holds a value; value_or keeps the
      // expression valid for the other case too.
      EXPECT_FALSE(r) << c.in << " gave " << r.value_or("");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace q7

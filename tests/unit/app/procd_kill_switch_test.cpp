#include "app/procd_kill_switch.h"

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace q7 {
namespace {

using Lines = std::vector<std::string>;

TEST(ProcdKillSwitch, ReadsWebAndKillSwitchOptions) {
  struct Case {
    const char* text;
    bool standalone, enabled;
  } cases[] = {
      {"config q7 'main'\n\toption web ':911'\n\toption kill_switch '1'\n", false, true},
      {"config q7 'main'\n\toption web ''\n\toption kill_switch '1'\n", true, true},
      {"config q7 'main'\n\toption web ''\n\toption kill_switch 'on'\n\toption link 'q7://h:1/k'\n", true, true},
      {"config q7 'main'\n\toption web ''\n\toption kill_switch '0'\n", true, false},
      {"config q7 'main'\n\toption web ''\n", true, false},
      {"config q7 'main'\n", true, false},  // no panel named: procd runs the tunnel
      {"\toption web\t\"192.168.1.1:911\"\n\toption kill_switch yes\n", false, true},
      {"\toption webui ''\n\toption web ':911'\n\toption kill_switch_x '1'\n", false, false},
      {"\t# option web ''\n\toption web ':911'\n", false, false},
  };
  for (const auto& c : cases) {
    auto ks = procdKillSwitchFromUCIText(c.text);
    EXPECT_EQ(ks.standalone, c.standalone) << c.text;
    EXPECT_EQ(ks.enabled, c.enabled) << c.text;
  }
  EXPECT_FALSE(procdKillSwitchFromUCI("/nonexistent/q7").standalone);
}

class Recorder : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
    lines.push_back(joinStrings(argv, " "));
    if (argv[0] == "nft" && argv[1] == "-f" && failInstall) return {false, "", "Error: no nft\n", Error("exit status 1")};
    return {true, "", "", Error()};
  }
  Lines lines;
  bool failInstall = false;
};

// The table follows the run: installed before it for a full route with the
// switch on, kept when it fails, removed when it was stopped; a leftover is
// cleared when the switch is off or the route is narrower; a panel's child
// leaves the panel's table alone.
TEST(ProcdKillSwitch, BeginAndEnd) {
  const std::string install = "nft -f -", remove = "nft delete table inet q7_killswitch";
  struct Case {
    const char* what;
    ProcdKillSwitch ks;
    std::string route;
    Status result;
    Lines table;  // the nft commands, begin and end
  } cases[] = {
      {"stopped by the service", {true, true}, "0.0.0.0/0", {}, {install, remove}},
      {"failed: procd starts the next run", {true, true}, "0.0.0.0/0", fail("open session: node is down"), {install}},
      {"switch off clears a leftover", {true, false}, "0.0.0.0/0", {}, {remove}},
      {"a narrower route clears a leftover", {true, true}, "10.0.0.0/8", {}, {remove}},
      {"the panel's child", {false, true}, "0.0.0.0/0", {}, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    Lines log;
    bool held = procdKillSwitchBegin(c.ks, c.route, "10.77.0.2", r, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(held, !c.table.empty() && c.table[0] == install) << c.what;
    procdKillSwitchEnd(held, c.result, r);
    Lines table;
    for (const auto& l : r.lines)
      if (l.starts_with("nft")) table.push_back(l);
    EXPECT_EQ(table, c.table) << c.what;
    EXPECT_EQ(log.size(), c.table.size() > 0 && c.table[0] == install ? 1u : 0u) << c.what;
  }
  Recorder r;
  r.failInstall = true;
  Lines log;
  EXPECT_FALSE(
      procdKillSwitchBegin({true, true}, "0.0.0.0/0", "10.77.0.2", r, [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(log, Lines{"kill switch: not installed, traffic may leave outside the tunnel: nft -f -: exit status 1: "
                       "Error: no nft"});
}

}  // namespace
}  // namespace q7

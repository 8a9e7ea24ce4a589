#include "panel/kill_switch_keeper.h"

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace q7 {
namespace {

using Lines = std::vector<std::string>;

// nft as a table that exists or not; `-f -` fails when told to.
class FakeNft : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
    std::string line = joinStrings(argv, " ");
    lines.push_back(line);
    if (line == "nft -f -") {
      if (failInstall) return {false, "", "Error: Could not process rule\n", Error("exit status 1")};
      present = true;
    } else if (line == "nft delete table inet q7_killswitch") {
      bool was = present;
      present = false;
      return {was, "", "", was ? Error() : Error("exit status 1")};
    } else if (line == "nft list table inet q7_killswitch") {
      return {present, "", "", present ? Error() : Error("exit status 1")};
    }
    return {true, "", "", Error()};
  }
  Lines take() { return std::exchange(lines, {}); }
  Lines lines;
  bool present = false;
  bool failInstall = false;
};

webConfig settings(bool killSwitch, const char* mode = "full") {
  webConfig c;
  c.Link = "q7://ctl.q7.test:8603/KEY";
  c.RouteMode = mode;
  c.KillSwitch = killSwitch;
  return c;
}

struct Keeper {
  FakeNft nft;
  Lines hosts;
  killSwitchKeeper k{nft, [this](const std::string& host) {
                       hosts.push_back(host);
                       return KillSwitchPlan{};
                     }};
};

const Lines kInstall = {"nft -f -"};
const Lines kRemove = {"nft delete table inet q7_killswitch"};

TEST(KillSwitchKeeper, HeldFromConnectUntilDisconnect) {
  Keeper t;
  ASSERT_TRUE(t.k.engage(settings(true)));
  EXPECT_TRUE(t.k.active());
  EXPECT_EQ(t.nft.take(), kInstall);
  EXPECT_EQ(t.hosts, Lines{"ctl.q7.test"});
  // A save that keeps the switch on changes nothing while it holds.
  t.k.settingsChanged(settings(true), true);
  EXPECT_EQ(t.nft.take(), Lines{});
  t.k.release();
  EXPECT_FALSE(t.k.active());
  EXPECT_FALSE(t.nft.present);
  EXPECT_EQ(t.nft.take(), kRemove);
  t.k.release();  // once only
  EXPECT_EQ(t.nft.take(), Lines{});
}

// Off, or on with a route mode that leaves traffic outside the tunnel on
// purpose: no table.
TEST(KillSwitchKeeper, OnlyForTheFullRouteMode) {
  for (auto c : {settings(false), settings(true, "limited"), settings(true, "off"), settings(true, "Full")}) {
    Keeper t;
    ASSERT_TRUE(t.k.engage(c));
    EXPECT_FALSE(t.k.active()) << c.RouteMode;
    EXPECT_EQ(t.nft.take(), Lines{}) << c.RouteMode;
  }
}

TEST(KillSwitchKeeper, SwitchingFollowsTheSettings) {
  struct Case {
    const char* what;
    bool activeBefore;
    webConfig saved;
    bool tunnelWanted;
    Lines commands;
    bool activeAfter;
  } cases[] = {
      {"switched off while held", true, settings(false), true, kRemove, false},
      {"route mode narrowed while held", true, settings(true, "limited"), true, kRemove, false},
      {"switched on while the tunnel is wanted", false, settings(true), true, kInstall, true},
      {"switched on with no tunnel wanted", false, settings(true), false, {}, false},
      {"off and not held", false, settings(false), true, {}, false},
  };
  for (const auto& c : cases) {
    Keeper t;
    if (c.activeBefore) {
      ASSERT_TRUE(t.k.engage(settings(true)));
    }
    t.nft.take();
    t.k.settingsChanged(c.saved, c.tunnelWanted);
    EXPECT_EQ(t.nft.take(), c.commands) << c.what;
    EXPECT_EQ(t.k.active(), c.activeAfter) << c.what;
  }
}

TEST(KillSwitchKeeper, ALeftoverTableIsReplacedOrRemovedAtStart) {
  const Lines probe = {"nft list table inet q7_killswitch"};
  struct Case {
    bool leftover;
    webConfig c;
    Lines commands;
    bool active;
  } cases[] = {
      {true, settings(true), {probe[0], kInstall[0]}, true},
      {true, settings(false), {probe[0], kRemove[0]}, false},
      {false, settings(true), probe, false},
  };
  for (const auto& c : cases) {
    Keeper t;
    t.nft.present = c.leftover;
    t.k.adoptLeftover(c.c);
    EXPECT_EQ(t.nft.take(), c.commands);
    EXPECT_EQ(t.k.active(), c.active);
    EXPECT_EQ(t.nft.present, c.active);
  }
}

TEST(KillSwitchKeeper, AFailedInstallHoldsNothing) {
  Keeper t;
  t.nft.failInstall = true;
  auto st = t.k.engage(settings(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nft -f -: exit status 1: Error: Could not process rule");
  EXPECT_FALSE(t.k.active());
}

}  // namespace
}  // namespace q7

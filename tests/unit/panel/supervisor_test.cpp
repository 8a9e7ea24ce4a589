#include "panel/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file_util.h"

// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TunnelCommand, ArgumentsFollowTheSettings) {
  struct Case {
    TunnelSettings s;
    std::vector<std::string> args;
  } cases[] = {
      {{.transport = "udp", .routeMode = "full"}, {"-connect", "-transport", "udp", "-route", "0.0.0.0/0"}},
      {{.transport = "ws", .node = "  ", .routeMode = "limited", .routeCIDR = ""}, {"-connect", "-transport", "ws"}},
      {{.transport = "tcp", .node = " n2 ", .routeMode = "limited", .routeCIDR = " 10.0.0.0/24 "},
       {"-connect", "-transport", "tcp", "-node", "n2", "-route", "10.0.0.0/24"}},
      {{.transport = "udp", .routeMode = "Full", .ruDirect = true, .torrentBypass = true},
       {"-connect", "-transport", "udp", "-ru-direct", "-torrent-bypass"}},
      {{.transport = "", .routeMode = "off"}, {"-connect", "-transport", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelCommand("q7://h:8603/SECRETKEY", c.s).args, c.args);
}

TEST(TunnelCommand, EchoShowsTheLinkMasked) {
  auto tc = tunnelCommand("q7://vpn.example:8603/SECRETKEY",
                          {.transport = "udp", .node = "n1", .routeMode = "full", .torrentBypass = true});
  EXPECT_EQ(tc.echo, "$ q7d -connect -link q7://vpn.example:8603/*** -transport udp -node n1 -route 0.0.0.0/0 "
                     "-torrent-bypass");
  for (const auto& a : tc.args) EXPECT_EQ(a.find("SECRETKEY"), std::string::npos);
}

// A stand-in for the program: a script that records its arguments, what
// arrived on fd 3 and whether Q7_LINK_FD was set, then behaves as told by
// its environment.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q7supXXXXXX";
    dir_ = mkdtemp(tmpl);
    exe_ = dir_ + "/fake-q7d";
    std::ofstream(exe_) << "#!/bin/sh\n"
                           "echo \"$*\" > " << dir_ << "/args\n"
                           "cat <&3 > " << dir_ << "/link\n"
                           "echo \"fd=$Q7_LINK_FD\" > " << dir_ << "/env\n"
                           "case \"$FAKE_MODE\" in\n"
                           "  exit1) echo failing; exit 1 ;;\n"
                           "  lines) i=0; while [ $i -lt 700 ]; do echo \"out $i\"; i=$((i+1)); done; exit 0 ;;\n"
                           "  stubborn) trap '' TERM; echo ready; while :; do sleep 0.05; done ;;\n"
                           "  *) trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done ;;\n"
                           "esac\n";
    chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    unsetenv("FAKE_MODE");
    fs::remove_all(dir_);
  }
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return pred();
  }
  static bool logHas(const ringLog& log, const std::string& tail) {
    for (const auto& l : log.snapshot())
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
  }
  std::string dir_, exe_;
  TunnelSettings settings_{.link = " vpn.example:8603/SECRETKEY ", .transport = "udp", .routeMode = "full"};
};

TEST_F(Supervisor, StartHandsTheLinkOverOutsideTheCommandLineAndStopEndsTheChild) {
  ringLog log(600);
  tunnelSupervisor sup(exe_, log);
  ASSERT_TRUE(sup.start(settings_));
  EXPECT_TRUE(sup.running());
  ASSERT_TRUE(eventually([&] { return logHas(log, " ready"); }));
  EXPECT_EQ(*readFile(dir_ + "/args"), "-connect -transport udp -route 0.0.0.0/0\n");
  EXPECT_EQ(*readFile(dir_ + "/link"), "q7://vpn.example:8603/SECRETKEY");
  EXPECT_EQ(*readFile(dir_ + "/env"), "fd=3\n");

  auto second = sup.start(settings_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "туннель уже запущен");
  EXPECT_TRUE(logHas(log, " ready")) << "a refused start leaves the log alone";

  ASSERT_TRUE(sup.stop());
  EXPECT_FALSE(sup.running());
  auto lines = log.snapshot();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().substr(9), "$ q7d -connect -link q7://vpn.example:8603/*** -transport udp -route 0.0.0.0/0");
  EXPECT_EQ(lines.back().substr(9), "туннель остановлен");
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRETKEY"), std::string::npos) << l;
  EXPECT_TRUE(sup.stop()) << "stopping without a child succeeds";
}

TEST_F(Supervisor, ChildThatFailsByItselfIsReported) {
  setenv("FAKE_MODE", "exit1", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log);
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(eventually([&] { return !sup.running(); }));
  ASSERT_TRUE(eventually([&] { return logHas(log, "туннель завершился: exit status 1"); }));
  EXPECT_TRUE(logHas(log, " failing"));
  // A new start after the exit is accepted and empties the log first.
  unsetenv("FAKE_MODE");
  ASSERT_TRUE(sup.start(settings_));
  EXPECT_FALSE(logHas(log, " failing"));
  sup.stop();
}

TEST_F(Supervisor, OutputBeyondTheLogBoundKeepsTheNewestLines) {
  setenv("FAKE_MODE", "lines", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log);
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(eventually([&] { return logHas(log, "туннель остановлен"); }));
  auto lines = log.snapshot();
  EXPECT_EQ(lines.size(), 600u);
  EXPECT_TRUE(logHas(log, " out 699"));
}

TEST_F(Supervisor, StubbornChildIsKilled) {
  setenv("FAKE_MODE", "stubborn", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log, {.term = 300ms, .kill = 5000ms});
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(eventually([&] { return logHas(log, " ready"); }));
  ASSERT_TRUE(sup.stop());
  EXPECT_FALSE(sup.running());
  EXPECT_TRUE(logHas(log, "туннель завершился: signal: killed"));
}

TEST_F(Supervisor, StartFailures) {
  ringLog log(600);
  tunnelSupervisor missing(dir_ + "/no-such-program", log);
  auto st = missing.start(settings_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(missing.running());
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(log.snapshot()[0].substr(9, 12), "$ q7d -conne");

  tunnelSupervisor sup(exe_, log);
  auto noLink = sup.start({.link = "   ", .transport = "udp"});
  ASSERT_FALSE(noLink);
  EXPECT_EQ(noLink.error().message(), "не задана ссылка q7://");
}

}  // namespace
}  // namespace q7

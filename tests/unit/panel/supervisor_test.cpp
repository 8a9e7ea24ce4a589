/*
 * Starts a real child process, a shell script written by the fixture, and checks how the
 * supervisor passes it settings, logs its output, stops it and restarts it after a failure. Tests
 * follow progress through the log, since the child and the supervisor work concurrently with the
 * test body. The restart tests add a manual clock, so back-offs of up to a minute pass at once;
 * each advances it after seeing both the announcement and the sleeper. The tests of the command
 * line and the delay formula need no process.
 */
#include "panel/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
  // Comparing the whole vector also proves that the link is not among the arguments, where other
  // processes could read it.
  for (const auto& c : cases) EXPECT_EQ(tunnelCommand("q7://h:8603/SECRETKEY", c.s).args, c.args);
}

// The echo is a line for the log, not the command that is run: it shows a -link option, masked
// after the host, that the real arguments do not have.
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
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/q7supXXXXXX";
    dir_ = mkdtemp(tmpl);
    exe_ = dir_ + "/fake-q7d";
    // The script writes its pid, arguments, link and environment before it prints "ready", so a
    // test that has seen "ready" can read those files. Its cat on fd 3 ends at end of file, so the
    // supervisor has to close its end of the pipe or the script hangs there. FAKE_MODE then
    // selects the ending: a failure at once, a failure on request, 700 lines and success, deafness
    // to TERM, or by default a clean exit on TERM.
    std::ofstream(exe_) << "#!/bin/sh\n"
                           "echo $$ > " << dir_ << "/pid\n"
                           "echo \"$*\" > " << dir_ << "/args\n"
                           "cat <&3 > " << dir_ << "/link\n"
                           "echo \"fd=$Q7_LINK_FD\" > " << dir_ << "/env\n"
                           "case \"$FAKE_MODE\" in\n"
                           "  exit1) echo failing; exit 1 ;;\n"
                           "  untildie) echo ready; until [ -e " << dir_ << "/die ]; do sleep 0.02; done; rm " << dir_
                        << "/die; exit 1 ;;\n"
                           "  lines) i=0; while [ $i -lt 700 ]; do echo \"out $i\"; i=$((i+1)); done; exit 0 ;;\n"
                           "  stubborn) trap '' TERM; echo ready; while :; do sleep 0.05; done ;;\n"
                           "  *) trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done ;;\n"
                           "esac\n";
    chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    // The variable belongs to the whole test process and would otherwise select the child's
    // behaviour in the next test.
    unsetenv("FAKE_MODE");
    fs::remove_all(dir_);
  }
  // Polls in real time, up to 400 times 25 ms, about ten seconds, with one last look at the end.
  // It returns as soon as the condition holds, so the long limit costs time only on failure.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return pred();
  }
  // Matches the end of a line, so the time stamp in front need not be known. The leading space in
  // tails such as " ready" makes the match begin at a word.
  static bool logHas(const ringLog& log, const std::string& tail) {
    for (const auto& l : log.snapshot())
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
  }
  std::string dir_, exe_;
  TunnelSettings settings_{.link = " vpn.example:8603/SECRETKEY ", .transport = "udp", .routeMode = "full"};
};

TEST_F(Supervisor, StartHandsTheLinkOverOutsideTheCommandLineAndStopEndsTheChild) {
  // The log is declared before the supervisor that writes to it, so it is destroyed after it. Keep
  // this order in each test.
  ringLog log(600);
  tunnelSupervisor sup(exe_, log);
  ASSERT_TRUE(sup.start(settings_));
  EXPECT_TRUE(sup.running());
  ASSERT_TRUE(eventually([&] { return logHas(log, " ready"); }));
  EXPECT_EQ(*readFile(dir_ + "/args"), "-connect -transport udp -route 0.0.0.0/0\n");
  // The full secret arrives through the descriptor, while the args file above shows that the
  // command line lacks it.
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
  // Nine characters are skipped: the eight of "HH:MM:SS" and one space.
  EXPECT_EQ(lines.front().substr(9), "$ q7d -connect -link q7://vpn.example:8603/*** -transport udp -route 0.0.0.0/0");
  // The default script answers TERM with exit status 0, which is logged as a stop. A child that
  // has to be killed gets a different last line.
  EXPECT_EQ(lines.back().substr(9), "туннель остановлен");
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRETKEY"), std::string::npos) << l;
  EXPECT_TRUE(sup.stop()) << "stopping without a child succeeds";
}

TEST(ReconnectDelay, DoublesFromOneSecondToAMinute) {
  // The delay is 2^(attempt-1) seconds, capped at 60: attempt 6 gives 32, and attempt 7 would give
  // 64 and is cut.
  const int want[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int attempt = 1; attempt <= 9; ++attempt)
    EXPECT_EQ(reconnectDelay(attempt), std::chrono::seconds(want[attempt - 1])) << attempt;
  // Plain doubling or shifting would overflow long before attempt 1000, so the cap must hold for
  // large counts too.
  EXPECT_EQ(reconnectDelay(1000), 60s);
}

// Back-off waits run on a manual clock: the supervisor sleeps on it, and the
// test moves time on once it sees the attempt announced and the sleeper.
class Reconnect : public Supervisor {
 protected:
  SupervisorOptions options() {
    SupervisorOptions o;
    o.clock = &clock_;
    // The clock and the value behind the callback are fixture members, so they outlive a
    // supervisor declared in a test body.
    o.connectedSince = [this]() -> std::optional<WallTime> {
      // The lock lets the test change the value while the supervisor may be reading it from its
      // own thread.
      std::lock_guard lk(mu_);
      return connected_;
    };
    return o;
  }
  void setConnected(std::optional<WallTime> t) {
    std::lock_guard lk(mu_);
    connected_ = t;
  }
  // The attempt line has been written and the supervisor sleeps on its back-off.
  bool announced(const ringLog& log, const std::string& line) {
    // Both conditions are needed. With the line alone, the test could advance the clock before the
    // sleep begins, and the back-off would then count from the later time and not end.
    return eventually([&] { return logHas(log, line) && clock_.sleepers() == 1; });
  }
  static int count(const ringLog& log, const std::string& needle) {
    int n = 0;
    // Counts lines that contain the text, not its occurrences.
    for (const auto& l : log.snapshot()) n += l.find(needle) != std::string::npos;
    return n;
  }
  ManualClock clock_;
  std::mutex mu_;
  std::optional<WallTime> connected_;
};

TEST_F(Reconnect, FailingChildIsRestartedWithADoublingBackOff) {
  // Set before start(), because the child inherits the environment as it is at launch.
  setenv("FAKE_MODE", "exit1", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log, options());
  ASSERT_TRUE(sup.start(settings_));
  const char* delays[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  // Each pass waits for one announced back-off, checks the state during it, then moves the clock
  // on so that the next run fails in turn.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const std::string line =
        std::string("переподключение через ") + delays[attempt - 1] + " (попытка " + std::to_string(attempt) + ")";
    ASSERT_TRUE(announced(log, line)) << line;
    EXPECT_EQ(log.snapshot().back().substr(9), line);
    EXPECT_FALSE(sup.running());
    EXPECT_TRUE(sup.reconnecting());
    // The first start counts as a run, so when attempt n is announced n runs have already failed.
    EXPECT_EQ(count(log, "$ q7d -connect"), attempt) << "one run per attempt so far";
    if (attempt == 1) {
      // A pending restart counts as started, although no child is running at this moment.
      auto again = sup.start(settings_);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "туннель уже запущен");
    }
    if (attempt == 3) {
      // A second short of the delay starts nothing.
      clock_.advance(3s);
      // Real time, so that a restart begun too early would have a chance to show in the log.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(count(log, "$ q7d -connect"), 3);
      EXPECT_TRUE(sup.reconnecting());
      clock_.advance(1s);
    } else {
      clock_.advance(reconnectDelay(attempt));
    }
  }
  // Eight restarts after the first start make nine failed runs, which the counts below expect.
  ASSERT_TRUE(announced(log, "(попытка 9)"));
  // Restarts add to the log: each run's output and end stay visible.
  EXPECT_EQ(count(log, " failing"), 9);
  EXPECT_EQ(count(log, "туннель завершился: exit status 1"), 9);
  for (const auto& l : log.snapshot()) EXPECT_EQ(l.find("SECRETKEY"), std::string::npos) << l;
  ASSERT_TRUE(sup.stop());
  EXPECT_FALSE(sup.reconnecting());
}

// A failure resets the attempt count if the run had been connected for at least 30 seconds. The
// connection time comes from the callback and counts only if it belongs to the current run. Each
// step below moves the clock to one side of that rule, and the next announced delay shows which
// way it went.
TEST_F(Reconnect, HalfAMinuteConnectedStartsTheBackOffAfresh) {
  setenv("FAKE_MODE", "untildie", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log, options());
  const WallTime t0 = clock_.now();
  // The script removes this file before it exits, so one call ends one run and the next run does
  // not die at once.
  auto die = [&] { std::ofstream(dir_ + "/die").flush(); };

  // A run that never reports connected.
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(eventually([&] { return count(log, " ready") == 1; }));
  // Ten minutes of running without a connection earn nothing: what counts is time connected, not
  // time alive.
  clock_.advance(10min);
  die();
  ASSERT_TRUE(announced(log, "переподключение через 1s (попытка 1)"));

  // The status still names the connection of an earlier run (older than this
  // run's start): it counts for nothing.
  setConnected(t0);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return count(log, " ready") == 2; }));
  clock_.advance(10min);
  die();
  ASSERT_TRUE(announced(log, "переподключение через 2s (попытка 2)"));

  // Connected a second short of half a minute: the back-off goes on.
  setConnected(t0 + 20min + 3s);
  // Time so far is 10 min + 1 s + 10 min, so these two seconds start the third run at t0 plus 20
  // min 3 s, the connection time set above. It is set beforehand so that it is in place when the
  // run begins.
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return count(log, " ready") == 3; }));
  clock_.advance(29s);
  die();
  ASSERT_TRUE(announced(log, "переподключение через 4s (попытка 3)"));

  // Connected half a minute: the next failure waits one second again.
  setConnected(t0 + 20min + 36s);
  // The third run ended at 20 min 32 s, and four more seconds give 20 min 36 s. The 30 seconds
  // that follow meet the limit exactly, which is enough.
  clock_.advance(4s);
  ASSERT_TRUE(eventually([&] { return count(log, " ready") == 4; }));
  clock_.advance(30s);
  die();
  ASSERT_TRUE(announced(log, "переподключение через 1s (попытка 1)"));
  // The attempt 1 line from the start of the test is still in the log, so two of them prove that a
  // new one was written.
  EXPECT_EQ(count(log, "(попытка 1)"), 2);
  sup.stop();
}

// Only a child ended by a signal (no teardown of its own) is reported as
// killed, before its restart; an exit with a status is not.
TEST_F(Reconnect, KilledChildIsReportedBeforeItsRestart) {
  setenv("FAKE_MODE", "untildie", 1);
  ringLog log(600);
  std::mutex m;
  std::vector<std::string> killed;
  // Starts as true so that the check at the end also fails if the callback is not called.
  bool pendingWhenReported = true;
  // The callback needs the supervisor, which is built later from the options that hold the
  // callback. The pointer closes that circle and is set before start().
  tunnelSupervisor* self = nullptr;
  SupervisorOptions o = options();
  o.childKilled = [&](const std::string& why) {
    // The callback does not run on the test's thread, so what it shares with the test body is
    // locked.
    std::lock_guard lk(m);
    killed.push_back(why);
    pendingWhenReported = self->reconnecting();
  };
  tunnelSupervisor sup(exe_, log, o);
  self = &sup;
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(eventually([&] { return count(log, " ready") == 1; }));
  std::ofstream(dir_ + "/die").flush();
  ASSERT_TRUE(announced(log, "переподключение через 1s (попытка 1)"));
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(killed.empty()) << "exit status 1 is the child's own end";
  }
  clock_.advance(1s);
  // Each run overwrites the pid file before it prints "ready", so after the second "ready" the
  // file names the current process.
  ASSERT_TRUE(eventually([&] { return count(log, " ready") == 2; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ + "/args"); }));
  // Kill the running script itself as a fault would: scanning /proc for its
  // command line can also find a fork of it that is about to exec sleep.
  const auto pidText = readFile(dir_ + "/pid");
  ASSERT_TRUE(pidText);
  const pid_t pid = std::stoi(*pidText);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(announced(log, "переподключение через 2s (попытка 2)"));
  {
    std::lock_guard lk(m);
    // One entry: the exit with status 1 in the first run added none.
    EXPECT_EQ(killed, std::vector<std::string>{"signal: killed"});
    EXPECT_FALSE(pendingWhenReported) << "reported before the back-off begins";
  }
  sup.stop();
}

// A network change cuts short a pending wait but does not reset the attempt count. Without a
// pending restart, before the start or after a stop, it has no effect.
TEST_F(Reconnect, NetworkChangeEndsTheBackOffAtOnce) {
  setenv("FAKE_MODE", "exit1", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log, options());
  sup.networkChanged();  // no restart pending: nothing happens
  ASSERT_TRUE(sup.start(settings_));
  // Four back-offs pass by the clock to reach the fifth, whose 16 seconds are long enough to tell
  // an early restart from one that was due.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(announced(log, "(попытка " + std::to_string(attempt) + ")"));
    clock_.advance(reconnectDelay(attempt));
  }
  ASSERT_TRUE(announced(log, "переподключение через 16s (попытка 5)"));
  sup.networkChanged();
  // Six runs are the first start, four restarts by the clock and this one.
  ASSERT_TRUE(eventually([&] { return count(log, "$ q7d -connect") == 6; })) << "restarted without the clock moving";
  EXPECT_EQ(count(log, "сеть изменилась: переподключение сейчас"), 1);
  // The attempts still count: the next failure waits longer.
  ASSERT_TRUE(announced(log, "переподключение через 32s (попытка 6)"));
  ASSERT_TRUE(sup.stop());
  sup.networkChanged();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(log, "$ q7d -connect"), 6) << "nothing after the stop";
}

TEST_F(Reconnect, StopDuringTheBackOffEndsTheAttemptsAtOnce) {
  setenv("FAKE_MODE", "exit1", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log, options());
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(announced(log, "переподключение через 1s (попытка 1)"));
  ASSERT_TRUE(sup.stop()) << "returns without the clock moving";
  EXPECT_FALSE(sup.reconnecting());
  EXPECT_FALSE(sup.running());
  // stop() has to wake the sleeper too; otherwise the time jump below could still set off a
  // restart.
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 0; }));
  clock_.advance(10min);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(log, "$ q7d -connect"), 1) << "no run after the stop";

  // A new start is accepted, empties the log and counts attempts from one.
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(announced(log, "переподключение через 1s (попытка 1)"));
  // One run in the log, not two, shows that an accepted start empties it. Automatic restarts add
  // to it instead.
  EXPECT_EQ(count(log, "$ q7d -connect"), 1);
}

TEST_F(Reconnect, FailedRestartIsLoggedAndRetried) {
  setenv("FAKE_MODE", "exit1", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log, options());
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(announced(log, "(попытка 1)"));
  // Without the program the restart fails at launch and no child exits. That still uses up an
  // attempt, so the next wait is two seconds.
  fs::remove(exe_);
  clock_.advance(1s);
  ASSERT_TRUE(announced(log, "переподключение через 2s (попытка 2)"));
  EXPECT_EQ(count(log, "туннель не запустился: "), 1);
  EXPECT_TRUE(sup.reconnecting());
  sup.stop();
}

TEST_F(Supervisor, OutputBeyondTheLogBoundKeepsTheNewestLines) {
  setenv("FAKE_MODE", "lines", 1);
  ringLog log(600);
  tunnelSupervisor sup(exe_, log);
  ASSERT_TRUE(sup.start(settings_));
  // Waits for the end line, because output lines are still arriving until then. The command echo
  // and the end line also take room, so the 600 kept lines do not all come from the child.
  ASSERT_TRUE(eventually([&] { return logHas(log, "туннель остановлен"); }));
  auto lines = log.snapshot();
  EXPECT_EQ(lines.size(), 600u);
  EXPECT_TRUE(logHas(log, " out 699"));
  EXPECT_FALSE(sup.reconnecting()) << "an exit with status 0 is not restarted";
}

TEST_F(Supervisor, StubbornChildIsKilled) {
  setenv("FAKE_MODE", "stubborn", 1);
  ringLog log(600);
  // The script ignores TERM, so stop() has to wait out the term period before it kills. A short
  // period keeps the test quick.
  tunnelSupervisor sup(exe_, log, {.term = 300ms, .kill = 5000ms});
  ASSERT_TRUE(sup.start(settings_));
  ASSERT_TRUE(eventually([&] { return logHas(log, " ready"); }));
  ASSERT_TRUE(sup.stop());
  EXPECT_FALSE(sup.running());
  EXPECT_TRUE(logHas(log, "туннель завершился: signal: killed"));
  EXPECT_FALSE(sup.reconnecting()) << "a child killed by stop is not restarted";
  // The end by a signal is the last line, with no "stopped" line after it as there is for a clean
  // exit.
  EXPECT_EQ(log.snapshot().back().substr(9), "туннель завершился: signal: killed");
}

TEST_F(Supervisor, StartFailures) {
  ringLog log(600);
  tunnelSupervisor missing(dir_ + "/no-such-program", log);
  auto st = missing.start(settings_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(missing.running());
  // The command is echoed before the launch is tried. The failure itself goes back to the caller
  // and is not logged by start().
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(log.snapshot()[0].substr(9, 12), "$ q7d -conne");

  tunnelSupervisor sup(exe_, log);
  // The link is trimmed before it is checked, so blanks alone count as no link.
  auto noLink = sup.start({.link = "   ", .transport = "udp"});
  ASSERT_FALSE(noLink);
  EXPECT_EQ(noLink.error().message(), "не задана ссылка q7://");
}

}  // namespace
}  // namespace q7

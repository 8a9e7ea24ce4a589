#include "base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace q7 {
namespace {

using namespace std::chrono_literals;

// One "Name:\tvalue" line of a /proc status text.
std::string statusField(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  return "";
}

CommandOptions limited(std::chrono::milliseconds d) {
  CommandOptions o;
  o.timeLimit = d;
  return o;
}
CommandOptions fed(const std::string& input) {
  CommandOptions o;
  o.input = input;
  return o;
}

bool bitSet(const std::string& hexMask, int sig) { return (std::stoull(hexMask, nullptr, 16) >> (sig - 1)) & 1; }

TEST(SystemRunner, ExitStatusesAndSpawnFailures) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    std::string error;
  } cases[] = {
      {{"true"}, true, ""},
      {{"false"}, false, "exit status 1"},
      {{"sh", "-c", "exit 3"}, false, "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, false, "signal: terminated"},
      {{"q7-no-such-command"}, false, "exec: \"q7-no-such-command\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = systemRunner().run(c.argv, limited(20s));
    EXPECT_EQ(r.ok, c.ok) << c.argv[0];
    if (!c.ok) {
      EXPECT_EQ(r.error.message(), c.error);
    }
  }
  auto out = systemRunner().run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(out.stdoutText, "out\n");
  EXPECT_NE(out.combined.find("err\n"), std::string::npos);
}

// The daemon ignores SIGINT and SIGTERM while it tears down and may block
// signals in the calling thread; none of that reaches a child.
TEST(SystemRunner, ChildStartsWithDefaultSignalsAndItsOwnProcessGroup) {
  struct sigaction ign {}, oldInt{}, oldTerm{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldInt);
  sigaction(SIGTERM, &ign, &oldTerm);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto status = systemRunner().run({"cat", "/proc/self/status"});
  auto stat = systemRunner().run({"cat", "/proc/self/stat"});

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);

  ASSERT_TRUE(status.ok) << status.error.message();
  std::string ignored = statusField(status.stdoutText, "SigIgn");
  std::string blocked = statusField(status.stdoutText, "SigBlk");
  ASSERT_FALSE(ignored.empty());
  EXPECT_FALSE(bitSet(ignored, SIGINT)) << ignored;
  EXPECT_FALSE(bitSet(ignored, SIGTERM)) << ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;

  // /proc/self/stat: "pid (comm) state ppid pgrp ..."
  ASSERT_TRUE(stat.ok);
  std::istringstream in(stat.stdoutText.substr(stat.stdoutText.rfind(')') + 2));
  std::string state, ppid, pgrp;
  in >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, stat.stdoutText.substr(0, stat.stdoutText.find(' ')));
  EXPECT_NE(std::stoi(pgrp), static_cast<int>(getpgrp()));
}

// Live (not zombie) processes whose command line is exactly `cmdline`
// (arguments separated by NULs).
int liveProcesses(const std::string& cmdline) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream c(e.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(c)), {});
    if (text != cmdline) continue;
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), {});
    if (!stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z") ++n;
  }
  return n;
}

// A hanging command (and whatever it started, which still holds its output
// open) is killed at the limit and reported as a timeout.
TEST(SystemRunner, TimeLimitKillsTheCommandsProcessGroup) {
  const std::string secs = "600." + std::to_string(::getpid());  // marks this test's sleeps
  auto r = systemRunner().run({"sh", "-c", "sleep " + secs + " & exec sleep " + secs}, limited(300ms));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error.message(), "killed after the time limit of 300ms");
  // SIGKILL is delivered asynchronously: wait for it, without a time bound
  // of our own (ctest's limit catches a survivor).
  while (liveProcesses("sleep" + std::string(1, '\0') + secs + std::string(1, '\0')) > 0)
    std::this_thread::sleep_for(10ms);
}

TEST(SystemRunner, InputGoesToStandardInput) {
  std::string ruleset = "table inet t {\n  chain c { }\n}\n";
  auto r = systemRunner().run({"cat"}, fed(ruleset));
  ASSERT_TRUE(r.ok) << r.error.message();
  EXPECT_EQ(r.stdoutText, ruleset);

  std::string big(300'000, 'x');  // more than a pipe holds by default
  r = systemRunner().run({"wc", "-c"}, fed(big));
  ASSERT_TRUE(r.ok) << r.error.message();
  EXPECT_EQ(r.stdoutText, "300000\n");

  // A command that ignores its input ends normally.
  r = systemRunner().run({"true"}, fed(big));
  EXPECT_TRUE(r.ok) << r.error.message();

  // Without input, standard input is empty.
  r = systemRunner().run({"cat"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.stdoutText, "");
}

// A spawned child gets standard input, output and error and the passed
// descriptor as 3, nothing else the parent had open without close-on-exec.
TEST(ChildProcess, InheritsOnlyItsOwnDescriptors) {
  int stray = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC
  ASSERT_GE(stray, 0);
  int pass[2];
  ASSERT_EQ(::pipe2(pass, O_CLOEXEC), 0);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "exec ls /proc/self/fd"};
  spec.passFd = pass[0];
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{(*child)->outputFd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN) break;
  }
  (*child)->awaitExit();
  (*child)->collect();
  ::close(stray);
  ::close(pass[0]);
  ::close(pass[1]);
  std::istringstream in(out);
  std::vector<std::string> fds;
  for (std::string l; std::getline(in, l);) fds.push_back(l);
  // ls's own directory descriptor is the one more.
  ASSERT_EQ(fds.size(), 5u) << out;
  EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 4), (std::vector<std::string>{"0", "1", "2", "3"})) << out;
}

}  // namespace
}  // namespace q7

#include "app/signal_waiter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <vector>

namespace q7 {
namespace {

// Runs body in a forked child (it changes signal dispositions and the
// descriptor limit of the process); the child's failures show in its exit status.
void inChild(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

bool ignored(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

TEST(SignalWaiter, FirstSignalStopsAndTeardownIgnoresTheNext) {
  inChild([] {
    std::stop_source stop;
    auto waiter = catchStopSignals(stop);
    ASSERT_TRUE(waiter) << waiter.error().message();
    ::raise(SIGTERM);
    while (!stop.stop_requested()) ::usleep(1000);
    waiter->reset();
    // During the teardown a second SIGINT or SIGTERM does nothing.
    EXPECT_TRUE(ignored(SIGINT));
    EXPECT_TRUE(ignored(SIGTERM));
    ::raise(SIGINT);
    restoreDefaultSignals();
    EXPECT_FALSE(ignored(SIGTERM));
  });
}

TEST(SignalWaiter, NoDescriptorLeftIsAnError) {
  inChild([] {
    rlimit lim{64, 64};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    std::stop_source stop;
    auto waiter = catchStopSignals(stop);
    ASSERT_FALSE(waiter);
    EXPECT_EQ(waiter.error().message(), "eventfd: too many open files");
    EXPECT_FALSE(stop.stop_requested());
    // Nothing is caught: the signals keep their dispositions.
    struct sigaction sa {};
    sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    for (int fd : held) ::close(fd);
  });
}

}  // namespace
}  // namespace q7

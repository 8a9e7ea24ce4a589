#pragma once
// Runs a test body in a forked child inside a fresh network namespace, so the
// real `ip`, `nft` and TUN device never touch the host. Failures in the child
// are printed by the child's GoogleTest and reported through its exit status.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace q7test {

inline constexpr int kNetnsUnavailable = 77;

inline int forkIntoNetns(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNetnsUnavailable);
    ::alarm(120);  // a hung child must not hang the suite
    if (std::system("ip link set lo up") != 0) ::_exit(kNetnsUnavailable);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace q7test

// Skips the test when not root or when namespaces are unavailable.
#define Q7_RUN_IN_NETNS(...)                                                           \
  do {                                                                                 \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";       \
    int rc_ = ::q7test::forkIntoNetns(__VA_ARGS__);                                      \
    if (rc_ == ::q7test::kNetnsUnavailable) GTEST_SKIP() << "no network namespaces";  \
    EXPECT_EQ(rc_, 0) << "the namespace child failed (see its output above)";          \
  } while (0)

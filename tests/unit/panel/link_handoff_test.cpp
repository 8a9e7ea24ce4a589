/*
 * Checks that a link handed over through a pipe, whose descriptor number is in an environment
 * variable, can be taken once, and that masking hides its secret part.
 */
#include "panel/link_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace q7 {
namespace {

TEST(LinkHandoff, ChildTakesTheLinkAndClearsTheVariable) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "q7://h:8603/KEY\n", 16), 16);
  // Without this the pipe would never reach its end, and a reader waiting for that would hang.
  close(p[1]);
  setenv(kLinkFdEnv, std::to_string(p[0]).c_str(), 1);
  EXPECT_EQ(takeHandedLink(), "q7://h:8603/KEY");
  EXPECT_EQ(getenv(kLinkFdEnv), nullptr);
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "the descriptor is closed";

  EXPECT_EQ(takeHandedLink(), std::nullopt) << "unset";
  // A number with trailing characters is refused whole, so "3x" does not become descriptor 3. The
  // variable is cleared even when its value is useless.
  for (const char* bad : {"", "x", "3x", "-1", "999999"}) {
    setenv(kLinkFdEnv, bad, 1);
    EXPECT_EQ(takeHandedLink(), std::nullopt) << bad;
    EXPECT_EQ(getenv(kLinkFdEnv), nullptr) << bad;
  }
}

TEST(LinkHandoff, MaskHidesEverythingAfterHostAndPort) {
  // The cut falls at the first slash or question mark after the port, so a key in the query is
  // hidden too.
  struct Case {
    const char* link;
    const char* masked;
  } cases[] = {
      {"q7://vpn.example:8603/SECRET", "q7://vpn.example:8603/***"},
      {"vpn://h:1/a/b?c#d", "vpn://h:1/***"},
      {"q7://h:1?k=SECRET", "q7://h:1/***"},
      {"q7://h:1", "q7://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskLink(c.link), c.masked) << c.link;
}

}  // namespace
}  // namespace q7

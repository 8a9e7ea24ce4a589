/*
 * Runs splitHostPort over a table of addresses and compares either both parts or the exact error
 * text, which repeats the whole input.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace q7 {

TEST(SplitHostPort, AsGoSplitsThem) {
  // Brackets shield the colons of an IPv6 host and are stripped: "[::1]:443" gives "::1" and
  // "443". Without them "::1:443" is refused, as nothing tells where the host ends. The colon is
  // required, but either side of it may be empty.
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    const char* port;
    const char* error;
  } cases[] = {
      {"ctl.example:8603", "ctl.example", "8603", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":911", "", "911", nullptr},
      {"host:", "host", "", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"ctl.example", nullptr, nullptr, "address ctl.example: missing port in address"},
      {"::1:443", nullptr, nullptr, "address ::1:443: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    // Only a null host marks a failure; the empty host of ":911" is a valid result.
    if (c.host) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace q7

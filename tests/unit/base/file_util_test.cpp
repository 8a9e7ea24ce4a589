#include "base/file_util.h"

#include <gtest/gtest.h>

namespace q7 {

TEST(UserConfigDir, XdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* dir;    // nullptr: an error
    const char* error;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg", nullptr},
      {"/cfg", nullptr, "/cfg", nullptr},
      {nullptr, "/home/u", "/home/u/.config", nullptr},
      {"", "/home/u", "/home/u/.config", nullptr},
      {"relative/dir", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {nullptr, "relative", nullptr, "path in $HOME is relative"},
  };
  for (const auto& c : cases) {
    auto got = userConfigDir(c.xdg, c.home);
    std::string where = std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)");
    if (c.dir) {
      ASSERT_TRUE(got) << where;
      EXPECT_EQ(*got, c.dir) << where;
    } else {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().message(), c.error) << where;
    }
  }
}

}  // namespace q7

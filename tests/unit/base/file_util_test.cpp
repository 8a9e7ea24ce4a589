/*
 * Checks how the configuration directory is chosen from two environment values, and how file
 * contents and read errors are reported. The values are passed as arguments, with a null pointer
 * for an unset variable, so the process environment is not involved. The read test works in a
 * temporary directory named after the process id, which keeps parallel runs apart.
 */
#include "base/file_util.h"

#include <unistd.h>

#include <filesystem>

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
      {nullptr, "relative", "relative/.config", nullptr},  // as the platform rule has it
  };
  for (const auto& c : cases) {
    auto got = userConfigDir(c.xdg, c.home);
    // Null pointers are replaced first, since a std::string cannot be built from one.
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

TEST(ReadFileResult, ContentOrTheReason) {
  auto dir = std::filesystem::temp_directory_path() / ("q7-read-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "f").string();
  // The explicit length keeps the zero byte; from the literal alone the string would end after
  // "a".
  ASSERT_TRUE(writeFileAtomic(file, std::string("a\0b", 3)));
  auto got = readFileResult(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("a\0b", 3));

  auto missing = readFileResult((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none").string() + ": no such file or directory");
  EXPECT_TRUE(hasErrno(missing.error(), ENOENT));

  // A directory can be opened for reading and fails only at the read itself, hence "read" and not
  // "open" in the message.
  auto isDir = readFileResult(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace q7

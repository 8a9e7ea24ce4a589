/*
 * Holds the text helpers to Go's formats for durations and quoted strings, and checks trimming,
 * field splitting and the repair of invalid UTF-8.
 */
#include "base/gotext.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace q7 {

TEST(GoText, Durations) {
  // Smaller units stay once a larger one is present, so 60s gives "1m0s", while fractions lose
  // their trailing zeros: 1280us gives "1.28ms".
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {31s, "31s"},          {65s, "1m5s"},      {1280us, "1.28ms"},
      {1500ms, "1.5s"},    {3661s, "1h1m1s"},     {999ns, "999ns"},   {2us, "2\xC2\xB5s"},
      {-31s, "-31s"},      {60s, "1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.want;
}

TEST(GoText, Quote) {
  EXPECT_EQ(goQuote("q7"), "\"q7\"");
  EXPECT_EQ(goQuote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(goQuote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(goQuote("\xff"), "\"\\xff\"");
  EXPECT_EQ(goQuote("\xD0\xBF\xD1\x80"), "\"\xD0\xBF\xD1\x80\"");  // printable Cyrillic stays
  // These three bytes are U+2028, a line separator: valid UTF-8 but not printable, so it is
  // escaped as a code point and not byte by byte.
  EXPECT_EQ(goQuote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(GoText, TrimAndFields) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0"), "x");  // no-break spaces
  EXPECT_EQ(trimSpace("   "), "");
  auto f = fields("  default via 10.0.0.1  dev eth0 ");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[4], "eth0");
}

TEST(GoText, SanitizeUTF8ReplacesEachInvalidByte) {
  EXPECT_EQ(sanitizeUTF8("a\xD0"), "a\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUTF8("\xD0\xBF"), "\xD0\xBF");
}

}  // namespace q7

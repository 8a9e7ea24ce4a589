#include "panel/ring_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace q7 {
namespace {

TEST(RingLog, SplitsEachWriteIntoStampedLines) {
  ringLog log(600, [] { return std::string("12:34:56"); });
  EXPECT_EQ(log.Write("one\n\nthree\n"), 11u);
  log.Write("");
  log.Write("half a li");
  log.Write("ne\r\n\n\n");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"12:34:56 one", "12:34:56 ", "12:34:56 three", "12:34:56 ",
                                                        "12:34:56 half a li", "12:34:56 ne\r"}));
  log.reset();
  EXPECT_TRUE(log.snapshot().empty());
}

TEST(RingLog, KeepsTheNewestLines) {
  ringLog log(600, [] { return std::string("00:00:00"); });
  std::string chunk;
  for (int i = 0; i < 700; ++i) chunk += "line " + std::to_string(i) + "\n";
  log.Write(chunk);
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.front(), "00:00:00 line 100");
  EXPECT_EQ(lines.back(), "00:00:00 line 699");
  log.Write("last");
  EXPECT_EQ(log.snapshot().size(), 600u);
  EXPECT_EQ(log.snapshot().front(), "00:00:00 line 101");
}

TEST(RingLog, LocalTimeOfDayIsTwoDigitFields) {
  EXPECT_TRUE(std::regex_match(ringLog::localTimeOfDay(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
}

}  // namespace
}  // namespace q7

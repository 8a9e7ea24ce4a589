/*
 * Feeds text to a bounded line log and compares its snapshots. The first two tests inject a fixed
 * time function, so whole stamped lines can be compared; the last checks the shape of the real
 * local time.
 */
#include "panel/ring_log.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>


namespace q7 {
namespace {

TEST(RingLog, SplitsEachWriteIntoStampedLines) {
  ringLog log(600, [] { return std::string("12:34:56"); });
  // The result counts input bytes, newlines included and stamps left out: 3+1+1+5+1 = 11.
  EXPECT_EQ(log.Write("one\n\nthree\n"), 11u);
  log.Write("");
  // Writes are not joined: each becomes at least one line of its own, even the empty one above.
  // Trailing newlines are dropped as a group, but the carriage return in "ne\r" stays.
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
  // "HH:MM:SS": hours 0-23, minutes 0-59, seconds 0-60 (a leap second).
  const std::string t = ringLog::localTimeOfDay();
  ASSERT_EQ(t.size(), 8u) << t;
  EXPECT_EQ(t[2], ':') << t;
  EXPECT_EQ(t[5], ':') << t;
  // Anything but two digits gives -1, which fails the range checks below. The casts matter because
  // isdigit is undefined for negative char values.
  auto field = [&](size_t at) { return std::isdigit(static_cast<unsigned char>(t[at])) && std::isdigit(static_cast<unsigned char>(t[at + 1])) ? std::stoi(t.substr(at, 2)) : -1; };
  EXPECT_TRUE(field(0) >= 0 && field(0) <= 23) << t;
  EXPECT_TRUE(field(3) >= 0 && field(3) <= 59) << t;
  EXPECT_TRUE(field(6) >= 0 && field(6) <= 60) << t;
}

}  // namespace
}  // namespace q7

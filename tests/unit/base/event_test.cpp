/*
 * Lets eight threads write 500 lines each to one stream through printLine, then reads the file
 * back to see that no line was torn or lost.
 */
#include "base/event.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace q7 {

TEST(PrintLine, LinesOfSeveralThreadsStayWhole) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);  // like a pipe to the panel: every write goes out at once
  const int kThreads = 8, kLines = 500;
  {
    // The threads join at the end of this block, so every write is done before the rewind.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([f, t] {
        const std::string line(40, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) printLine(line, f);
      });
  }
  std::rewind(f);
  char buf[128];
  int lines = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string got(buf);
    ASSERT_EQ(got.size(), 41u) << got;
    // The first character that differs from the thread's letter must be the newline at index 40.
    ASSERT_EQ(got.find_first_not_of(got[0]), 40u) << got;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  std::fclose(f);
}

}  // namespace q7

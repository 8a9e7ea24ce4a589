#include "tunnel/tun_write_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q7 {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirst =
    "tun: the kernel refused a packet written to the device (write tun: Invalid argument); refused packets are "
    "dropped and counted";
constexpr const char* kDead = "tun device refused every write for 10s";

// Steps in virtual time: how far the clock moves, then one write's outcome
// and what must follow from it.
struct step {
  std::chrono::milliseconds after;
  size_t taken, refused;
  std::string log = "";    // the line logged by this write, if any
  bool dead = false;
  uint64_t count = 0;       // running total afterwards
};

TEST(TunWriteRefusals, CountsLogsSparinglyAndEndsADeviceThatTakesNothing) {
  const std::vector<step> steps = {
      {0s, 5, 0, "", false, 0},      // nothing refused: nothing to say
      {1s, 3, 1, kFirst, false, 1},  // the first refusal is logged at once
      {2s, 0, 2, "", false, 3},      // a streak of refusals begins
      {8s, 0, 1, "tun: 4 written packets refused so far", false, 4},  // 10 s after the first line
      {1s, 1, 0, "", false, 4},      // a packet taken ends the streak
      {1s, 0, 1, "", false, 5},      // a new streak
      {5s, 0, 1, "", false, 6},
      {4999ms, 0, 1, "tun: 7 written packets refused so far", false, 7},
      {1ms, 0, 1, "", true, 8},      // every write of the last 10 s refused
      {1s, 0, 1, "", true, 9},
      {11s, 0, 1, "tun: 10 written packets refused so far", false, 10},  // a quiet spell over 10 s: afresh
      {10s, 0, 1, "tun: 11 written packets refused so far", true, 11},   // a gap of exactly 10 s continues it
      {0s, 2, 1, "", false, 12},     // some packets taken: alive
  };
  ManualClock clock;
  std::vector<std::string> lines;
  std::vector<uint64_t> counts;
  tunWriteRefusals r(clock, [&](const std::string& l) { lines.push_back(l); }, [&](uint64_t n) { counts.push_back(n); });
  const Error why = Error("write tun: Invalid argument");
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    clock.advance(s.after);
    const size_t linesBefore = lines.size(), countsBefore = counts.size();
    Status st = r.record(s.taken, s.refused, s.refused ? &why : nullptr);
    EXPECT_EQ(!st, s.dead);
    if (!st) {
      EXPECT_EQ(st.error().message(), kDead);
    }
    if (s.log.empty()) {
      EXPECT_EQ(lines.size(), linesBefore);
    } else {
      ASSERT_EQ(lines.size(), linesBefore + 1);
      EXPECT_EQ(lines.back(), s.log);
    }
    EXPECT_EQ(r.count(), s.count);
    // Every write that saw a refusal reports the new total.
    if (s.refused) {
      ASSERT_EQ(counts.size(), countsBefore + 1);
      EXPECT_EQ(counts.back(), s.count);
    } else {
      EXPECT_EQ(counts.size(), countsBefore);
    }
  }
}

}  // namespace
}  // namespace q7

/*
 * Drives the stats tracker with a manual clock and checks the times, totals and rates of the
 * reports it sends. Periodic reports arrive asynchronously, so the test waits for the ticker to
 * sleep before moving the clock, and the recorder guards its list with a mutex.
 */
#include "tunnel/stats.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace q7 {
namespace {

using namespace std::chrono_literals;

struct reports {
  std::mutex mu;
  std::vector<Stats> got;
  StatsFunc func() {
    // The callback holds a pointer to this object, which must therefore outlive the tracker; the
    // test declares it first.
    return [this](const Stats& s) {
      std::lock_guard lk(mu);
      got.push_back(s);
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  Stats at(size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};

template <typename P>
void waitFor(P pred) {
  // Polls for at least 10 s in total (200000 sleeps of 50 us) before the final check fails.
  for (int i = 0; i < 200000 && !pred(); ++i) std::this_thread::sleep_for(50us);
  ASSERT_TRUE(pred());
}

TEST(StatsTracker, ReportsAtOnceEverySecondAndOnStop) {
  ManualClock clock;
  const WallTime start = clock.now();
  reports r;
  auto t = newStatsTracker(r.func(), clock);
  ASSERT_EQ(r.size(), 1u);  // at once, before any tick
  EXPECT_EQ(r.at(0).StartedAt, start);
  EXPECT_EQ(r.at(0).UploadBps, 0);

  t->addUpload(3000);
  t->addDownload(500);
  // If the clock moved before the ticker slept, the ticker could miss this second and wait for a
  // later one.
  waitFor([&] { return clock.sleepers() == 1; });
  clock.advance(1s);
  waitFor([&] { return r.size() == 2; });
  Stats s = r.at(1);
  EXPECT_EQ(s.UploadedBytes, 3000u);
  EXPECT_EQ(s.DownloadedBytes, 500u);
  EXPECT_DOUBLE_EQ(s.UploadBps, 3000);
  EXPECT_DOUBLE_EQ(s.DownloadBps, 500);

  // Rates are over the time since the previous report, totals keep growing.
  t->addUpload(1000);
  waitFor([&] { return clock.sleepers() == 1; });
  clock.advance(500ms);
  // Only 500 ms have passed, short of the next tick, so the third report comes from stop() itself:
  // 1000 bytes in 0.5 s is 2000 per second.
  t->stop();
  ASSERT_EQ(r.size(), 3u);
  s = r.at(2);
  EXPECT_EQ(s.StartedAt, start);
  EXPECT_EQ(s.UploadedBytes, 4000u);
  EXPECT_DOUBLE_EQ(s.UploadBps, 2000);
  EXPECT_DOUBLE_EQ(s.DownloadBps, 0);

  t->stop();  // a second stop changes nothing
  EXPECT_EQ(r.size(), 3u);
}

TEST(StatsTracker, WithoutCallbackItOnlyCounts) {
  ManualClock clock;
  auto t = newStatsTracker(nullptr, clock);
  t->addUpload(10);
  t->addUpload(5);
  t->addDownload(7);
  EXPECT_EQ(clock.sleepers(), 0);  // no ticker for reports nobody gets
  t->stop();
  EXPECT_EQ(t->uploaded(), 15u);
  EXPECT_EQ(t->downloaded(), 7u);
}

}  // namespace
}  // namespace q7

#include "routing/direct_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/gotext.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Records commands from any thread; `ip route replace` of a listed prefix
// fails; while `hold` is set, commands wait for it to be cleared.
class Runner : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
    std::string line = joinStrings(argv, " ");
    std::unique_lock lk(mu);
    lines.push_back(line);
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    if (line == "ip route show default") return {true, "default via 10.0.0.1 dev wan\n", "", Error()};
    for (const auto& f : failing)
      if (line.rfind("ip route replace " + f + " ", 0) == 0) return {false, "", "", Error("exit status 2")};
    return {true, "", "", Error()};
  }
  Lines replaced() {
    std::lock_guard lk(mu);
    Lines out;
    for (const auto& l : lines)
      if (l.rfind("ip route replace ", 0) == 0) out.push_back(l.substr(17, l.find(' ', 17) - 17));
    return out;
  }
  size_t count(const std::string& line) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Waits until pred holds (the worker is a thread of its own).
  template <typename Pred>
  void waitFor(Pred pred) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return pred(lines); });
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  Lines lines;
  Lines failing;
  bool hold = false;
};

struct WorkerTest : ::testing::Test {
  ManualClock clock;
  Runner runner;
  Netcfg net{"q7", runner};
  WaitGroup tasks;
  std::mutex logMu;
  Lines log;
  fs::path dir = fs::temp_directory_path() / ("q7-worker-" + std::to_string(::getpid()));

  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }

  DirectWorker start(std::optional<LearnedRoutes> restored = std::nullopt) {
    return startDirectWorker(DirectWorkerOptions{
        .net = &net,
        .tasks = &tasks,
        .log = [this](const std::string& l) { std::lock_guard lk(logMu); log.push_back(l); },
        .restored = std::move(restored),
        .suffix = "fp",
        .clock = &clock,
        .dir = dir.string(),
    });
  }
  std::optional<LearnedRoutes> saved() { return loadPersistedDirectRoutes("fp", 0, dir.string()); }
  std::string savedText() {
    std::ifstream f(dir / "direct-routes-fp");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  void waitReplaced(size_t n) {
    runner.waitFor([&](const Lines& ls) {
      return static_cast<size_t>(std::count_if(ls.begin(), ls.end(), [](const std::string& l) {
               return l.rfind("ip route replace ", 0) == 0 || l.rfind("ip route show", 0) == 0;
             })) >= 2 * n;
    });
  }
  // Advances virtual time once the worker's ticker sleeps on the clock.
  void advance(std::chrono::seconds d) {
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(d);
  }
};

// Learned routes are installed once each, recorded with their time and saved
// on stop; a route the system refuses is not recorded.
TEST_F(WorkerTest, InstallsRecordsAndSavesOnStop) {
  runner.failing = {"9.9.9.9/32"};
  auto w = start(LearnedRoutes{{"7.7.7.7", 1699990000}});
  w.hook("1.2.3.4");
  w.hook("9.9.9.9");
  w.hook("5.6.7.8/32");
  w.hook("1.2.3.4");  // refresh, no second command
  waitReplaced(3);
  runner.waitFor([&](const Lines& ls) { return ls.size() >= 9; });  // the last add element
  w.stop();
  w.stop();
  tasks.wait();
  w.hook("8.8.8.8");  // after the stop: dropped
  EXPECT_EQ(runner.replaced(), (Lines{"1.2.3.4/32", "9.9.9.9/32", "5.6.7.8/32"}));
  EXPECT_EQ(savedText(),
            "# policy fp\n1.2.3.4 1700000000\n5.6.7.8/32 1700000000\n7.7.7.7 1699990000\n");
  EXPECT_TRUE(log.empty());
}

// Nothing learned: nothing written, not even on stop.
TEST_F(WorkerTest, UnchangedRecordIsNotSaved) {
  auto w = start(LearnedRoutes{{"7.7.7.7", 1699990000}});
  advance(180s);
  w.stop();
  tasks.wait();
  EXPECT_FALSE(fs::exists(dir));
}

// The 4097th distinct route pushes the oldest out of the record; its route
// stays installed (no delete command).
TEST_F(WorkerTest, FullRecordForgetsTheOldest) {
  LearnedRoutes restored;
  for (int i = 0; i < 4096; ++i)
    restored["10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"] = 1699999000 + i;
  restored["10.0.0.1"] = 1600000000;  // the oldest
  auto w = start(restored);
  w.hook("10.0.1.1");  // already known: a refresh evicts nothing
  w.hook("1.2.3.4");
  waitReplaced(1);
  runner.waitFor([&](const Lines& ls) { return ls.size() >= 4; });
  w.stop();
  tasks.wait();
  auto r = saved();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4096u);
  EXPECT_FALSE(r->count("10.0.0.1"));
  EXPECT_EQ(r->at("1.2.3.4"), 1700000000);
  EXPECT_EQ(r->at("10.0.1.1"), 1700000000);
  EXPECT_EQ(runner.count("ip route del 10.0.0.1/32"), 0u);
}

// Saves every 180 s while the record changes; the set is reasserted every
// 30 s; a failed save is logged and tried again at the next tick.
TEST_F(WorkerTest, TicksSaveAndReassertInVirtualTime) {
  const std::string add = "nft add element inet fw4 q7_direct4 { 1.2.3.4/32 }";
  auto w = start();
  w.hook("1.2.3.4");
  runner.waitFor([&](const Lines& ls) { return std::count(ls.begin(), ls.end(), add) == 1; });
  auto logged = [&] {
    std::lock_guard lk(logMu);
    return log.size();
  };
  for (int t = 30; t <= 360; t += 30) {
    SCOPED_TRACE(t);
    if (t == 180) std::ofstream(dir.string()) << "x";  // a plain file where the directory should be
    if (t == 210) fs::remove(dir);
    advance(30s);
    runner.waitFor([&](const Lines& ls) { return std::count(ls.begin(), ls.end(), add) == 1 + t / 30; });
    if (t == 180) {
      for (int i = 0; i < 3000 && logged() == 0; ++i) std::this_thread::sleep_for(10ms);
      std::lock_guard lk(logMu);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].rfind("ru-direct: could not persist learned routes: mkdir ", 0), 0u) << log[0];
    }
    if (t < 360) {
      EXPECT_FALSE(fs::exists(dir / "direct-routes-fp"));
    }
  }
  for (int i = 0; i < 3000 && !fs::exists(dir / "direct-routes-fp"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(savedText(), "# policy fp\n1.2.3.4 1700000000\n");
  EXPECT_EQ(logged(), 1u);
  w.stop();
  tasks.wait();
}

// The hook never waits: with the worker stuck in a command, 512 routes are
// queued and the rest dropped.
TEST_F(WorkerTest, FullQueueDropsRoutes) {
  runner.hold = true;
  auto w = start();
  w.hook("1.1.1.1");
  runner.waitFor([&](const Lines& ls) { return !ls.empty(); });  // the worker is stuck in it
  for (int i = 0; i < 600; ++i) w.hook("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  runner.release();
  waitReplaced(1 + kDirectRouteQueue);
  w.stop();
  tasks.wait();
  EXPECT_EQ(runner.replaced().size(), 1 + kDirectRouteQueue);
  EXPECT_EQ(runner.replaced().back(), "10.1.1.255/32");  // the 512th
}

}  // namespace
}  // namespace q7

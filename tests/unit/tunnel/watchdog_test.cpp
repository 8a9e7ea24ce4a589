#include "tunnel/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace q7 {
namespace {

using namespace std::chrono_literals;

const WallTime kT0 = WallTime(std::chrono::seconds(1700000000));

// Drives the per-tick step on the 3-second grid and models the session: a
// ping is a send, answered at once by a pong while `serverAnswers` holds
// (and `answer`, when set, agrees for that ping).
struct tickSim {
  watchdogState st;
  DataActivityTimes act;
  std::vector<int> pingsAt;  // seconds after kT0
  int deadAt = -1;
  std::string silence;
  std::function<bool(int)> answer;  // by the ping's second; unset: every ping

  // Runs ticks at 3, 6, ... up to `untilSec`; before each tick `traffic`
  // may change the activity times.
  template <typename F>
  void run(int untilSec, F traffic, bool serverAnswers = false) {
    for (int t = 3; t <= untilSec && deadAt < 0; t += 3) {
      WallTime now = kT0 + std::chrono::seconds(t);
      traffic(t, now, act);
      watchdogVerdict v = watchdogTick(st, act, now);
      if (v.ping) {
        pingsAt.push_back(t);
        act.lastTx = now;
        if (serverAnswers && (!answer || answer(t))) act.lastRx = act.lastPong = now;
      }
      if (v.dead) {
        deadAt = t;
        silence = silenceText(v.silence);
      }
    }
  }
};

TEST(WatchdogTick, NoTrafficEverMeansNoPingAndNoDeath) {
  tickSim sim;
  sim.run(600, [](int, WallTime, DataActivityTimes&) {});
  EXPECT_TRUE(sim.pingsAt.empty());
  EXPECT_EQ(sim.deadAt, -1);
}

TEST(WatchdogTick, IdleTunnelWithAnsweringServerPingsEveryTwelveSeconds) {
  tickSim sim;
  sim.act = {kT0, kT0, {}};  // last frame: a receive as new as the last send
  sim.run(120, [](int, WallTime, DataActivityTimes&) {}, /*serverAnswers=*/true);
  EXPECT_EQ(sim.pingsAt, (std::vector<int>{12, 24, 36, 48, 60, 72, 84, 96, 108, 120}));
  EXPECT_EQ(sim.deadAt, -1);
}

TEST(WatchdogTick, SilentServerWhileSendingPingsTwiceThenDies) {
  tickSim sim;
  sim.act.lastRx = kT0;
  // The client sends before every tick; silence is counted from tick 3.
  sim.run(600, [](int, WallTime now, DataActivityTimes& a) { a.lastTx = now - 1s; });
  EXPECT_EQ(sim.pingsAt, (std::vector<int>{15, 27}));  // 12 s and 24 s of silence
  EXPECT_EQ(sim.deadAt, 33);                          // first tick at or after 30 s
  EXPECT_EQ(sim.silence, "30s");
}

// A frame arrives before every tick and the client answers it at once, so
// the newest activity at each tick is a send.
void downloadTraffic(int, WallTime now, DataActivityTimes& a) {
  a.lastRx = now - 200ms;
  a.lastTx = now - 100ms;
}

TEST(WatchdogTick, DownloadWithAnsweredPingsIsNotSilence) {
  tickSim sim;
  sim.run(600, downloadTraffic, /*serverAnswers=*/true);
  EXPECT_EQ(sim.deadAt, -1);
  // One ping per 12 s of silence; each pong starts the count again.
  ASSERT_GE(sim.pingsAt.size(), 3u);
  EXPECT_EQ(std::vector<int>(sim.pingsAt.begin(), sim.pingsAt.begin() + 3), (std::vector<int>{15, 30, 45}));
}

TEST(WatchdogTick, DownloadSurvivesLostPongs) {
  tickSim sim;
  // Four pings in a row go unanswered (the 15 s one and the three after it).
  sim.answer = [](int t) { return t < 15 || t > 24; };
  sim.run(600, downloadTraffic, /*serverAnswers=*/true);
  EXPECT_EQ(sim.deadAt, -1);
  EXPECT_EQ(std::vector<int>(sim.pingsAt.begin(), sim.pingsAt.begin() + 5), (std::vector<int>{15, 18, 21, 24, 27}));
}

TEST(WatchdogTick, PathThatStillDeliversButNeverAnswersDies) {
  tickSim sim;
  // Frames keep arriving (the far end retransmits) but nothing of ours gets
  // through: no pong ever. Pings at every tick once 12 s have passed.
  sim.run(600, downloadTraffic);
  EXPECT_EQ(sim.pingsAt, (std::vector<int>{15, 18, 21, 24, 27, 30}));
  EXPECT_EQ(sim.deadAt, 33);
  EXPECT_EQ(sim.silence, "30s");
}

TEST(WatchdogTick, NeverReceivedButSendingIsSilence) {
  tickSim sim;
  sim.run(600, [](int, WallTime now, DataActivityTimes& a) { a.lastTx = now; });
  EXPECT_EQ(sim.deadAt, 33);
}

TEST(WatchdogTick, ReceiveAtAnyTickRestartsTheSilence) {
  tickSim sim;
  sim.act.lastRx = kT0;
  sim.run(600, [](int t, WallTime now, DataActivityTimes& a) {
    if (t == 24) a.lastRx = now;  // one answer 21 s into the silence
    else a.lastTx = now;
  });
  // Silence from 3 to 24, then again from 27: dead 30 s after 27.
  EXPECT_EQ(sim.deadAt, 57);
  EXPECT_EQ(sim.pingsAt, (std::vector<int>{15, 39, 51}));
}

TEST(WatchdogTick, SilenceTextRoundsToWholeSeconds) {
  struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {{30s, "30s"}, {31400ms, "31s"}, {31500ms, "32s"}, {65s, "1m5s"}, {120s, "2m0s"}};
  for (auto& c : cases) EXPECT_EQ(silenceText(c.in), c.want) << c.in.count();
}

// Session double: the client keeps uploading, the server never answers.
class silentServerSession final : public DataSession {
 public:
  explicit silentServerSession(Clock& c) : clock_(c) {}
  Result<Frame> ReadFrame() override { return fail("unused"); }
  Status SendIPv4Batch(std::span<const std::span<const uint8_t>>) override { return {}; }
  Status sendPlainFrame(std::span<const uint8_t> plain) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(plain.begin(), plain.end());
    return {};
  }
  DataActivityTimes DataActivity() const override {
    ++activityCalls;
    return {kT0, clock_.now(), {}};
  }
  Status Close() override {
    closed = true;
    return {};
  }

  std::vector<std::vector<uint8_t>> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

  mutable std::atomic<int> activityCalls{0};
  std::atomic<bool> closed{false};

 private:
  Clock& clock_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
};

template <typename P>
void waitFor(P pred) {
  for (int i = 0; i < 200000 && !pred(); ++i) std::this_thread::sleep_for(50us);
  ASSERT_TRUE(pred());
}

TEST(TunnelLivenessWatchdog, DeadDataPathLogsPostsAndClosesTheSession) {
  ManualClock clock(kT0);
  silentServerSession session(clock);
  Channel<Error> errors(2);
  std::vector<std::string> lines;
  std::mutex linesMu;
  EventFunc log = [&](const std::string& l) {
    std::lock_guard lk(linesMu);
    lines.push_back(l);
  };
  std::jthread dog([&](std::stop_token st) { tunnelLivenessWatchdog(st, session, log, errors, clock); });

  // One tick at a time: wait until the watchdog sleeps after its previous
  // tick, then move the clock to the next one.
  int ticks = 0;
  while (errors.size() == 0 && ticks < 20) {
    waitFor([&] { return clock.sleepers() == 1 && session.activityCalls == ticks; });
    clock.advance(3s);
    ++ticks;
    waitFor([&] { return session.activityCalls == ticks; });
    waitFor([&] { return clock.sleepers() == 1 || errors.size() > 0; });
  }
  dog.join();

  EXPECT_EQ(ticks, 11);  // silence starts at tick 1 (3 s); 30 s later is tick 11
  auto err = errors.tryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "data path silent for 30s with active upload");
  EXPECT_TRUE(session.closed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Туннель молчит 30s при активной отправке — переподключаемся");
  std::vector<uint8_t> ping = {0x01, 'l', 'i', 'v', 'e'};
  EXPECT_EQ(session.sent(), (std::vector<std::vector<uint8_t>>{ping, ping}));
}

TEST(TunnelLivenessWatchdog, CancelEndsItWithoutError) {
  ManualClock clock(kT0);
  silentServerSession session(clock);
  Channel<Error> errors(2);
  std::jthread dog([&](std::stop_token st) { tunnelLivenessWatchdog(st, session, {}, errors, clock); });
  waitFor([&] { return clock.sleepers() == 1; });
  dog.request_stop();
  dog.join();
  EXPECT_EQ(errors.size(), 0u);
  EXPECT_FALSE(session.closed);
}

}  // namespace
}  // namespace q7

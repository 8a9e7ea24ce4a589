// BBR and NewReno through a simulated bottleneck in virtual time: a 20
// Mbit/s link, 40 ms round trip, a drop-tail buffer of one BDP (100 kB) and
// random loss with a fixed seed, driven through the controller hooks. Every
// figure asserted is a simulated quantity.
#include <gtest/gtest.h>

#include <vector>

#include "congestion_sim.h"
#include "quic/congestion/bbr_sender.h"
#include "quic/congestion/newreno.h"

namespace q7::quic {
namespace {

using namespace std::chrono_literals;
using sim::BottleneckSim;
using sim::Link;

constexpr uint64_t kD = 1280;
constexpr double kBottleneckMbps = 20.0;

std::unique_ptr<BbrSender> makeBbr(const MonotonicClock& clock) {
  return newBbrSender(clock, kD, 32 * kD, 20000 * kD, "");
}

double mbps(uint64_t bytes, Duration over) {
  return double(bytes) * 8 / std::chrono::duration<double>(over).count() / 1e6;
}

struct Transition {
  Duration at;
  BbrMode from, to;
  uint64_t inFlight, queue, target;
};

// Runs BBR over the link and records its mode changes.
struct BbrRun {
  ManualMonotonicClock clock;
  std::unique_ptr<BbrSender> bbr = makeBbr(clock);
  BottleneckSim sim;
  std::vector<Transition> transitions;
  std::function<void()> onEvent;

  explicit BbrRun(Link link) : sim(*bbr, link) {
    sim.setObserver([this](const BottleneckSim& s) {
      if (transitions.empty() || transitions.back().to != bbr->mode()) {
        BbrMode from = transitions.empty() ? BbrMode::STARTUP : transitions.back().to;
        if (from != bbr->mode()) {
          transitions.push_back({s.elapsed(), from, bbr->mode(), s.inFlight(), s.queueBytes(),
                                 uint64_t(bbr->targetCongestionWindow(1.0))});
        }
      }
      if (onEvent) onEvent();
    });
  }
  const Transition* first(BbrMode to) const {
    for (const auto& t : transitions) {
      if (t.to == to) return &t;
    }
    return nullptr;
  }
};

TEST(CongestionBottleneck, CleanLinkReachesTheBottleneckWithinTwoSeconds) {
  BbrRun r(Link{});
  r.sim.runUntil(2s);
  EXPECT_GE(mbps(r.sim.deliveredBetween(1s, 2s), 1s), 0.97 * kBottleneckMbps);
  EXPECT_NEAR(double(r.bbr->bandwidthEstimate()) / 1e6, kBottleneckMbps, 0.5);
  EXPECT_EQ(r.bbr->mode(), BbrMode::PROBE_BW);
  // Start-up overshoots a one-BDP buffer a little, and only then.
  EXPECT_LE(r.sim.lostPackets(), 20u);
}

TEST(CongestionBottleneck, StartupExitsAtFullBandwidthAndDrainEmptiesTheQueue) {
  BbrRun r(Link{});
  r.sim.runUntil(2s);
  const Transition* drain = r.first(BbrMode::DRAIN);
  const Transition* probe = r.first(BbrMode::PROBE_BW);
  ASSERT_NE(drain, nullptr);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(drain->from, BbrMode::STARTUP);
  EXPECT_LT(drain->at, 1s);
  // Start-up filled the buffer; drain ends once the flight is one BDP and
  // the queue is gone.
  EXPECT_GT(drain->queue, 50000u);
  EXPECT_EQ(probe->from, BbrMode::DRAIN);
  EXPECT_LE(probe->inFlight, probe->target);
  EXPECT_LT(probe->queue, 2 * kD);
  EXPECT_LT(probe->at - drain->at, 200ms);
}

TEST(CongestionBottleneck, ProbeBwCyclesItsPacingGains) {
  BbrRun r(Link{});
  std::vector<double> gains;
  r.onEvent = [&] {
    if (r.bbr->mode() != BbrMode::PROBE_BW || r.sim.elapsed() > 9s) return;
    if (gains.empty() || gains.back() != r.bbr->pacingGain()) gains.push_back(r.bbr->pacingGain());
  };
  r.sim.runUntil(1s);
  uint64_t lostInStartup = r.sim.lostPackets();
  r.sim.runUntil(9s);
  ASSERT_GT(gains.size(), 3u);
  int probesUp = 0;
  for (size_t i = 1; i < gains.size(); ++i) {
    double from = gains[i - 1], to = gains[i];
    bool ok = (from == 1.25 && to == 0.75) || (from == 0.75 && to == 1.0) || (from == 1.0 && to == 1.25);
    EXPECT_TRUE(ok) << from << " -> " << to << " at change " << i;
    probesUp += to == 1.25;
  }
  // A cycle is eight phases of about one RTT (40 ms): some 25 cycles in 8.5 s.
  EXPECT_GE(probesUp, 20);
  EXPECT_LE(probesUp, 30);
  // Probing up by a quarter for one RTT fits in the buffer: no drops.
  EXPECT_EQ(r.sim.lostPackets(), lostInStartup);
}

TEST(CongestionBottleneck, ProbeRttAfterTenSecondsWithoutANewMinimum) {
  BbrRun r(Link{});
  Duration enteredAt{}, leftAt{};
  bool windowWasMinimum = true;
  r.onEvent = [&] {
    if (r.bbr->mode() == BbrMode::PROBE_RTT) {
      if (enteredAt == Duration{}) enteredAt = r.sim.elapsed();
      windowWasMinimum &= r.bbr->GetCongestionWindow() == 4 * kD;
    } else if (enteredAt != Duration{} && leftAt == Duration{}) {
      leftAt = r.sim.elapsed();
    }
  };
  r.sim.runUntil(12s);
  EXPECT_GE(enteredAt, 10s);
  EXPECT_LT(enteredAt, 10s + 500ms);
  EXPECT_TRUE(windowWasMinimum);
  ASSERT_NE(leftAt, Duration{});
  EXPECT_GE(leftAt - enteredAt, 200ms);
  EXPECT_LT(leftAt - enteredAt, 400ms);
  EXPECT_EQ(r.bbr->mode(), BbrMode::PROBE_BW);
  EXPECT_GE(mbps(r.sim.deliveredBetween(11s, 12s), 1s), 0.97 * kBottleneckMbps);
}

TEST(CongestionBottleneck, RecoveryOnlyOnceThePipeIsFull) {
  Link link;
  link.lossRate = 0.01;
  BbrRun r(link);
  int entered = 0, growth = 0, left = 0;
  BbrRecoveryState last = BbrRecoveryState::NOT_IN_RECOVERY;
  bool recoveryBeforeFull = false, windowAboveFlight = true;
  r.onEvent = [&] {
    BbrRecoveryState now = r.bbr->recoveryState();
    if (now != BbrRecoveryState::NOT_IN_RECOVERY && !r.bbr->isAtFullBandwidth()) recoveryBeforeFull = true;
    if (now == BbrRecoveryState::CONSERVATION && last == BbrRecoveryState::NOT_IN_RECOVERY) {
      ++entered;
      // The recovery window keeps what is in flight sendable.
      windowAboveFlight &= r.bbr->GetCongestionWindow() >= std::min<uint64_t>(r.sim.inFlight(), 4 * kD);
    }
    if (now == BbrRecoveryState::GROWTH && last == BbrRecoveryState::CONSERVATION) ++growth;
    if (now == BbrRecoveryState::NOT_IN_RECOVERY && last != BbrRecoveryState::NOT_IN_RECOVERY) ++left;
    last = now;
  };
  r.sim.runUntil(5s);
  EXPECT_FALSE(recoveryBeforeFull);
  EXPECT_GT(entered, 10);
  EXPECT_GT(growth, 10);
  EXPECT_GE(left, entered - 1);
  EXPECT_TRUE(windowAboveFlight);
}

// The headline behaviour: at 1 % random loss BBR keeps the bottleneck busy
// while NewReno's loss-driven window collapses.
TEST(CongestionBottleneck, BbrHoldsTheBottleneckAtOnePercentLossWhereNewRenoCollapses) {
  for (uint64_t seed : {1, 7, 42}) {
    SCOPED_TRACE(seed);
    Link link;
    link.lossRate = 0.01;
    link.seed = seed;
    BbrRun r(link);
    r.sim.runUntil(10s);
    double bbrMbps = mbps(r.sim.deliveredBetween(2s, 10s), 8s);
    EXPECT_GE(bbrMbps, 0.9 * kBottleneckMbps);
    // Roughly the loss rate of the link, not a self-inflicted queue overflow.
    EXPECT_LT(double(r.sim.lostPackets()) / double(r.sim.sentPackets()), 0.02);

    NewReno nr(kD);
    BottleneckSim n(nr, link);
    n.runUntil(10s);
    double renoMbps = mbps(n.deliveredBetween(2s, 10s), 8s);
    EXPECT_LT(renoMbps, 0.3 * kBottleneckMbps);
    EXPECT_GT(bbrMbps, 3 * renoMbps);
  }
}

// Each profile's start-up over the same link: it paces at the profile's
// gain over the bottleneck rate, finds the bottleneck within half a second
// and keeps it; gentler gains overshoot the one-BDP buffer less.
TEST(CongestionBottleneck, EachProfileStartsUpToTheBottleneck) {
  struct Case {
    const char* profile;
    double highGain;
  } cases[] = {{"conservative", 2.25}, {"standard", 2.885}, {"aggressive", 3.0}};
  uint64_t previousLosses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ManualMonotonicClock clock;
    auto bbr = newBbrSender(clock, kD, 32 * kD, 20000 * kD, c.profile);
    BottleneckSim sim(*bbr, Link{});
    uint64_t peakPacing = 0, startupLosses = 0;
    Duration fullAt{};
    bool pacingFellInStartup = false;
    sim.setObserver([&](const BottleneckSim& s) {
      if (bbr->isAtFullBandwidth()) {
        if (fullAt == Duration{}) fullAt = s.elapsed();
        return;
      }
      pacingFellInStartup |= bbr->PacingRate() < peakPacing;
      peakPacing = std::max(peakPacing, bbr->PacingRate());
      startupLosses = s.lostPackets();
    });
    sim.runUntil(3s);
    EXPECT_NEAR(double(peakPacing) / 1e6, c.highGain * kBottleneckMbps, 0.02 * c.highGain * kBottleneckMbps);
    EXPECT_FALSE(pacingFellInStartup);
    EXPECT_GT(fullAt, Duration{});
    EXPECT_LT(fullAt, 500ms);
    EXPECT_GE(mbps(sim.deliveredBetween(1s, 3s), 2s), 0.97 * kBottleneckMbps);
    EXPECT_EQ(bbr->mode(), BbrMode::PROBE_BW);
    // Start-up ends within a few rounds of filling the pipe: a buffer's worth
    // of packets (78) is never lost.
    EXPECT_LT(startupLosses, 40u);
    EXPECT_GE(startupLosses, previousLosses);
    previousLosses = startupLosses;
  }
}

}  // namespace
}  // namespace q7::quic

// The BBR sender through its hooks, in virtual time: profiles, start-up
// exit, targets, pacing floor, datagram-size changes and debug lines.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quic/congestion/bbr_sender.h"
#include "congestion_sim.h"

namespace q7::quic {
namespace {

using namespace std::chrono_literals;
using sim::PacedFlow;

constexpr uint64_t kD = 1280;

// Starts with a window of 32 datagrams, 40960 bytes, and caps it at 20000 datagrams. The sender
// works from the caller's clock, so the clock must outlive it.
std::unique_ptr<BbrSender> makeBbr(const MonotonicClock& clock, std::string_view profile = "") {
  return newBbrSender(clock, kD, 32 * kD, 20000 * kD, profile);
}

// Round count at which the pipe is found full, for a flow at a constant
// 8 Mbit/s with a 100 ms RTT (and the given losses).
uint64_t roundsToFullBandwidth(BbrSender& bbr, std::function<bool(PacketNumber)> lost = {}) {
  PacedFlow flow(bbr, 1ms, 100ms);
  if (lost) flow.isLost = std::move(lost);
  // Zero doubles as "not found yet", so a return value of 0 means the pipe was not found full
  // within the five seconds.
  uint64_t round = 0;
  flow.run(5s, [&] {
    if (round == 0 && bbr.isAtFullBandwidth()) round = bbr.roundTripCount();
  });
  return round;
}

TEST(BbrSender, Profiles) {
  // The drain gain is the inverse of the high gain, 1 / 2.885 being about 0.3466. An unknown name
  // such as "turbo" is still shown but gets the standard numbers.
  struct Case {
    std::string_view name;
    std::string shown;
    double highGain, drainGain, cwndGain;
    int64_t startupRtts;
  } cases[] = {
      {"", "standard", 2.885, 0.3466204506065858, 2.0, 3},
      {"standard", "standard", 2.885, 0.3466204506065858, 2.0, 3},
      {"aggressive", "aggressive", 3.0, 1 / 3.0, 2.5, 4},
      {"conservative", "conservative", 2.25, 1 / 2.25, 1.75, 2},
      {"turbo", "turbo", 2.885, 0.3466204506065858, 2.0, 3},
  };
  // Measured first as a baseline, since the absolute round also includes the rounds in which the
  // estimate still grows; profiles are then compared by difference.
  uint64_t standardRounds = 0;
  {
    ManualMonotonicClock clock;
    auto bbr = makeBbr(clock);
    standardRounds = roundsToFullBandwidth(*bbr);
    EXPECT_GT(standardRounds, 0u);
    EXPECT_LE(standardRounds, 6u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ManualMonotonicClock clock;
    auto bbr = makeBbr(clock, c.name);
    EXPECT_EQ(bbr->profile(), c.shown);
    EXPECT_EQ(bbr->mode(), BbrMode::STARTUP);
    EXPECT_DOUBLE_EQ(bbr->pacingGain(), c.highGain);
    EXPECT_DOUBLE_EQ(bbr->drainGain(), c.drainGain);
    EXPECT_DOUBLE_EQ(bbr->congestionWindowGainConstant(), c.cwndGain);
    // Flat bandwidth: the pipe counts as full after the profile's number of
    // rounds without 25 % growth.
    uint64_t rounds = roundsToFullBandwidth(*bbr);
    // Signed on purpose: conservative must finish one round earlier, which gives 2 - 3 = -1 and
    // would wrap in unsigned arithmetic.
    EXPECT_EQ(int64_t(rounds) - int64_t(standardRounds), c.startupRtts - 3);
  }
}

TEST(BbrSender, LossyRoundEndsStartupAtOnce) {
  ManualMonotonicClock clock;
  auto flat = makeBbr(clock);
  uint64_t flatRounds = roundsToFullBandwidth(*flat);
  // Every fifth packet of the third round lost: ten loss events, 10 % of the flight.
  auto lossy = makeBbr(clock);
  uint64_t lossyRounds = roundsToFullBandwidth(*lossy, [](PacketNumber pn) { return pn >= 250 && pn < 300 && pn % 5 == 0; });
  // The losses end start-up one round before the lossless flow gets there.
  EXPECT_EQ(lossyRounds, flatRounds - 1);
  // Seven loss events are not enough.
  auto fewer = makeBbr(clock);
  // The lost packets are 250, 255 and so on up to 280; the exit stays where it is without loss.
  EXPECT_EQ(roundsToFullBandwidth(*fewer, [](PacketNumber pn) { return pn >= 250 && pn < 285 && pn % 5 == 0; }), flatRounds);
}

TEST(BbrSender, TargetWindowFromBandwidthAndMinRtt) {
  ManualMonotonicClock clock;
  auto bbr = makeBbr(clock);
  // No RTT known yet: 100 ms is assumed.
  EXPECT_EQ(bbr->minRtt(), 0ns);
  // 40960 bytes per 100 ms is 409600 bytes/s or 3276800 bit/s, multiplied by the start-up gain.
  EXPECT_EQ(bbr->PacingRate(), uint64_t(2.885 * 3276800));
  PacedFlow flow(*bbr, 1ms, 100ms);  // 1000 bytes per ms: 8 Mbit/s
  flow.run(1s);
  EXPECT_EQ(bbr->bandwidthEstimate(), 8000000u);
  EXPECT_EQ(bbr->minRtt(), 100ms);
  // 8 Mbit/s is 1000000 bytes/s, and over 100 ms that makes 100000 bytes in flight; the gain
  // scales this directly.
  EXPECT_EQ(bbr->targetCongestionWindow(1.0), 100000);
  EXPECT_EQ(bbr->targetCongestionWindow(2.0), 200000);
}

TEST(BbrSender, PacerFloorAndPacingBeforeRtt) {
  ManualMonotonicClock clock;
  struct Case {
    uint64_t window;
    uint64_t pacerBytes;
  } cases[] = {{32 * kD, 1181696}, {kD, 65536}};
  // The pacer's figure is in bytes per second. 32 datagrams give 3276800 * 2.885 / 8 = 1181696. A
  // single one would give 12800 * 2.885 = 36928, so the floor of 65536 applies.
  for (auto c : cases) {
    auto bbr = newBbrSender(clock, kD, c.window, 20000 * kD, "");
    EXPECT_EQ(bbr->bandwidthForPacer(), c.pacerBytes) << c.window;
  }
}

TEST(BbrSender, SetMaxDatagramSizeRescalesPacketSizedWindows) {
  ManualMonotonicClock clock;
  auto bbr = makeBbr(clock);
  bbr->SetMaxDatagramSize(1400);
  // The window still has its initial value, so it is scaled in packets from 32 * 1280 to 32 *
  // 1400; the minimum is four datagrams, 5600 bytes.
  EXPECT_EQ(bbr->GetCongestionWindow(), 32u * 1400);
  EXPECT_EQ(bbr->minCongestionWindow(), 5600);
  EXPECT_EQ(bbr->maxCongestionWindow(), 20000 * 1400);
  // A window that is neither the minimum nor the initial one is kept.
  auto grown = makeBbr(clock);
  PacedFlow flow(*grown, 1ms, 100ms);
  flow.run(300ms);
  ByteCount before = grown->GetCongestionWindow();
  // Without this the check below could run on a window that is still the initial one, which is
  // rescaled rather than kept.
  ASSERT_NE(before, 32u * kD);
  grown->SetMaxDatagramSize(1400);
  EXPECT_EQ(grown->GetCongestionWindow(), before);
}

TEST(BbrSender, EnteringProbeBwNeverStartsInTheDrainPhase) {
  for (int i = 0; i < 40; ++i) {
    // Each run starts 7919 ns later than the one before, so a starting phase that depends on the
    // clock gets many chances to come out wrong.
    ManualMonotonicClock clock(Time(std::chrono::seconds(1000) + std::chrono::nanoseconds(i * 7919)));
    auto bbr = makeBbr(clock);
    PacedFlow flow(*bbr, 1ms, 100ms);
    bool seen = false;
    flow.run(2s, [&] {
      // Only the first event in this mode is checked, because the cycle reaches the 0.75 phase
      // later as part of its normal course.
      if (!seen && bbr->mode() == BbrMode::PROBE_BW) {
        seen = true;
        EXPECT_NE(bbr->cycleCurrentOffset(), 1);
        EXPECT_NE(bbr->pacingGain(), 0.75);
        EXPECT_DOUBLE_EQ(bbr->congestionWindowGain(), 2.0);
      }
    });
    // Fails a run that never reached PROBE_BW, which would otherwise pass without checking
    // anything.
    ASSERT_TRUE(seen);
  }
}

TEST(BbrSender, DebugLines) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
               {"yes", false}, {"0", false}, {"", false}, {nullptr, false}};
  ManualMonotonicClock clock;
  for (auto c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      // The variable is set before the sender is created, and so is the capture, so output from
      // construction is included.
      setenv("Q7_BBR_DEBUG", c.value, 1);
    } else {
      unsetenv("Q7_BBR_DEBUG");
    }
    testing::internal::CaptureStdout();
    auto bbr = makeBbr(clock, "turbo");
    bbr->SetMaxDatagramSize(1400);
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.on) {
      EXPECT_EQ(out, "");
      continue;
    }
    // The clock's digits vary; every other byte is fixed.
    std::string masked = out;
    for (char& ch : masked)
      if (ch >= '0' && ch <= '9') ch = 'D';
    EXPECT_EQ(masked,
              "[BBRSender] [DD:DD:DD] Profile: turbo\n"
              "[BBRSender] [DD:DD:DD] Phase: STARTUP\n"
              "[BBRSender] [DD:DD:DD] Max Datagram Size: DDDD\n")
        << out;
    // Masking turned 1400 into DDDD, so the number itself is looked for in the raw output.
    EXPECT_NE(out.find("Max Datagram Size: 1400\n"), std::string::npos) << out;
  }
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run after this one.
  unsetenv("Q7_BBR_DEBUG");
}

TEST(BbrSender, FormatSpeed) {
  struct Case {
    uint64_t bps;
    const char* text;
  } cases[] = {{0, "0.00 bps"},          {1000, "1000.00 bps"},      {1001, "1.00 Kbps"},
               {20000000, "20.00 Mbps"}, {2500000000, "2.50 Gbps"}, {4000000000000, "4000.00 Gbps"}};
  for (auto c : cases) EXPECT_EQ(BbrSender::formatSpeed(c.bps), c.text);
}

}  // namespace
}  // namespace q7::quic

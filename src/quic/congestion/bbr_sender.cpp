#include "quic/congestion/bbr_sender.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/gotext.h"
#include "base/mul_div.h"
#include "quic/congestion/bbr_profiles.h"

namespace q7::quic {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kBandwidthWindowRounds = 10;
constexpr int64_t kMinRttExpiry = 10 * kNanosPerSecond;
constexpr int64_t kProbeRttTime = 200000000;  // 200 ms
constexpr int64_t kProbeRttInFlightMargin = 1452;
constexpr Gain kStartupGrowthTarget{5, 4};
constexpr uint64_t kStartupLossEvents = 8;
constexpr Gain kStartupLossRate{1, 50};
constexpr int64_t kDefaultRtt = 100000000;  // 100 ms while none is known
constexpr uint64_t kMinPacerBytesPerSecond = 65536;
constexpr int64_t kPacerInitialBudget = 12800;
constexpr int64_t kPacerDatagramSize = 1280;
constexpr Gain kPacingGainCycle[8] = {{5, 4}, {3, 4}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
constexpr Gain kUnity{1, 1};

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// initialWindow bytes per rtt ns as bit/s.
uint64_t windowRate(int64_t window, int64_t rtt) {
  if (rtt <= 0) return 0;
  // Multiplying first keeps precision: 40960 bytes per 100 ms give 409600 bytes/s, or 3276800
  // bit/s. The product fits 64 bits for windows up to about 18 GB.
  return uint64_t(window) * uint64_t(kNanosPerSecond) / uint64_t(rtt) * 8;
}

const char* modeName(BbrMode m) {
  switch (m) {
    case BbrMode::STARTUP: return "STARTUP";
    case BbrMode::DRAIN: return "DRAIN";
    case BbrMode::PROBE_BW: return "PROBE_BW";
    case BbrMode::PROBE_RTT: return "PROBE_RTT";
  }
  return "?";
}

}  // namespace

// The pacer's callback captures this, so the sender must stay at one address for its whole life;
// newBbrSender builds it in place on the heap.
BbrSender::BbrSender(const MonotonicClock& clock, ByteCount initialMaxDatagramSize,
                     ByteCount initialCongestionWindow, ByteCount maxCongestionWindow, std::string_view profile)
    : clock_(clock),
      pacer_([this] { return bandwidthForPacer(); }, kPacerInitialBudget, kPacerDatagramSize),
      sampler_(kBandwidthWindowRounds),
      maxBandwidth_(kBandwidthWindowRounds),
      congestionWindow_(int64_t(initialCongestionWindow)),
      initialCongestionWindow_(int64_t(initialCongestionWindow)),
      maxCongestionWindow_(int64_t(maxCongestionWindow)),
      minCongestionWindow_(4 * int64_t(initialMaxDatagramSize)),
      recoveryWindow_(int64_t(maxCongestionWindow)),
      cwndToCalculateMinPacingRate_(int64_t(initialCongestionWindow)),
      maxDatagramSize_(int64_t(initialMaxDatagramSize)),
      debug_(envFlag("Q7_BBR_DEBUG")),
      random_(uint32_t(toNanos(clock.now())) | 1u) {
  // Must come before enterStartupMode, which copies the profile's gains into the active ones.
  applyProfile(profile);
  enterStartupMode();
}

std::unique_ptr<BbrSender> newBbrSender(const MonotonicClock& clock, ByteCount initialMaxDatagramSize,
                                        ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
                                        std::string_view profile) {
  return std::make_unique<BbrSender>(clock, initialMaxDatagramSize, initialCongestionWindow, maxCongestionWindow,
                                     profile);
}

void BbrSender::applyProfile(std::string_view name) {
  profile_ = name.empty() ? std::string("standard") : std::string(name);
  const BbrProfile& p = bbrProfileFor(profile_);
  highGain_ = p.highGain;
  highCwndGain_ = p.highCwndGain;
  drainGain_ = highGain_.inverse();
  congestionWindowGainConstant_ = p.congestionWindowGainConstant;
  numStartupRtts_ = p.numStartupRtts;
  drainToTarget_ = p.drainToTarget;
  detectOvershooting_ = p.detectOvershooting;
  bytesLostMultiplierWhileDetectingOvershooting_ = p.bytesLostMultiplierWhileDetectingOvershooting;
  enableAckAggregationDuringStartup_ = p.enableAckAggregationDuringStartup;
  expireAckAggregationInStartup_ = p.expireAckAggregationInStartup;
  if (p.enableOverestimateAvoidance && !sampler_.IsOverestimateAvoidanceEnabled()) {
    sampler_.EnableOverestimateAvoidance();
  }
  sampler_.maxAckHeightTracker().SetReduceExtraAckedOnBandwidthIncrease(p.reduceExtraAckedOnBandwidthIncrease);
  debugPrint("Profile: %s", profile_.c_str());
}

// Text beyond 511 characters is cut off. Arguments are evaluated even when debugging is off, so
// callers with costly ones test debug_ first.
void BbrSender::debugPrint(const char* fmt, ...) const {
  if (!debug_) return;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::printf("[BBRSender] [%s] %s\n", stamp, msg);
  std::fflush(stdout);
}

std::string BbrSender::formatSpeed(uint64_t bitsPerSecond) {
  static const char* const kUnits[] = {"bps", "Kbps", "Mbps", "Gbps"};
  double v = double(bitsPerSecond);
  int i = 0;
  // The comparison is strict and stops at Gbps: 1000 stays "1000.00 bps", while 12500000 is
  // divided twice and gives "12.50 Mbps".
  while (v > 1000 && i < 3) {
    v /= 1000;
    ++i;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[i]);
  return buf;
}

void BbrSender::debugEstimates() const {
  debugPrint("BandwidthEstimate: %s, CongestionWindowGain: %.2f, PacingGain: %.2f, PacingRate: %s",
             formatSpeed(maxBandwidth_.GetBest()).c_str(), congestionWindowGain_.value(), pacingGain_.value(),
             formatSpeed(PacingRate()).c_str());
}

void BbrSender::enterStartupMode() {
  mode_ = BbrMode::STARTUP;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
  debugPrint("Phase: %s", modeName(mode_));
}

void BbrSender::OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isRetransmittable) {
  int64_t t = toNanos(sentTime);
  pacer_.SentPacket(t, int64_t(bytes));
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = int64_t(bytesInFlight);
  // Nothing in flight is taken as leaving an idle period. The flag keeps an RTT minimum that
  // expired during the pause from forcing PROBE_RTT, until the next congestion event clears it.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(t, packetNumber, int64_t(bytes), int64_t(bytesInFlight), isRetransmittable);
}

ByteCount BbrSender::GetCongestionWindow() {
  // congestionWindow_ itself is left alone during PROBE_RTT, so the earlier window is back as soon
  // as the mode ends.
  if (mode_ == BbrMode::PROBE_RTT) return ByteCount(minCongestionWindow_);
  if (InRecovery()) return ByteCount(std::min(congestionWindow_, recoveryWindow_));
  return ByteCount(congestionWindow_);
}

bool BbrSender::HasPacingBudget(Time now) { return pacer_.Budget(toNanos(now)) >= maxDatagramSize_; }

Time BbrSender::TimeUntilSend(ByteCount /*bytesInFlight*/) {
  return Time(std::chrono::nanoseconds(pacer_.TimeUntilSend()));
}

uint64_t BbrSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  return highGain_.of(windowRate(initialCongestionWindow_, getMinRtt()));
}

uint64_t BbrSender::bandwidthForPacer() const {
  return std::max<uint64_t>(PacingRate() / 8, kMinPacerBytesPerSecond);
}

// Keeps the windows constant in packets rather than bytes: going from 1280 to 1440 turns an
// initial window of 40960 into 46080 and the minimum of 5120 into 5760.
void BbrSender::rescalePacketSizedWindows(int64_t size) {
  int64_t old = maxDatagramSize_;
  if (size != old && old > 0) {
    initialCongestionWindow_ = size * initialCongestionWindow_ / old;
    maxCongestionWindow_ = size * maxCongestionWindow_ / old;
    cwndToCalculateMinPacingRate_ = size * cwndToCalculateMinPacingRate_ / old;
  }
  minCongestionWindow_ = 4 * size;
  maxDatagramSize_ = size;
}

void BbrSender::SetMaxDatagramSize(ByteCount s) {
  int64_t size = int64_t(s);
  debugPrint("Max Datagram Size: %lld", static_cast<long long>(size));
  // Both old limits are saved before rescaling, because the checks below ask whether the window
  // was sitting on one of them. If so it moves with that limit; otherwise it is only clamped to
  // the new range.
  int64_t oldMin = minCongestionWindow_;
  int64_t oldInitial = initialCongestionWindow_;
  rescalePacketSizedWindows(size);
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  }
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
  pacer_.SetMaxDatagramSize(size);
}

// Prefers the sender's own minimum, then the connection's, then the default. The result is never
// zero, so callers may divide by it.
int64_t BbrSender::getMinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRTT().count() != 0) return int64_t(rttStats_->MinRTT().count());
  return kDefaultRtt;
}

int64_t BbrSender::getTargetCongestionWindow(Gain gain) const {
  int64_t bdp = MulDiv(getMinRtt(), maxBandwidth_.GetBest(), 8 * uint64_t(kNanosPerSecond));
  int64_t target = gain.of(bdp);
  if (target == 0) target = gain.of(initialCongestionWindow_);
  return std::max(target, minCongestionWindow_);
}

bool BbrSender::maybeUpdateMinRtt(int64_t now, int64_t sampleRtt) {
  bool expired = minRtt_ != 0 && now > minRttTimestamp_ + kMinRttExpiry;
  // An expired minimum is replaced even by a larger sample: 40 ms gives way to 55 ms once more
  // than 10 s have passed without a lower one. A sample equal to the minimum does not renew its
  // timestamp.
  if (expired || sampleRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

void BbrSender::enterProbeBandwidthMode(int64_t now) {
  mode_ = BbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Any phase but the 0.75 one, so the first move is not a drain.
  int offset = int(std::uniform_int_distribution<int>(0, 9999)(random_) % 7);
  // Moves 1..6 up to 2..7 and leaves 0 alone, which skips index 1, the draining phase.
  if (offset > 0) ++offset;
  cycleCurrentOffset_ = offset;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
  debugPrint("Phase: %s", modeName(mode_));
}

void BbrSender::updateGainCyclePhase(int64_t now, int64_t priorInFlight, bool hasLosses) {
  bool advance = now > lastCycleStart_ + getMinRtt();
  // Probing up lasts until the extra in-flight data is out or a loss says
  // the pipe is full.
  if (pacingGain_.aboveOne() && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) advance = false;
  // Draining ends early once the queue is gone.
  if (pacingGain_.belowOne() && bytesInFlight_ <= getTargetCongestionWindow(kUnity)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  Gain next = kPacingGainCycle[cycleCurrentOffset_];
  if (drainToTarget_ && pacingGain_.belowOne() && next.isOne() && bytesInFlight_ > getTargetCongestionWindow(kUnity)) {
    return;
  }
  pacingGain_ = next;
}

void BbrSender::checkIfFullBandwidthReached(const SendTimeState& s) {
  if (lastSampleIsAppLimited_) return;
  uint64_t best = maxBandwidth_.GetBest();
  uint64_t target = kStartupGrowthTarget.of(bandwidthAtLastRound_);
  if (best >= target) {
    bandwidthAtLastRound_ = best;
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  bool flat = roundsWithoutBandwidthGain_ >= numStartupRtts_;
  bool lossy = numLossEventsInRound_ >= kStartupLossEvents && s.isValid && s.bytesInFlight > 0 &&
               bytesLostInRound_ > 0 && bytesLostInRound_ > kStartupLossRate.of(s.bytesInFlight);
  if (flat || lossy) isAtFullBandwidth_ = true;
}

void BbrSender::maybeExitStartupOrDrain(int64_t now) {
  if (mode_ == BbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = BbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
    debugPrint("Phase: %s", modeName(mode_));
  }
  if (mode_ == BbrMode::DRAIN && bytesInFlight_ <= getTargetCongestionWindow(kUnity)) enterProbeBandwidthMode(now);
}

void BbrSender::maybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::PROBE_RTT) {
    mode_ = BbrMode::PROBE_RTT;
    pacingGain_ = kUnity;
    exitProbeRttAt_ = 0;
    if (debug_) debugEstimates();
    debugPrint("Phase: %s", modeName(mode_));
  }

  if (mode_ == BbrMode::PROBE_RTT) {
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttInFlightMargin) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        minRttTimestamp_ = now;
        if (debug_) debugPrint("MinRTT: %s", goDuration(std::chrono::nanoseconds(getMinRtt())).c_str());
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
        } else {
          enterStartupMode();
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BbrSender::calculatePacingRate(int64_t bytesLost) {
  uint64_t best = maxBandwidth_.GetBest();
  if (best == 0) return;
  uint64_t target = pacingGain_.of(best);
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  int64_t statsMinRtt = rttStats_ != nullptr ? int64_t(rttStats_->MinRTT().count()) : 0;
  if (pacingRate_ == 0 && statsMinRtt != 0) {
    pacingRate_ = windowRate(initialCongestionWindow_, statsMinRtt);
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ || bytesLostWhileDetectingOvershooting_ *
                                           int64_t(bytesLostMultiplierWhileDetectingOvershooting_) >
                                       initialCongestionWindow_)) {
      // Without an RTT from the connection the floor falls back to our own
      // estimate rather than dividing by zero.
      int64_t rtt = statsMinRtt != 0 ? statsMinRtt : getMinRtt();
      pacingRate_ = std::max(target, windowRate(cwndToCalculateMinPacingRate_, rtt));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  pacingRate_ = std::max(pacingRate_, target);
}

void BbrSender::calculateCongestionWindow(int64_t bytesAcked, int64_t extraAcked) {
  if (mode_ == BbrMode::PROBE_RTT) return;
  int64_t target = getTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    target += sampler_.MaxAckHeight();
  } else if (enableAckAggregationDuringStartup_) {
    target += extraAcked;
  }
  if (isAtFullBandwidth_) {
    // Growth is limited to the bytes acknowledged, while a cut to the target is immediate: a
    // window of 1248800 with 2400 acknowledged and a target of 1250000 becomes 1250000.
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

void BbrSender::calculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost) {
  if (recoveryState_ == BbrRecoveryState::NOT_IN_RECOVERY) return;
  // Zero marks the event that began recovery. The window then starts at what is still in flight
  // plus what was just acknowledged, so new data only replaces data that has left.
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = std::max(bytesInFlight_ + bytesAcked, minCongestionWindow_);
    return;
  }
  // With a window of 60000, 2400 lost, 4800 acknowledged and 50000 in flight, CONSERVATION gives
  // 57600 and GROWTH 62400. A negative result becomes one datagram, which the minimum below then
  // raises.
  recoveryWindow_ = recoveryWindow_ - bytesLost < 0 ? maxDatagramSize_ : recoveryWindow_ - bytesLost;
  if (recoveryState_ == BbrRecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
  recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, minCongestionWindow_});
}

void BbrSender::OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  const int64_t now = toNanos(eventTime);
  const int64_t prior = int64_t(priorInFlight);
  const int64_t ackedBefore = sampler_.TotalBytesAcked();
  const int64_t lostBefore = sampler_.TotalBytesLost();

  if (prior < getTargetCongestionWindow(kUnity)) sampler_.OnAppLimited();

  int64_t inFlight = prior;
  for (const auto& a : acked) inFlight -= int64_t(a.bytesAcked);
  for (const auto& l : lost) inFlight -= int64_t(l.bytesLost);
  bytesInFlight_ = std::max<int64_t>(inFlight, 0);

  bool isRoundStart = false;
  const int64_t lastAcked = acked.empty() ? -1 : acked.back().packetNumber;
  if (!acked.empty() && (currentRoundTripEnd_ == -1 || currentRoundTripEnd_ < lastAcked)) {
    ++roundTripCount_;
    currentRoundTripEnd_ = lastSentPacket_;
    isRoundStart = true;
  }

  if (!acked.empty() && isAtFullBandwidth_) {
    const bool hasLosses = !lost.empty();
    if (hasLosses) endRecoveryAt_ = lastSentPacket_;
    switch (recoveryState_) {
      case BbrRecoveryState::NOT_IN_RECOVERY:
        if (hasLosses) {
          recoveryState_ = BbrRecoveryState::CONSERVATION;
          recoveryWindow_ = 0;
          // The next round starts once everything sent so far is acknowledged.
          currentRoundTripEnd_ = lastSentPacket_;
        }
        break;
      case BbrRecoveryState::CONSERVATION:
        if (isRoundStart) recoveryState_ = BbrRecoveryState::GROWTH;
        [[fallthrough]];
      case BbrRecoveryState::GROWTH:
        if (!hasLosses && endRecoveryAt_ < lastAcked) recoveryState_ = BbrRecoveryState::NOT_IN_RECOVERY;
        break;
    }
  }

  AckEventSample sample =
      sampler_.OnCongestionEvent(now, acked, lost, maxBandwidth_.GetBest(), kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  if (sampler_.TotalBytesAcked() != ackedBefore) {
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest()) {
      maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
    }
  }

  bool minRttExpired = false;
  if (sample.sampleRtt != kNoRtt) minRttExpired = maybeUpdateMinRtt(now, sample.sampleRtt);

  const int64_t bytesLost = sampler_.TotalBytesLost() - lostBefore;
  if (bytesLost > 0) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }

  if (mode_ == BbrMode::PROBE_BW) updateGainCyclePhase(now, prior, bytesLost > 0);
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(now);
  maybeEnterOrExitProbeRtt(now, isRoundStart, minRttExpired);

  const int64_t bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(lastAcked - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packetNumber + 1);
  }

  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

}  // namespace q7::quic

#pragma once
// BBR (version 1) congestion control for the QUIC client: a windowed maximum
// of delivery-rate samples estimates the bottleneck bandwidth, a minimum-RTT
// tracker the propagation delay, and a four-mode state machine (STARTUP,
// DRAIN, PROBE_BW, PROBE_RTT) sets the pacing and window gains. After the
// pipe is full, losses put the window under packet-conservation recovery.
// The pacer spreads packets at the pacing rate.
//
// Bandwidths are bit/s, byte counts signed 64-bit, times monotonic ns.
// Debug lines go to standard output when Q7_BBR_DEBUG is true.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "quic/congestion/bandwidth_sampler.h"
#include "quic/congestion/gain.h"
#include "quic/congestion/pacer.h"
#include "quic/congestion/send_algorithm.h"
#include "quic/congestion/windowed_filter.h"

namespace q7::quic {

enum class BbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum class BbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

class BbrSender final : public SendAlgorithm {
 public:
  BbrSender(const MonotonicClock& clock, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
            ByteCount maxCongestionWindow, std::string_view profile);

  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rttStats_ = provider; }
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  bool HasPacingBudget(Time now) override;
  Time TimeUntilSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  void SetMaxDatagramSize(ByteCount size) override;
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  bool InRecovery() override { return recoveryState_ != BbrRecoveryState::NOT_IN_RECOVERY; }
  bool InSlowStart() override { return mode_ == BbrMode::STARTUP; }
  void OnRetransmissionTimeout(bool) override {}

  uint64_t PacingRate() const;
  // PacingRate in bytes per second, never below 64 KiB/s.
  uint64_t bandwidthForPacer() const;

  // Read-only views for diagnostics and tests.
  BbrMode mode() const { return mode_; }
  BbrRecoveryState recoveryState() const { return recoveryState_; }
  bool isAtFullBandwidth() const { return isAtFullBandwidth_; }
  double pacingGain() const { return pacingGain_.value(); }
  double congestionWindowGain() const { return congestionWindowGain_.value(); }
  double highGain() const { return highGain_.value(); }
  double drainGain() const { return drainGain_.value(); }
  double congestionWindowGainConstant() const { return congestionWindowGainConstant_.value(); }
  int64_t numStartupRtts() const { return numStartupRtts_; }
  int cycleCurrentOffset() const { return cycleCurrentOffset_; }
  uint64_t bandwidthEstimate() const { return maxBandwidth_.GetBest(); }
  Duration minRtt() const { return Duration(minRtt_); }
  uint64_t roundTripCount() const { return roundTripCount_; }
  const std::string& profile() const { return profile_; }
  int64_t minCongestionWindow() const { return minCongestionWindow_; }
  int64_t initialCongestionWindow() const { return initialCongestionWindow_; }
  int64_t maxCongestionWindow() const { return maxCongestionWindow_; }
  int64_t targetCongestionWindow(double gain) const { return getTargetCongestionWindow(Gain::approximate(gain)); }
  bool debugEnabled() const { return debug_; }
  const BandwidthSampler& sampler() const { return sampler_; }

  // Debug line text of a bandwidth, e.g. "12.50 Mbps".
  static std::string formatSpeed(uint64_t bitsPerSecond);

 private:
  void applyProfile(std::string_view name);
  void rescalePacketSizedWindows(int64_t size);
  void debugPrint(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // The estimate line logged on entering PROBE_RTT; kept out of line, as it
  // formats real numbers.
  [[gnu::cold, gnu::noinline]] void debugEstimates() const;

  int64_t getMinRtt() const;
  int64_t getTargetCongestionWindow(Gain gain) const;
  bool maybeUpdateMinRtt(int64_t now, int64_t sampleRtt);
  void enterStartupMode();
  void enterProbeBandwidthMode(int64_t now);
  void updateGainCyclePhase(int64_t now, int64_t priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
  void maybeExitStartupOrDrain(int64_t now);
  void maybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired);
  void calculatePacingRate(int64_t bytesLost);
  void calculateCongestionWindow(int64_t bytesAcked, int64_t extraAcked);
  void calculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost);

  const RTTStatsProvider* rttStats_ = nullptr;
  const MonotonicClock& clock_;
  Pacer pacer_;
  BbrMode mode_ = BbrMode::STARTUP;
  BandwidthSampler sampler_;
  uint64_t roundTripCount_ = 0;
  int64_t lastSentPacket_ = -1;
  int64_t currentRoundTripEnd_ = -1;
  uint64_t numLossEventsInRound_ = 0;
  int64_t bytesLostInRound_ = 0;
  WindowedFilter<uint64_t, CompareValue> maxBandwidth_;
  int64_t minRtt_ = 0;
  int64_t minRttTimestamp_ = 0;
  int64_t congestionWindow_;
  int64_t initialCongestionWindow_;
  int64_t maxCongestionWindow_;
  int64_t minCongestionWindow_;
  std::string profile_;
  Gain highGain_;
  Gain highCwndGain_;
  Gain drainGain_;
  uint64_t pacingRate_ = 0;
  Gain pacingGain_;
  Gain congestionWindowGain_;
  Gain congestionWindowGainConstant_;
  int64_t numStartupRtts_ = 0;
  int cycleCurrentOffset_ = 0;
  int64_t lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  uint64_t bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  int64_t exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BbrRecoveryState recoveryState_ = BbrRecoveryState::NOT_IN_RECOVERY;
  int64_t endRecoveryAt_ = -1;
  int64_t recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  bool detectOvershooting_ = false;
  int64_t bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  int64_t cwndToCalculateMinPacingRate_;
  int64_t maxDatagramSize_;
  int64_t bytesInFlight_ = 0;
  bool debug_ = false;
  std::minstd_rand random_;
};

// The sender the QUIC transport installs: the given clock, datagram size D,
// initial window 32 x D, maximum window 20000 x D; an empty profile name
// runs "standard".
std::unique_ptr<BbrSender> newBbrSender(const MonotonicClock& clock, ByteCount initialMaxDatagramSize,
                                        ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
                                        std::string_view profile);

}  // namespace q7::quic

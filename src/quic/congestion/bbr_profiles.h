#pragma once
// Named start-up profiles of the BBR sender.
#include <cstdint>
#include <string_view>

#include "quic/congestion/gain.h"

namespace q7::quic {

struct BbrProfile {
  Gain highGain;
  Gain highCwndGain;
  Gain congestionWindowGainConstant;
  int64_t numStartupRtts;
  bool drainToTarget;
  bool detectOvershooting;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting;
  bool enableAckAggregationDuringStartup;
  bool expireAckAggregationInStartup;
  bool enableOverestimateAvoidance;
  bool reduceExtraAckedOnBandwidthIncrease;
};

// "standard", "aggressive" or "conservative"; any other name (the empty one
// included) gets "standard".
const BbrProfile& bbrProfileFor(std::string_view name);

}  // namespace q7::quic

#include "quic/congestion/bbr_profiles.h"

namespace q7::quic {
namespace {
constexpr BbrProfile kStandard{{2885, 1000}, {2, 1}, {2, 1}, 3, false, false, 2, false, false, false, false};
constexpr BbrProfile kAggressive{{3, 1}, {9, 4}, {5, 2}, 4, false, false, 2, true, true, false, false};
constexpr BbrProfile kConservative{{9, 4}, {7, 4}, {7, 4}, 2, true, true, 1, false, false, true, true};
}  // namespace

const BbrProfile& bbrProfileFor(std::string_view name) {
  if (name == "aggressive") return kAggressive;
  if (name == "conservative") return kConservative;
  return kStandard;
}

}  // namespace q7::quic

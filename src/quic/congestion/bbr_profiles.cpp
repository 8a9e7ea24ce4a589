/*
 * Maps a profile name to one of three constant parameter sets by exact, case-sensitive match; the
 * returned reference points at static storage, so it stays valid for the program's whole run.
 */
#include "quic/congestion/bbr_profiles.h"

namespace q7::quic {
namespace {
constexpr BbrProfile kStandard{2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
constexpr BbrProfile kAggressive{3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false};
constexpr BbrProfile kConservative{2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true};
}  // namespace

const BbrProfile& bbrProfileFor(std::string_view name) {
  if (name == "aggressive") return kAggressive;
  if (name == "conservative") return kConservative;
  return kStandard;
}

}  // namespace q7::quic

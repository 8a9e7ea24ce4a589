#pragma once
// Values that several areas of the program share.
#include <cstdint>

namespace q7 {

// The client version text: sent in every control request, reported in the
// status file and by the panel.
inline constexpr const char* kClientVersion = "q7d/0.5.63";

// The tunnel MTU when the server's "open" answer names none.
inline constexpr int64_t kDefaultTunnelMTU = 1360;

}  // namespace q7

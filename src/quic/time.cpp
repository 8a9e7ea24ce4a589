/*
 * Holds one SteadyClock, built on first use and shared by reference.
 */
#include "quic/time.h"

namespace q7::quic {

MonotonicClock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace q7::quic

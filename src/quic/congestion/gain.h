#pragma once
// A gain of the congestion controllers as an exact ratio of small integers.
// Windows and rates are scaled on every acknowledgement and every sent
// packet; the MIPS routers have no FPU and their kernels trap and emulate
// each floating-point instruction, so this arithmetic stays in integers.
// STARTUP's 2.885 is 2885/1000 and DRAIN's 1/2.885 is 1000/2885: no
// rounding at all.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/mul_div.h"

namespace q7::quic {

struct Gain {
  uint32_t num = 1;
  uint32_t den = 1;

  // x times the gain, truncated toward zero; the product is formed in full
  // width and saturates instead of wrapping.
  int64_t of(int64_t x) const { return MulDiv(x, num, den); }
  uint64_t of(uint64_t x) const {
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    return uint64_t(MulDiv(int64_t(std::min(x, kMax)), num, den));
  }

  constexpr Gain inverse() const { return Gain{den, num}; }
  constexpr bool aboveOne() const { return num > den; }
  constexpr bool belowOne() const { return num < den; }
  constexpr bool isOne() const { return num == den; }
  friend constexpr bool operator==(Gain a, Gain b) { return uint64_t(a.num) * b.den == uint64_t(b.num) * a.den; }

  // The gain as a real number, for debug lines and tests; never on the
  // packet path.
  double value() const { return double(num) / double(den); }
  // The nearest gain in millionths, for callers that hold a real number.
  static Gain approximate(double g) { return Gain{uint32_t(g * 1e6 + 0.5), 1000000}; }
};

}  // namespace q7::quic

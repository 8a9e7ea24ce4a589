#include "base/mul_div.h"

#include <limits>

namespace q7 {
namespace {

// |a| * b / d in unsigned arithmetic, saturated at UINT64_MAX.
uint64_t mulDivU(uint64_t a, uint64_t b, uint64_t d) {
  uint64_t p;
  if (!__builtin_mul_overflow(a, b, &p)) return p / d;
  // The 128-bit product as hi:lo from 32-bit halves.
  uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t mid = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
  uint64_t lo = (mid << 32) | (p00 & 0xffffffff);
  uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  if (hi >= d) return std::numeric_limits<uint64_t>::max();  // quotient needs more than 64 bits
  // Long division of hi:lo by d, one bit at a time; the remainder stays
  // below d, so with its top bit carried it never loses a bit.
  uint64_t q = 0, r = hi;
  for (int i = 63; i >= 0; --i) {
    bool carry = r >> 63;
    r = (r << 1) | ((lo >> i) & 1);
    q <<= 1;
    if (carry || r >= d) {
      r -= d;
      q |= 1;
    }
  }
  return q;
}

}  // namespace

int64_t MulDiv(int64_t a, uint64_t b, uint64_t d) {
  constexpr auto kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (a >= 0) {
    uint64_t q = mulDivU(uint64_t(a), b, d);
    return q > kMax ? std::numeric_limits<int64_t>::max() : int64_t(q);
  }
  uint64_t q = mulDivU(0 - uint64_t(a), b, d);
  return q > kMax ? std::numeric_limits<int64_t>::min() : -int64_t(q);
}

}  // namespace q7

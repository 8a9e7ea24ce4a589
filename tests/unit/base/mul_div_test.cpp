#include "base/mul_div.h"

#include <gtest/gtest.h>

#include <limits>

namespace q7 {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

struct Case {
  int64_t a;
  uint64_t b, d;
  int64_t want;
};

// Exact values, on every target: products that fit 64 bits, products that
// need the wide path, rounding toward zero on both signs, and saturation.
TEST(MulDiv, WideProductsRoundTowardZeroAndSaturate) {
  const Case cases[] = {
      {0, kUMax, 1, 0},
      {7, 3, 2, 10},
      {-7, 3, 2, -10},
      {1000000000, 1000000000, 1, 1000000000000000000},
      // 10 Gbit/s for 100 s, in bytes: 1e10 * 1e11 needs 67 bits.
      {100000000000, 10000000000, 8000000000, 125000000000},
      {-100000000000, 10000000000, 8000000000, -125000000000},
      {kMax, kUMax, kUMax, kMax},
      {kMax, 2, 2, kMax},
      {kMax, 3, 2, kMax},
      {kMin, 1, 1, kMin},
      {kMin, 2, 1, kMin},
      {-kMax, 3, 3, -kMax},
      {int64_t(1) << 62, uint64_t(1) << 63, uint64_t(1) << 62, kMax},
      {int64_t(1) << 62, uint64_t(1) << 62, uint64_t(1) << 62, int64_t(1) << 62},
      {3, kUMax, kUMax - 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MulDiv(c.a, c.b, c.d), c.want) << c.a << " * " << c.b << " / " << c.d;
  }
}

#ifdef __SIZEOF_INT128__
// Where the compiler has 128-bit integers, the wide path agrees with them
// over operands spread across the whole range (a fixed pseudo-random walk).
TEST(MulDiv, AgreesWithNative128BitArithmetic) {
  uint64_t x = 0x9e3779b97f4a7c15;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    auto a = int64_t(next() >> (next() % 64));
    if (next() & 1) a = -a;
    uint64_t b = next() >> (next() % 64);
    uint64_t d = (next() >> (next() % 64)) | 1;
    __int128 want = __int128(a) * __int128(b) / __int128(d);
    if (want > kMax) want = kMax;
    if (want < kMin) want = kMin;
    ASSERT_EQ(MulDiv(a, b, d), int64_t(want)) << a << " * " << b << " / " << d;
  }
}
#endif

}  // namespace
}  // namespace q7

#pragma once
// a * b / d with the product formed in full width, for the congestion
// controller's rate arithmetic (bandwidth in bit/s times nanoseconds easily
// exceeds 64 bits). Written without __int128, which 32-bit targets lack; the
// common case (a product that fits 64 bits) is one multiply and one divide.
#include <cstdint>

namespace q7 {

// a * b / d for d > 0, rounded toward zero, saturated to the int64 range.
int64_t MulDiv(int64_t a, uint64_t b, uint64_t d);

}  // namespace q7

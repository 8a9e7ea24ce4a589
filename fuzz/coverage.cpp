// Edge coverage for the GCC fuzz driver. Code compiled with
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every basic
// block; the pair (previous block, this block) is hashed into a counter map
// that the driver reads after each input. This file itself is built without
// the flag. Any program linking instrumented code gets this definition, so
// the unit tests of a fuzz build still link.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kMapSize = size_t(1) << 16;
uint8_t g_map[kMapSize];
uintptr_t g_prev = 0;
}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 15)) & (kMapSize - 1);
  g_map[cur ^ g_prev]++;
  g_prev = cur >> 1;
}

uint8_t* q7fuzz_coverage_map(size_t* size) {
  *size = kMapSize;
  return g_map;
}

}  // extern "C"

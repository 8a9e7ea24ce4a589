#pragma once
// Helpers shared by the fuzz targets. Each target defines the libFuzzer entry
// point, so the GCC driver here, libFuzzer or AFL++ can run it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace q7fuzz {

// An invariant broke: say which, then abort so every engine records a crash
// (the driver prints the input on SIGABRT).
[[noreturn]] inline void invariantFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

// Consumes the input from the front; reads past the end give zeros / empty views.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t remaining() const { return n_; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() {
    uint16_t hi = u8();  // two statements: the operands of | are unsequenced
    return static_cast<uint16_t>((hi << 8) | u8());
  }
  std::span<const uint8_t> bytes(size_t n) {
    if (n > n_) n = n_;
    std::span<const uint8_t> out(p_, n);
    p_ += n;
    n_ -= n;
    return out;
  }
  std::span<const uint8_t> rest() { return bytes(n_); }

 private:
  const uint8_t* p_;
  size_t n_;
};

inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace q7fuzz

#define FUZZ_CHECK(cond) \
  do { \
    if (!(cond)) ::q7fuzz::invariantFailed(#cond, __FILE__, __LINE__); \
  } while (0)

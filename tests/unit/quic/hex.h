/*
 * Converts between hex strings and bytes, so that the tests can state wire images and expected
 * results as readable text.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q7::quic::test {

// Digits are not checked, so callers must pass hex only; an odd last digit is dropped.
inline std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  // Setting bit 0x20 folds upper case into lower: F becomes f, which gives 15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
template <typename C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

}  // namespace q7::quic::test

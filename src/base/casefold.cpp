#include "base/casefold.h"

#include "base/utf8.h"

namespace q7 {
namespace {

enum class Map : uint8_t {
  Delta,    // lower = upper + delta
  EvenOdd,  // upper on the even code point, its lower case on the next
  OddEven,  // upper on the odd code point, its lower case on the next
};

struct CaseRange {
  uint32_t lo, hi;
  Map map;
  int32_t delta;
};

// Upper-case ranges and how each maps to lower case, in code point order.
constexpr CaseRange kLowerRanges[] = {
    {0x0041, 0x005A, Map::Delta, 32},     // Latin A-Z
    {0x00C0, 0x00D6, Map::Delta, 32},     // Latin-1
    {0x00D8, 0x00DE, Map::Delta, 32},
    {0x0100, 0x012F, Map::EvenOdd, 0},    // Latin Extended-A
    {0x0130, 0x0130, Map::Delta, -0xC7},  // İ lowers to i
    {0x0132, 0x0137, Map::EvenOdd, 0},
    {0x0139, 0x0148, Map::OddEven, 0},
    {0x014A, 0x0177, Map::EvenOdd, 0},
    {0x0178, 0x0178, Map::Delta, -0x79},  // Ÿ → ÿ
    {0x0179, 0x017E, Map::OddEven, 0},
    {0x0370, 0x0373, Map::EvenOdd, 0},    // Greek and Coptic
    {0x0376, 0x0376, Map::EvenOdd, 0},
    {0x037F, 0x037F, Map::Delta, 116},
    {0x0386, 0x0386, Map::Delta, 38},
    {0x0388, 0x038A, Map::Delta, 37},
    {0x038C, 0x038C, Map::Delta, 64},
    {0x038E, 0x038F, Map::Delta, 63},
    {0x0391, 0x03A1, Map::Delta, 32},
    {0x03A3, 0x03AB, Map::Delta, 32},
    {0x03CF, 0x03CF, Map::Delta, 8},
    {0x03D8, 0x03EF, Map::EvenOdd, 0},
    {0x03F4, 0x03F4, Map::Delta, -60},    // ϴ → θ
    {0x03F7, 0x03F7, Map::OddEven, 0},
    {0x03F9, 0x03F9, Map::Delta, -7},
    {0x03FA, 0x03FA, Map::EvenOdd, 0},
    {0x03FD, 0x03FF, Map::Delta, -130},
    {0x0400, 0x040F, Map::Delta, 80},     // Cyrillic
    {0x0410, 0x042F, Map::Delta, 32},
    {0x0460, 0x0481, Map::EvenOdd, 0},
    {0x048A, 0x04BF, Map::EvenOdd, 0},
    {0x04C0, 0x04C0, Map::Delta, 15},
    {0x04C1, 0x04CE, Map::OddEven, 0},
    {0x04D0, 0x052F, Map::EvenOdd, 0},
    {0x0531, 0x0556, Map::Delta, 48},     // Armenian
    {0x1E9E, 0x1E9E, Map::Delta, -0x1DBF},  // ẞ → ß
    {0x2126, 0x2126, Map::Delta, -0x1D5D},  // Ohm sign → ω
    {0x212A, 0x212A, Map::Delta, -0x20BF},  // Kelvin sign → k
    {0x212B, 0x212B, Map::Delta, -0x2046},  // Angstrom sign → å
    {0xA64A, 0xA64A, Map::EvenOdd, 0},    // Cyrillic monograph uk, partner of U+1C88
    {0xFF21, 0xFF3A, Map::Delta, 32},     // fullwidth Latin
};

// Lower-case letters that share their upper case with another lower-case
// letter: each is folded onto the usual one.
struct FoldPair {
  uint32_t from, to;
};
constexpr FoldPair kFoldExtra[] = {
    {0x00B5, 0x03BC},  // micro sign → μ
    {0x017F, 0x0073},  // long s → s
    {0x0345, 0x03B9},  // combining ypogegrammeni → ι
    {0x03C2, 0x03C3},  // final sigma → σ
    {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0},
    {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F5, 0x03B5},
    {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441},  // Cyrillic Extended-C
    {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463}, {0x1C88, 0xA64B},
    {0x1FBE, 0x03B9},  // Greek prosgegrammeni → ι
};

}  // namespace

uint32_t lowerRune(uint32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  for (const auto& c : kLowerRanges) {
    if (r < c.lo) break;
    if (r > c.hi) continue;
    switch (c.map) {
      case Map::Delta:
        return static_cast<uint32_t>(static_cast<int32_t>(r) + c.delta);
      case Map::EvenOdd:
        return r % 2 == 0 ? r + 1 : r;
      case Map::OddEven:
        return r % 2 == 1 ? r + 1 : r;
    }
  }
  return r;
}

uint32_t foldRune(uint32_t r) {
  if (r == 0x0130) return r;  // İ has no case partner: it is equal only to itself
  for (const auto& p : kFoldExtra)
    if (p.from == r) return p.to;
  return lowerRune(r);
}

std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeUTF8(s);
    appendUTF8(out, lowerRune(r));
    s.remove_prefix(n);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = decodeUTF8(a);
    auto [rb, nb] = decodeUTF8(b);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace q7

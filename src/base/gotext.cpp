/*
 * Formats, trims, splits and repairs text, following Go's output forms for quoting and durations.
 * decodeRune is the shared step for UTF-8: goQuote and sanitizeUTF8 advance by the length it
 * returns and handle a 0 as one bad byte, while trimSpace stops there. trimSpace and fields return
 * views into their argument, which must outlive them. The case helpers change only ASCII letters.
 */
#include "base/gotext.h"

#include <fmt/format.h>

#include <cctype>

#include "base/utf8.h"

namespace q7 {
namespace {

// Decodes one UTF-8 character at s[i]; returns its length or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto [rune, n] = decodeUTF8(s.substr(i));
  // A real U+FFFD in the text is three bytes long, so the replacement rune with length 1 can only
  // mean an invalid byte.
  if (rune == kReplacementRune && n == 1) return 0;
  r = rune;
  return n;
}

// ASCII spaces are missing here because trimSpace tests them before it decodes.
bool isUnicodeSpace(uint32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the very next byte and a broken sequence
      // is escaped byte by byte.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The smallest int64_t has no positive counterpart, so 1 is added before negating and again
  // after the conversion to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Writes v / 10^prec with trailing zeros of the fraction dropped.
  auto frac = [](uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    // Takes digits from the right and starts keeping them at the first non-zero one. For v =
    // 1280000 and prec = 6 the four zeros are dropped, digits becomes "28" and v ends as 1, giving
    // "1.28".
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string s = std::to_string(v);
    if (print) s += "." + digits;
    return s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    // For 65 s the rest is 5 s and mins is 1, giving "1m5s". Once a larger unit appears the
    // smaller ones are kept even at zero, so 3600 s gives "1h0m0s".
    uint64_t secsPart = u % 60000000000ULL;  // ns within the minute
    uint64_t mins = u / 60000000000ULL;
    out = frac(secsPart, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string_view trimSpace(std::string_view s) {
  auto spaceAt = [&](size_t i, size_t& n) -> bool {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      n = 1;
      return c == ' ' || (c >= '\t' && c <= '\r');
    }
    uint32_t r;
    n = decodeRune(s, i, r);
    return n != 0 && isUnicodeSpace(r);
  };
  size_t b = 0, n = 0;
  while (b < s.size() && spaceAt(b, n)) b += n;
  size_t e = s.size();
  while (e > b) {
    // step back to the start of the last character
    size_t k = e - 1;
    while (k > b && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // The character decoded at k must end exactly at e; otherwise the tail is a stray or broken
    // sequence, which is no space and stops the trimming.
    if (spaceAt(k, n) && k + n == e) e = k;
    else break;
  }
  return s.substr(b, e - b);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so the size test can rule out unequal strings without making the
  // copies.
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Only ASCII white space separates here, so a no-break space stays inside its field.
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size()) {
    while (i < s.size() && sp(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !sp(s[i])) ++i;
    // Trailing white space leaves i equal to b, and no empty field is added.
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string hexLower(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first, so 0xAF is written as "af".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // One bad byte becomes the three bytes of U+FFFD, so the result can grow past the reserved
      // size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace q7

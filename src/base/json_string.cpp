/*
 * Walks the input once, writing ASCII bytes through a switch and decoding longer sequences to find
 * their width. Valid text is otherwise copied unchanged.
 */
#include "base/json_string.h"

#include "base/utf8.h"

namespace q7 {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, width] = decodeUTF8(s.substr(i));
    // ASCII was handled above, so width 1 here means decoding failed. A genuine U+FFFD is three
    // bytes wide and gets copied as it is.
    if (width == 1) {
      out += "\\ufffd";  // one per byte of an invalid sequence
    } else if (rune == 0x2028) {
      out += "\\u2028";
    } else if (rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

}  // namespace q7

/*
 * Holds a JSON document as a tree of values, decodes it from bytes and writes it back indented.
 * The decoder makes one pass with a single position, pos_: each parse method starts at the first
 * character of its value and on success leaves pos_ just past it. Object members are kept sorted
 * by key without duplicates; the binary searches depend on that, and it makes comparing and
 * encoding independent of the input's member order. Numbers stay as their source text, so a round
 * trip changes no digit.
 */
#include "authority/json_value.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace q7 {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The literal is not checked here and is later written out unquoted, so it must already be valid
// JSON number text.
JsonValue JsonValue::number(std::string literal) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(Array items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

namespace {

// Finds the first member whose key is not less than the one sought, so callers must still compare
// keys. With keys a and c, a search for b gives c, which is also the place to insert b. The
// template serves both const and mutable members.
template <typename Members>
auto lowerBound(Members& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const JsonValue::Member& a, std::string_view k) { return std::string_view(a.first) < k; });
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = lowerBound(members_, key);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonValue::find(std::string_view key) {
  // Casting const away is allowed because this overload runs only on a non-const object.
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

// Replaces the value under the key or inserts it at its sorted place. A value of another kind
// first becomes an empty object and loses its content. Use the returned reference before the next
// insertion or removal, which may move the members.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
  if (kind_ != Kind::Object) *this = object();
  auto it = lowerBound(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  it = members_.emplace(it, std::move(key), std::move(value));
  return it->second;
}

bool JsonValue::erase(std::string_view key) {
  if (kind_ != Kind::Object) return false;
  auto it = lowerBound(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool JsonValue::operator==(const JsonValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == o.bool_;
    case Kind::Number:
    // Numbers compare as text, so 1 and 1.0 are different.
    case Kind::String: return text_ == o.text_;
    case Kind::Array: return items_ == o.items_;
    // Comparing member by member works because both sides are sorted.
    case Kind::Object: return members_ == o.members_;
  }
  return false;
}

// Recursive-descent decoder over a byte view. Nesting is bounded so that a
// hostile document cannot exhaust the stack.
class JsonDecoder {
 public:
  explicit JsonDecoder(std::string_view in) : in_(in) {}

  Result<JsonValue> decodeObjectDocument() {
    skipSpace();
    if (pos_ >= in_.size()) return fail("json: unexpected end of input");
    if (in_[pos_] != '{') {
      // Tells a valid start of another kind of value from a syntax error: "[1]" is reported as not
      // an object, "x" as an invalid character.
      if (!std::string_view("[\"-0123456789tfn").contains(in_[pos_])) return bad("looking for beginning of value");
      return fail("json: the document is not an object");
    }
    JsonValue v;
    if (auto st = value(v, 0); !st) return fail(st.error());
    return v;
  }

 private:
  static constexpr int kMaxDepth = 1000;  // far beyond any manifest

  // Describes the character at pos_, so it must be called before pos_ moves on. At the end of the
  // input it gives the end-of-input error instead, which lets callers use it without a range
  // check. A raw newline in a string shows as "byte 0x0a".
  std::unexpected<Error> bad(std::string_view what) const {
    if (pos_ >= in_.size()) return fail("json: unexpected end of input");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02x}", c);
    return fail(fmt::format("json: invalid character {} {} at offset {}", shown, what, pos_));
  }

  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the input, so a cut-off word just fails to match. pos_ moves only
    // on a match, and an error therefore points at the word's first letter.
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Picks the parser by the first character. depth counts the containers around this value; only
  // entering another one adds to it.
  Status value(JsonValue& out, int depth) {
    skipSpace();
    if (pos_ >= in_.size()) return fail("json: unexpected end of input");
    char c = in_[pos_];
    switch (c) {
      case '{': return objectValue(out, depth + 1);
      case '[': return arrayValue(out, depth + 1);
      case '"': {
        // Sets just the kind and the text, so out has to be a fresh value, as it is for every
        // caller here.
        out.kind_ = JsonValue::Kind::String;
        return stringValue(out.text_);
      }
      case 't':
        if (!literal("true")) return bad("in literal true");
        out = JsonValue::boolean(true);
        return {};
      case 'f':
        if (!literal("false")) return bad("in literal false");
        out = JsonValue::boolean(false);
        return {};
      case 'n':
        if (!literal("null")) return bad("in literal null");
        out = JsonValue();
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return numberValue(out);
        return bad("looking for beginning of value");
    }
  }

  Status objectValue(JsonValue& out, int depth) {
    // The document's own object is at depth 1, so 1000 nested levels pass and the next one fails
    // before going deeper.
    if (depth > kMaxDepth) return fail("json: exceeded max nesting depth");
    out = JsonValue::object();
    ++pos_;  // '{'
    // Gathered in input order and handed to out only at the end, so after an error out is still an
    // empty object.
    JsonValue::Object members;
    skipSpace();
    // The empty object is handled here because the loop demands a key in each round, which is also
    // why a comma before the closing brace is refused.
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') return bad("looking for beginning of object key string");
      std::string key;
      if (auto st = stringValue(key); !st) return st;
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return bad("after object key");
      ++pos_;
      JsonValue v;
      if (auto st = value(v, depth); !st) return st;
      members.emplace_back(std::move(key), std::move(v));
      skipSpace();
      if (pos_ >= in_.size()) return fail("json: unexpected end of input");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        break;
      }
      return bad("after object key:value pair");
    }
    // Sort once; among equal keys the later one wins, as when decoding into a map.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonValue::Member& a, const JsonValue::Member& b) { return a.first < b.first; });
    // The stable sort keeps equal keys in input order, so overwriting the last entry lets the
    // later one win: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and ends as a:2, b:3.
    JsonValue::Object unique;
    unique.reserve(members.size());
    for (auto& m : members) {
      if (!unique.empty() && unique.back().first == m.first)
        unique.back().second = std::move(m.second);
      else
        unique.push_back(std::move(m));
    }
    out.members_ = std::move(unique);
    return {};
  }

  Status arrayValue(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("json: exceeded max nesting depth");
    out = JsonValue::array();
    ++pos_;  // '['
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    // Elements go straight into out in input order. After a comma value() must find another
    // element, so "[1,]" fails at the bracket.
    for (;;) {
      JsonValue v;
      if (auto st = value(v, depth); !st) return st;
      out.items_.push_back(std::move(v));
      skipSpace();
      if (pos_ >= in_.size()) return fail("json: unexpected end of input");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return bad("after array element");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the number's grammar without converting it, so a long number can neither overflow nor
  // be rounded: -12.50e+3 is stored as exactly those characters.
  Status numberValue(JsonValue& out) {
    size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return fail("json: unexpected end of input");
    // A leading zero is the whole integer part. In 012 the number ends after 0, and the enclosing
    // object or array then refuses the 1.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (digit(in_[pos_])) {
      while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    } else {
      return bad("in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size()) return fail("json: unexpected end of input");
      if (!digit(in_[pos_])) return bad("after decimal point in numeric literal");
      while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size()) return fail("json: unexpected end of input");
      if (!digit(in_[pos_])) return bad("in exponent of numeric literal");
      while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
    }
    out = JsonValue::number(std::string(in_.substr(start, pos_ - start)));
    return {};
  }

  // Reads four hex digits at an absolute offset without moving pos_, and gives -1 when one is
  // missing or not hex. "00e9" gives 14 * 16 + 9 = 233.
  int hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = in_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  Status stringValue(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (pos_ >= in_.size()) return fail("json: unexpected end of input");
      // Unsigned, because where char is signed, bytes from 0x80 up would be negative and fail the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return bad("in string literal");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) return fail("json: unexpected end of input");
      char e = in_[pos_];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int u = hex4(pos_ + 1);
          if (u < 0) return bad("in \\u hexadecimal character escape");
          // Moves from the u to the last hex digit; the increment after the switch steps past it.
          pos_ += 4;
          uint32_t rune = static_cast<uint32_t>(u);
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate counts only when a low surrogate escape follows.
            int lo = in_.substr(pos_ + 1, 2) == "\\u" ? hex4(pos_ + 3) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              pos_ += 6;
            } else {
              rune = kReplacementRune;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = kReplacementRune;
          }
          appendUTF8(out, rune);
          break;
        }
        default: return bad("in string escape code");
      }
      ++pos_;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

Result<JsonValue> DecodeJSONMap(std::string_view bytes) { return JsonDecoder(bytes).decodeObjectDocument(); }

namespace {

// depth is the level of v itself: its children start on lines indented by two spaces per level at
// depth + 1, and the closing bracket returns to depth. The first character is not indented, since
// the caller has already placed it after a key or a line break.
void encodeIndented(std::string& out, const JsonValue& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolValue() ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += v.text(); return;
    case JsonValue::Kind::String: appendJSONString(out, v.text()); return;
    case JsonValue::Kind::Array:
      // Without this case an empty array would be spread over two lines.
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        encodeIndented(out, v.items()[i], depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    case JsonValue::Kind::Object:
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        // Keys need the same escaping as string values, since they are stored decoded.
        appendJSONString(out, v.members()[i].first);
        out += ": ";
        encodeIndented(out, v.members()[i].second, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
  }
}

}  // namespace

std::string encodeIndentedJSON(const JsonValue& v) {
  std::string out;
  encodeIndented(out, v, 0);
  out += '\n';
  return out;
}

}  // namespace q7

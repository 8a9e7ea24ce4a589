#pragma once
// A JSON value that keeps every number as the literal text it was written
// with. Signed documents are verified over a canonical text built from the
// decoded value, so 1.50 must stay 1.50 and 1e3 must stay 1e3; a decoder that
// goes through floating point would break signatures and rewrite caches.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_string.h"

namespace q7 {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  // Members sorted by key in byte order, keys unique.
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  static JsonValue boolean(bool b);
  // `literal` is used as written; callers pass valid JSON number text.
  static JsonValue number(std::string literal);
  static JsonValue string(std::string s);
  static JsonValue array(Array items = {});
  static JsonValue object();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool boolValue() const { return bool_; }
  // The number's literal text, or the string's bytes.
  const std::string& text() const { return text_; }
  const Array& items() const { return items_; }
  Array& items() { return items_; }
  const Object& members() const { return members_; }

  // The member `key` of an object; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Sets (or replaces) member `key`; turns a non-object into an empty object first.
  JsonValue& set(std::string key, JsonValue value);
  // Removes member `key`; false when there was none.
  bool erase(std::string_view key);

  bool operator==(const JsonValue& o) const;

 private:
  friend class JsonDecoder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  Array items_;
  Object members_;
};

// Decodes one JSON object from the start of `bytes`, every number kept as its
// literal text. Anything after the object is ignored. A later duplicate key
// replaces an earlier one. Strings keep their bytes as they stand (escapes
// resolved, invalid UTF-8 left in place).
Result<JsonValue> DecodeJSONMap(std::string_view bytes);

// Indented JSON: two blanks per level, keys in byte order, numbers as their
// literal text, strings escaped as appendJSONString; ends with a line feed.
std::string encodeIndentedJSON(const JsonValue& v);

}  // namespace q7

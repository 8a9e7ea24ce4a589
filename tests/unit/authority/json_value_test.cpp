/*
 * Checks the JSON decoder, the indented encoder and the editing of values that manifests rely on.
 * The decoder must keep number text and raw string bytes, because signatures are computed from
 * them, and must turn bad input into an error. Encoding sorts and indents, and decoding the result
 * again must give an equal value.
 */
#include "authority/json_value.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(JsonDecode, NumbersKeepTheirLiteralText) {
  auto doc = DecodeJSONMap(R"({"a":1.50,"b":1e3,"c":-0,"d":10,"e":1E+2,"f":0.000000000000000000001,
                               "g":123456789012345678901234567890})");
  ASSERT_TRUE(doc) << doc.error().message();
  // A double would turn 1.50 into 1.5 and could not hold the 30 digits of g, so the literal text
  // is compared.
  const char* want[][2] = {{"a", "1.50"}, {"b", "1e3"}, {"c", "-0"}, {"d", "10"},
                           {"e", "1E+2"}, {"f", "0.000000000000000000001"},
                           {"g", "123456789012345678901234567890"}};
  for (auto& [k, v] : want) {
    const JsonValue* n = doc->find(k);
    ASSERT_TRUE(n && n->isNumber()) << k;
    EXPECT_EQ(n->text(), v) << k;
  }
}

TEST(JsonDecode, StringsAndStructure) {
  auto doc = DecodeJSONMap(
      "{\"esc\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\"lone\":\"\\ud800x\\udc00\","
      "\"raw\":\"\xff\xD0\xBF\",\"list\":[true,false,null,{},[]],\"k\":1,\"k\":2} trailing text is ignored");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->find("esc")->text(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // Lone surrogates cannot be written as UTF-8: each becomes U+FFFD.
  EXPECT_EQ(doc->find("lone")->text(), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  // Raw bytes stay as they stood, invalid UTF-8 included.
  EXPECT_EQ(doc->find("raw")->text(), "\xff\xD0\xBF");
  const auto& list = doc->find("list")->items();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(list[0].isBool() && list[0].boolValue());
  EXPECT_TRUE(list[1].isBool() && !list[1].boolValue());
  EXPECT_TRUE(list[2].isNull());
  EXPECT_TRUE(list[3].isObject() && list[3].members().empty());
  EXPECT_TRUE(list[4].isArray() && list[4].items().empty());
  EXPECT_EQ(doc->find("k")->text(), "2");  // the later duplicate wins
  // esc, lone, raw, list and k: the repeated k replaced its first value instead of adding a
  // member.
  EXPECT_EQ(doc->members().size(), 5u);
}

TEST(JsonDecode, Errors) {
  const char* bad[] = {
      "",          "   ",         "[1]",           "\"x\"",           "42",          "{",
      "{\"a\"",    "{\"a\":}",    "{\"a\":01}",    "{\"a\":1.}",      "{\"a\":-}",   "{\"a\":1e}",
      "{\"a\":.5}", "{\"a\":+1}", "{\"a\" 1}",     "{\"a\":tru}",     "{,}",         "{\"a\":1,}",
      "{\"a\":[1,]}", "{a:1}",    "{\"a\":\"x",    "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}",
      "{\"a\":\"\x01\"}", "{'a':1}", "{\"a\":NaN}",
  };
  for (const char* in : bad) EXPECT_FALSE(DecodeJSONMap(in)) << "input: " << in;
  // [1] is valid JSON, so the message must name the wrong type and not a syntax error.
  auto notObject = DecodeJSONMap("[1]");
  EXPECT_EQ(notObject.error().message(), "json: the document is not an object");
}

TEST(JsonDecode, DeepNestingFailsInsteadOfCrashing) {
  // The input is invalid anyway, as nothing is closed. What counts is that 200000 levels end in an
  // error and do not exhaust the stack, while the 100 levels below must still be accepted.
  std::string deep = "{\"a\":" + std::string(200000, '[');
  EXPECT_FALSE(DecodeJSONMap(deep));
  std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(DecodeJSONMap(fine));
}

TEST(JsonEncode, IndentedSortedAndRoundTrips) {
  auto doc = DecodeJSONMap(R"({"z":{"y":[1.50,"<a&b>",{}],"x":[]},"a":null,"m":true})");
  ASSERT_TRUE(doc);
  // Object keys are sorted at each level but array items keep their order. Empty containers stay
  // on one line, and <, > and & are escaped.
  std::string text = encodeIndentedJSON(*doc);
  EXPECT_EQ(text,
            "{\n"
            "  \"a\": null,\n"
            "  \"m\": true,\n"
            "  \"z\": {\n"
            "    \"x\": [],\n"
            "    \"y\": [\n"
            "      1.50,\n"
            "      \"\\u003ca\\u0026b\\u003e\",\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}\n");
  auto again = DecodeJSONMap(text);
  ASSERT_TRUE(again);
  // Compares values, not text: the escapes decode back to <a&b> and 1.50 is unchanged.
  EXPECT_EQ(*again, *doc);
}

TEST(JsonValue, SetFindErase) {
  JsonValue v = JsonValue::object();
  v.set("b", JsonValue::number("2"));
  v.set("a", JsonValue::string("x"));
  // Setting an existing key replaces its value, so the count stays at two. The members are kept
  // sorted, so a comes first although b was set before it.
  v.set("b", JsonValue::number("3"));
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.members()[0].first, "a");
  EXPECT_EQ(v.find("b")->text(), "3");
  EXPECT_TRUE(v.erase("a"));
  EXPECT_FALSE(v.erase("a"));
  EXPECT_EQ(v.find("a"), nullptr);
  // Looking up a key in something other than an object finds nothing and is no error.
  EXPECT_EQ(JsonValue::string("x").find("x"), nullptr);
}

}  // namespace
}  // namespace q7

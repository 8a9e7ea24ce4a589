/*
 * Pins down the exact bytes a manifest signature covers and the checks made on that signature.
 * Canonical cases compare the payload text: compact, keys in byte order, numbers as written,
 * signature members left out. The Signature fixture signs one document and verifies edited copies
 * of it, so a change in layout must pass and a change in value must not. The last case covers the
 * text forms that StringValue gives to JSON values.
 */
#include <gtest/gtest.h>

#include "authority_fixtures.h"
#include "authority/manifest.h"

namespace q7 {
namespace {

// On a parse error this records a failure and returns a null value, so the caller goes on without
// dereferencing an empty result.
JsonValue decode(std::string_view text) {
  auto doc = DecodeJSONMap(text);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : JsonValue();
}

TEST(Canonical, CompactSortedNumbersAsWrittenSignatureDroppedEverywhere) {
  // The signature members differ in type and depth (string, object, number) and must all vanish.
  // 1.50, 1e3 and -0.0 would change if they passed through a double.
  auto doc = decode(R"({
    "z": 1.50, "a": [1e3, 10, -0.0, true, null],
    "signature": "top",
    "nested": {"signature": "inner", "b": 1, "a": {"signature": {"deep": 1}, "k": "v"}},
    "list": [{"signature": 1, "x": 2}]
  })");
  EXPECT_EQ(canonicalSignedPayload(doc),
            R"({"a":[1e3,10,-0.0,true,null],"list":[{"x":2}],"nested":{"a":{"k":"v"},"b":1},"z":1.50})");
}

TEST(Canonical, KeysInByteOrder) {
  // Upper case before lower case, and a multi-byte key after every ASCII one.
  auto doc = decode("{\"\xC3\xA9\":1,\"b\":2,\"B\":3,\"a\":4,\"~\":5}");
  EXPECT_EQ(canonicalSignedPayload(doc), "{\"B\":3,\"a\":4,\"b\":2,\"~\":5,\"\xC3\xA9\":1}");
}

TEST(Canonical, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  } cases[] = {
      {"plain/text", "plain/text"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"<a&b>", "\\u003ca\\u0026b\\u003e"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 as UTF-8
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                  // a real U+FFFD is a valid character
      {"a\xff" "b", "a\\ufffdb"},                        // a stray byte
      {"\xE2\x82" "A", "\\ufffd\\ufffdA"},               // truncated sequence: one per byte
      {"\xC0\xAF", "\\ufffd\\ufffd"},                    // overlong
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},         // encoded surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},         // cut at the end
  };
  for (const auto& c : cases) {
    // The value is built directly, so the bytes reach the encoder without passing through the
    // decoder.
    JsonValue doc = JsonValue::object();
    doc.set("v", JsonValue::string(c.in));
    EXPECT_EQ(canonicalSignedPayload(doc), "{\"v\":\"" + c.want + "\"}") << c.want;
    // The same text used as a key must be escaped in the same way.
    JsonValue keyed = JsonValue::object();
    keyed.set(c.in, JsonValue::number("1"));
    EXPECT_EQ(canonicalSignedPayload(keyed), "{\"" + c.want + "\":1}") << "key " << c.want;
  }
}

class Signature : public ::testing::Test {
 protected:
  // Must stay declared before published, whose initializer signs with it; members are initialized
  // in the order of declaration.
  testing::ManifestKey key;
  // The service's manifest as it might be published: indented, keys in its own order.
  std::string published = key.signText(R"({
    "version": 3, "weight": 1.50, "ratio": 1e3, "note": "a <b> & c",
    "expires_at": "2099-01-01T00:00:00Z",
    "trusted_control_hosts": [{"host": "a.example", "status": "active"}],
    "meta": {"signature": "a nested key of the same name", "by": "ops"}
  })");
  std::string sig() { return decode(published).find("signature")->text(); }
  bool verifies(std::string_view text) { return verifyManifestSignature(decode(text), key.pubB64()); }
};

TEST_F(Signature, VerifiesWhateverTheLayout) {
  EXPECT_TRUE(verifies(published));
  // Other key order, no indentation, white space between tokens.
  std::string other = "{ \"meta\" :{\"by\":\"ops\",\"signature\":\"different nested value\"} , \"note\":\"a \\u003cb> \\u0026 c\","
                      "\"trusted_control_hosts\":[ {\"status\":\"active\",\"host\":\"a.example\"} ],\n\t\"ratio\":1e3,"
                      "\"weight\":1.50,\"version\":3,\"expires_at\":\"2099-01-01T00:00:00Z\",\"signature\":\"  " +
                      sig() + "\\n\"}";
  EXPECT_TRUE(verifies(other));
}

TEST_F(Signature, AnyChangedValueBreaksIt) {
  struct Edit {
    std::string from, to;
  } edits[] = {
      {"1.50", "1.5"},          // the number is signed as written
      {"1e3", "1000"},
      {"\"ops\"", "\"opz\""},
      {"a.example", "b.example"},
      {"\"version\": 3", "\"version\": 4"},
      {"\"version\": 3", "\"version\": 3, \"extra\": 0"},
  };
  for (const auto& e : edits) {
    // Each edit starts from a fresh copy, so a failure belongs to that edit alone. The last one
    // only adds a member, which shows that unknown members are signed too.
    std::string text = published;
    auto at = text.find(e.from);
    // Without a match the replace below would throw, or the edit would prove nothing.
    ASSERT_NE(at, std::string::npos) << e.from;
    text.replace(at, e.from.size(), e.to);
    EXPECT_FALSE(verifies(text)) << e.from << " -> " << e.to;
  }
}

TEST_F(Signature, MalformedSignatureOrKey) {
  auto doc = decode(published);
  EXPECT_FALSE(verifyManifestSignature(doc, "not base64!"));
  EXPECT_FALSE(verifyManifestSignature(doc, base64Encode("not a key")));
  testing::ManifestKey other;
  EXPECT_FALSE(verifyManifestSignature(doc, other.pubB64()));

  // Covers null, empty, undecodable, wrongly typed and non-DER signatures. Each must come back as
  // false, not as a crash or an exception.
  for (JsonValue bad : {JsonValue(), JsonValue::string(""), JsonValue::string("!!!!"), JsonValue::number("1"),
                        JsonValue::string(base64Encode("not DER")), JsonValue::array()}) {
    JsonValue d = doc;
    d.set("signature", bad);
    EXPECT_FALSE(verifyManifestSignature(d, key.pubB64()));
  }
  JsonValue d = doc;
  // An absent member takes another path than a null one, since find() then returns no value at
  // all.
  d.erase("signature");
  EXPECT_FALSE(verifyManifestSignature(d, key.pubB64()));
}

TEST(StringValue, Forms) {
  EXPECT_EQ(StringValue(JsonValue::string("  active \n")), "active");
  EXPECT_EQ(StringValue(JsonValue::number("1.50")), "1.50");
  EXPECT_EQ(StringValue(JsonValue::boolean(true)), "true");
  EXPECT_EQ(StringValue(JsonValue::boolean(false)), "false");
  // Placeholders: non-empty, and unusable as host, status, signature or time.
  JsonValue null, list = JsonValue::array(), object = JsonValue::object();
  // The null pointer stands for a member that find() did not locate; it must be handled like the
  // JSON null.
  for (const JsonValue* v : std::initializer_list<const JsonValue*>{nullptr, &null, &list, &object}) {
    std::string s = StringValue(v);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(normalizedAuthorityHost(s), "") << s;
    EXPECT_NE(s, "active");
    EXPECT_FALSE(base64Decode(s)) << s;
    EXPECT_FALSE(parseRFC3339(s)) << s;
  }
}

}  // namespace
}  // namespace q7

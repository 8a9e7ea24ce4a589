/*
 * Checks the rules by which a manifest vouches for a host: how a host name is normalized, which
 * entries count as active, how timestamps are parsed and when a manifest has expired.
 * Normalization underlies the trust check, since both the entry and the host asked for may be URLs
 * or carry a port. Time parsing underlies expiry, where text that is not a time means no expiry.
 */
#include "authority/manifest.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace q7 {
namespace {

TEST(NormalizedAuthorityHost, Table) {
  // Scheme, user info, port, path, trailing dot and letter case fall away, and an empty result
  // means unusable. "[FE80::1%25eth0]:1" loses its brackets and port, is lower-cased, and %25
  // decodes to %, giving fe80::1%eth0. A port that is not a number spoils the whole input, as
  // "host:port" shows. Non-ASCII names pass unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ctl.q7.test", "ctl.q7.test"},
      {"CTL.Q7.Test.", "ctl.q7.test"},
      {"  ctl.q7.test/ \n", "ctl.q7.test"},
      {"vpn://ctl.q7.test", "ctl.q7.test"},
      {"q7://ctl.q7.test:8603/ACCESS_KEY", "ctl.q7.test"},
      {"vpn://CTL.q7.test:8603/KEY/", "ctl.q7.test"},
      {"ctl.q7.test:8603", "ctl.q7.test"},
      {"https://user:pw@Ctl.Q7.Test:443/x?y#z", "ctl.q7.test"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:8603", "127.0.0.1"},
      {"[::1]", "::1"},
      {"q7://[::1]:8603/k", "::1"},
      {"[FE80::1%25eth0]:1", "fe80::1%eth0"},
      {"\xD0\xBF\xD1\x80\xD0\xB8.example", "\xD0\xBF\xD1\x80\xD0\xB8.example"},
      // Nothing usable.
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"vpn://", ""},
      {"q7://:8603", ""},
      {"host:port", ""},
      {"ho st", ""},
      {"a\x01" "b", ""},
      {"[::1", ""},
      {"<nil>", ""},
      {"1host:80://x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedAuthorityHost(c.in), c.want) << "input: " << c.in;
}

// The argument is pasted in as raw JSON, so a test can also supply something that is not an array.
JsonValue manifestWith(const std::string& hostsJSON) {
  auto doc = DecodeJSONMap("{\"trusted_control_hosts\":" + hostsJSON + "}");
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : JsonValue();
}

TEST(IsHostTrusted, OnlyExactlyActiveCounts) {
  // The status is trimmed but compared with its case, while the host is normalized first. So "
  // active\n" counts and "Active" does not, and A.Example. matches a.example.
  struct Case {
    const char* entry;
    bool trusted;
  } cases[] = {
      {R"({"host":"a.example","status":"active"})", true},
      {R"({"host":"a.example","status":" active\n"})", true},
      {R"({"host":"A.Example.","status":"active"})", true},
      {R"({"host":"q7://a.example:8603/","status":"active"})", true},
      {R"({"host":"a.example","status":"Active"})", false},
      {R"({"host":"a.example","status":"ACTIVE"})", false},
      {R"({"host":"a.example","status":"inactive"})", false},
      {R"({"host":"a.example","status":true})", false},
      {R"({"host":"a.example"})", false},
      {R"({"host":"b.example","status":"active"})", false},
      {R"({"host":["a.example"],"status":"active"})", false},
      {R"({"status":"active"})", false},
      {R"("a.example")", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isHostTrusted(manifestWith(std::string("[") + c.entry + "]"), "a.example"), c.trusted) << c.entry;

  // Any matching element counts, wherever it stands.
  auto doc = manifestWith(R"([null, 7, {"host":"a.example","status":"off"}, {"host":"a.example","status":"active"}])");
  // The entry with status off does not veto the active one after it, and the null and the 7 are
  // skipped. The host asked for is normalized as well.
  EXPECT_TRUE(isHostTrusted(doc, "A.EXAMPLE:8603"));
  EXPECT_FALSE(isHostTrusted(doc, ""));
  // A single entry that is not wrapped in an array counts for nothing.
  EXPECT_FALSE(isHostTrusted(manifestWith(R"({"host":"a.example","status":"active"})"), "a.example"));
  EXPECT_FALSE(isHostTrusted(JsonValue::object(), "a.example"));
}

TEST(RFC3339, Parse) {
  // The zoned cases meet at this instant: 05:04:05 less 2h is 03:04:05, and 23:34:05 on the day
  // before plus 3h30 is 03:04:05 too. Fraction digits beyond the ninth are dropped, not rounded.
  const auto base = sys_days(year{2030} / 1 / 2) + 3h + 4min + 5s;
  struct Case {
    const char* in;
    WallTime want;
  } good[] = {
      {"2030-01-02T03:04:05Z", base},
      {"2030-01-02t03:04:05z", base},
      {"2030-01-02T03:04:05.5Z", base + 500ms},
      {"2030-01-02T03:04:05.123456789123Z", base + 123456789ns},
      {"2030-01-02T05:04:05+02:00", base},
      {"2030-01-01T23:34:05-03:30", base},
      {"2024-02-29T00:00:00Z", sys_days(year{2024} / 2 / 29)},
  };
  for (const auto& c : good) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t, c.want) << c.in;
  }
  // The strict side: two-digit fields, a real calendar date, a mandatory zone with a colon in its
  // offset, no second 60 and nothing after the end, not even a blank.
  const char* bad[] = {"",
                       "never",
                       "2030-01-02",
                       "2030-01-02 03:04:05Z",
                       "2030-01-02T03:04:05",
                       "2030-01-02T03:04Z",
                       "2030-1-02T03:04:05Z",
                       "2030-13-02T03:04:05Z",
                       "2023-02-29T00:00:00Z",
                       "2030-01-02T24:00:00Z",
                       "2030-01-02T03:60:05Z",
                       "2030-01-02T03:04:60Z",
                       "2030-01-02T03:04:05.Z",
                       "2030-01-02T03:04:05+0200",
                       "2030-01-02T03:04:05+24:00",
                       "2030-01-02T03:04:05Z ",
                       "2030-01-02T03:04:05ZZ"};
  for (const char* in : bad) EXPECT_FALSE(parseRFC3339(in)) << in;
}

TEST(IsExpiredManifest, AfterTheTimeOnly) {
  const WallTime t = sys_days(year{2030} / 1 / 1);
  // A null argument leaves the member out, which differs from an empty string.
  auto doc = [](const char* expires) {
    JsonValue d = JsonValue::object();
    if (expires) d.set("expires_at", JsonValue::string(expires));
    return d;
  };
  // 05:00 at +05:00 is midnight UTC, equal to t. The comparison is strict, so expiry begins one
  // nanosecond later.
  EXPECT_FALSE(isExpiredManifest(doc("2030-01-01T05:00:00+05:00"), t));  // exactly then: not yet
  EXPECT_TRUE(isExpiredManifest(doc("2030-01-01T05:00:00+05:00"), t + 1ns));
  EXPECT_FALSE(isExpiredManifest(doc(" 2030-01-01T00:00:01Z "), t));
  EXPECT_TRUE(isExpiredManifest(doc("2020-01-01T00:00:00Z"), t));
  // Far from today, beyond what the clock's nanoseconds can hold.
  EXPECT_FALSE(isExpiredManifest(doc("2999-01-01T00:00:00Z"), t));
  // Signed 64-bit nanoseconds since 1970 end in the year 2262. A plain conversion could wrap such
  // a date into the past and make the manifest look expired.
  EXPECT_FALSE(isExpiredManifest(doc("9999-12-31T23:59:59.999999999+00:00"), t));
  // The same limit on the other side, where the range begins in 1677.
  EXPECT_TRUE(isExpiredManifest(doc("1000-01-01T00:00:00Z"), t));
  // Not a time, empty or missing: never expires.
  EXPECT_FALSE(isExpiredManifest(doc("yesterday"), t + years(100)));
  EXPECT_FALSE(isExpiredManifest(doc(""), t + years(100)));
  EXPECT_FALSE(isExpiredManifest(doc(nullptr), t + years(100)));
  JsonValue num = JsonValue::object();
  // A number is not read as seconds since 1970; its text "0" is no timestamp, so the manifest does
  // not expire.
  num.set("expires_at", JsonValue::number("0"));
  EXPECT_FALSE(isExpiredManifest(num, t));
}

}  // namespace
}  // namespace q7

/*
 * Exercises the authorization of control hosts against a loopback server and manifests signed with
 * a throwaway key. The FetchVerifiedJSON cases cover the download alone: status, size cap,
 * decoding and signature. The Authorize fixture then drives the full decision, in which built-in
 * hosts pass without a fetch, address literals are refused, and a manifest is fetched only when
 * the cached one does not vouch for the host. Request counts and the bytes of the cache file show
 * which path was taken.
 */
#include "authority/authority.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "authority_fixtures.h"
#include "base/file_util.h"
#include "settings/settings.h"

using namespace std::chrono;

namespace q7 {
namespace {

// Midnight UTC on 1 June 2030. The default expiry of 2031-01-01 lies ahead of it, and
// 2030-05-31T23:59:59Z is one second in the past.
const WallTime kNow = sys_days(year{2030} / 6 / 1);

std::string hostsManifest(std::initializer_list<const char*> hosts, const char* expires = "2031-01-01T00:00:00Z") {
  std::string list;
  for (const char* h : hosts) {
    if (!list.empty()) list += ',';
    list += std::string(R"({"host":")") + h + R"(","status":"active"})";
  }
  return std::string(R"({"version":1.50,"expires_at":")") + expires + R"(","trusted_control_hosts":[)" + list + "]}";
}

TEST(FetchVerifiedJSON, AcceptsASignedDocument) {
  testing::ManifestKey key;
  testing::LoopbackHttp server;
  // The decoder stops at the closing brace of the object, so the broken text behind it must
  // neither fail the parse nor enter the signed payload.
  server.respond(200, key.signText(hostsManifest({"a.example"})) + "\n{ anything after the object is ignored");
  auto doc = FetchVerifiedJSON(nullptr, server.url(), key.pubB64());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->find("version")->text(), "1.50");
  EXPECT_TRUE(server.lastRequestHead().starts_with("GET /.well-known/q7/infra.json HTTP/1.1\r\n"));
  EXPECT_TRUE(server.lastRequestHead().contains("\r\nAccept: application/json\r\n")) << server.lastRequestHead();
}

TEST(FetchVerifiedJSON, Failures) {
  testing::ManifestKey key;
  testing::LoopbackHttp server;
  const std::string good = key.signText(hostsManifest({"a.example"}));
  std::string tampered = good;
  // Turns a.example into b.example. The length and the JSON syntax stay intact, so only the
  // signature check can notice.
  tampered.replace(tampered.find("a.example"), 1, "b");
  // The status decides before the body does: 404 and 503 carry a correctly signed manifest and
  // still fail on the status, while 204 gets past that check and fails on its empty body.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, good, "authority returned HTTP 404"},
      {503, good, "authority returned HTTP 503"},
      {204, "", "json: unexpected end of input"},
      {200, "[" + good + "]", "json: the document is not an object"},
      {200, hostsManifest({"a.example"}), "invalid authority signature"},
      {200, tampered, "invalid authority signature"},
  };
  for (const auto& c : cases) {
    server.respond(c.status, c.body);
    auto doc = FetchVerifiedJSON(nullptr, server.url(), key.pubB64());
    ASSERT_FALSE(doc) << c.error;
    EXPECT_EQ(doc.error().message(), c.error);
  }
}

TEST(FetchVerifiedJSON, TransportErrorComesBackUnchanged) {
  std::string url;
  {
    // The server closes its socket at the end of this block, so the URL then names a port where
    // nothing listens and connecting fails.
    testing::LoopbackHttp gone;
    url = gone.url();
  }
  HttpRequest req;
  req.url = url;
  // The same request sent directly supplies the error that FetchVerifiedJSON is expected to hand
  // through.
  auto direct = defaultHttpClient().send(req);
  ASSERT_FALSE(direct);
  auto doc = FetchVerifiedJSON(nullptr, url, "unused");
  ASSERT_FALSE(doc);
  // The same failure, not necessarily the same text: libcurl's message
  // carries the milliseconds the attempt took.
  EXPECT_EQ(doc.error().kind(), direct.error().kind());
  EXPECT_EQ(doc.error().sysErrno(), direct.error().sysErrno());
  EXPECT_EQ(doc.error().cause(), nullptr);
  auto withoutElapsed = [](std::string m) {
    // Drops " after N ms".
    size_t at = m.find(" after ");
    if (at == std::string::npos) return m;
    // " after " has 7 characters, so the digits start at at + 7. The check below wants at least
    // one digit followed by " ms"; "x after 12 ms: y" becomes "x: y", and other texts stay whole.
    size_t end = at + 7;
    while (end < m.size() && m[end] >= '0' && m[end] <= '9') ++end;
    if (end > at + 7 && m.compare(end, 3, " ms") == 0) m.erase(at, end + 3 - at);
    return m;
  };
  EXPECT_EQ(withoutElapsed(doc.error().message()), withoutElapsed(direct.error().message()));
}

TEST(FetchVerifiedJSON, ReadsAtMostOneMebibyte) {
  testing::ManifestKey key;
  testing::LoopbackHttp server;
  // {"pad":"xxx…","signature":"<96 base64 characters>"}: sized to the byte.
  auto body = [&](size_t total) {
    // The empty frame has 25 characters and the signature 96, so the padding is total - 121 bytes.
    const size_t frame = std::string(R"({"pad":"","signature":""})").size() + 96;
    std::string pad(total - frame, 'x');
    // Signs the canonical payload written out by hand: the document without its signature member,
    // compact. The padding is plain x characters, so no escaping changes it.
    std::string sig = key.signB64(R"({"pad":")" + pad + "\"}");
    // A DER signature of 70 to 72 bytes takes 24 base64 groups of 4 characters. Another length
    // would shift the body off the exact size asked for.
    EXPECT_EQ(sig.size(), 96u);
    return R"({"pad":")" + pad + R"(","signature":")" + sig + "\"}";
  };
  std::string atCap = body(kManifestMaxBytes);
  ASSERT_EQ(atCap.size(), kManifestMaxBytes);
  server.respond(200, atCap);
  EXPECT_TRUE(FetchVerifiedJSON(nullptr, server.url(), key.pubB64()));

  // The same kind of document, correctly signed but with one more x, must fail, which pins the cap
  // to the byte.
  server.respond(200, body(kManifestMaxBytes + 1));
  auto doc = FetchVerifiedJSON(nullptr, server.url(), key.pubB64());
  EXPECT_FALSE(doc);
}

TEST(AuthorityCachePath, FromEnvironmentValues) {
  // An absolute first value wins. Null or empty falls back to .config below the home value, but a
  // relative one gives no path at all instead of falling back. The home value may be relative, and
  // with neither set the path is empty.
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/Q7 VPN/authority-infra.json"},
      {nullptr, "/home/u", "/home/u/.config/Q7 VPN/authority-infra.json"},
      {"", "/home/u", "/home/u/.config/Q7 VPN/authority-infra.json"},
      {"relative/dir", "/home/u", ""},
      {nullptr, nullptr, ""},
      {"", "", ""},
      {nullptr, "relative", "relative/.config/Q7 VPN/authority-infra.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorityCachePath(c.xdg, c.home), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

// Gives each test its own directory, key and server, and a trust configuration pointing at them,
// so that neither the user's cache nor a real authority is involved.
class Authorize : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel apart. Removing the
    // directory first clears what an earlier run with the same id may have left.
    dir = std::filesystem::temp_directory_path() /
          ("q7-authority-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    trust.builtinHosts = {"ctl1.example", "ctl2.example", "ctl3.example"};
    trust.infraURL = server.url();
    trust.pubkeyB64 = key.pubB64();
    // The directories above the cache file are deliberately not created, so code that stores a
    // manifest has to make them.
    trust.cachePath = (dir / "config" / "Q7 VPN" / "authority-infra.json").string();
    trust.now = kNow;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Status authorize(const std::string& host) { return requireAuthorizedServer(host, defaultHttpClient(), trust); }
  // A refusal reads the same whatever led to it. ASSERT_FALSE returns from this helper before
  // st.error() is reached on a status that holds no error.
  void expectRefused(const std::string& host) {
    auto st = authorize(host);
    ASSERT_FALSE(st) << host;
    EXPECT_EQ(st.error().message(), "Неавторизованный сервис");
    EXPECT_EQ(st.error().cause(), nullptr);  // the fetch error is not told
  }
  // A missing or unreadable cache yields "(none)", so a comparison fails with a readable text.
  std::string cacheBytes() { return readFile(trust.cachePath).value_or("(none)"); }
  // Seeds the cache with any bytes, valid or not, using the modes FreshManifestIsUsedAndCached
  // expects of the real code.
  void putCache(const std::string& json) {
    ASSERT_TRUE(makeDirs((dir / "config" / "Q7 VPN").string(), 0700));
    ASSERT_TRUE(writeFileAtomic(trust.cachePath, json, 0600));
  }

  std::filesystem::path dir;
  testing::ManifestKey key;
  testing::LoopbackHttp server;
  AuthorityTrust trust;
};

TEST_F(Authorize, BuiltInHostsNeedNoNetwork) {
  // With the authority answering 500 a fetch could not help, so a pass must come from the built-in
  // list. The zero request count confirms that none was tried.
  server.respond(500, "");
  for (const char* h : {"ctl1.example", "CTL2.EXAMPLE", "ctl3.example.", "vpn://ctl1.example", "q7://ctl2.example:8603/KEY",
                        "ctl3.example:8603", " Ctl1.Example. "})
    EXPECT_TRUE(authorize(h)) << h;
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Authorize, BuildSettingsHostsAreBuiltIn) {
  // These calls take no trust argument, so the hosts come from the build's settings and not from
  // the fixture.
  for (auto h : settings().trustedHosts) {
    std::string upper(h);
    // std::toupper is undefined for negative values, which a plain char may hold, hence the cast
    // through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(RequireAuthorizedServerWithClient(upper + ".", defaultHttpClient())) << h;
    EXPECT_TRUE(RequireAuthorizedServerWithClient("vpn://" + std::string(h) + ":8603/KEY", defaultHttpClient())) << h;
  }
}

TEST_F(Authorize, BlankAndAddressLiteralsAreRefusedEvenWhenListed) {
  // A correctly signed manifest listing the addresses sits in both the cache and the server. A
  // refusal below can therefore only come from the form of the name, not from a missing entry.
  const std::string listsAddresses = key.signText(hostsManifest({"127.0.0.1", "::1", "[::1]", "a.example"}));
  server.respond(200, listsAddresses);
  putCache(listsAddresses);
  for (const char* h : {"", "  ", "127.0.0.1", "127.0.0.1:8603", "[::1]", "q7://[::1]:8603/KEY", "<nil>"}) expectRefused(h);
  // The refusals came before any request was made.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(authorize("a.example"));  // the same manifest does vouch for names
}

TEST_F(Authorize, FreshManifestIsUsedAndCached) {
  server.respond(200, key.signText(hostsManifest({"a.example"})));
  ASSERT_TRUE(authorize("A.example"));
  EXPECT_EQ(server.requests(), 1);

  struct stat st{};
  ASSERT_EQ(::stat(trust.cachePath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "config" / "Q7 VPN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string cached = cacheBytes();
  // Members are sorted by key, so expires_at leads and version ends the text, with 1.50 kept as it
  // was signed.
  EXPECT_TRUE(cached.starts_with("{\n  \"expires_at\": \"2031-01-01T00:00:00Z\",\n  \"signature\": ")) << cached;
  EXPECT_TRUE(cached.contains("\n  \"version\": 1.50\n}")) << cached;

  // Now served from the cache, with the authority unreachable.
  server.respond(503, "");
  EXPECT_TRUE(authorize("a.example"));
  EXPECT_EQ(server.requests(), 1);
  // The cached manifest does not list b.example, so a fetch is tried. It meets the 503, which
  // accounts for the second request.
  expectRefused("b.example");
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(Authorize, CacheWithoutTheHostLeadsToAFetch) {
  const std::string oldManifest = key.signText(hostsManifest({"a.example"}));
  putCache(oldManifest);

  // The fresh manifest does not list the host either: refused, old cache left as it was.
  server.respond(200, key.signText(hostsManifest({"c.example"})));
  expectRefused("b.example");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(cacheBytes(), oldManifest);

  // It does: accepted and the cache replaced.
  const std::string fresh = key.signText(hostsManifest({"a.example", "b.example"}));
  server.respond(200, fresh);
  EXPECT_TRUE(authorize("b.example"));
  EXPECT_EQ(server.requests(), 2);
  // The bytes can be compared directly because signText already produces the indented, sorted form
  // in which the cache is written.
  EXPECT_EQ(cacheBytes(), fresh);
}

TEST_F(Authorize, UnusableCacheIsIgnored) {
  const std::string fresh = key.signText(hostsManifest({"a.example"}));
  testing::ManifestKey otherKey;
  std::string signedJSON = key.signText(hostsManifest({"a.example"}));
  const std::string unusable[] = {
      signedJSON.substr(0, signedJSON.size() / 2),                       // half written
      "not json",
      hostsManifest({"a.example"}),                                      // unsigned
      otherKey.signText(hostsManifest({"a.example"})),                   // someone else's key
      key.signText(hostsManifest({"a.example"}, "2030-05-31T23:59:59Z")),  // expired
  };
  for (const auto& bad : unusable) {
    // The bad cache is written anew in each round, since the round before ended with a good one in
    // its place.
    putCache(bad);
    int before = server.requests();
    // With the authority down, the refusal shows that the bad cache vouches for nothing, and the
    // one extra request shows that it led to a fetch.
    server.respond(503, "");
    expectRefused("a.example");
    EXPECT_EQ(server.requests(), before + 1);
    server.respond(200, fresh);
    EXPECT_TRUE(authorize("a.example"));
    EXPECT_EQ(cacheBytes(), fresh);
  }
}

TEST_F(Authorize, FetchedManifestMustBeUnexpiredAndValid) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
  } cases[] = {
      {200, key.signText(hostsManifest({"a.example"}, "2030-05-31T23:59:59Z")), false},  // expired
      {200, key.signText(hostsManifest({"a.example"}, "whenever")), true},  // not a time: never expires
      {200, key.signText(R"({"trusted_control_hosts":[{"host":"a.example","status":"active"}]})"), true},
      {200, key.signText(hostsManifest({"a.example"})).replace(0, 1, "["), false},
      {200, hostsManifest({"a.example"}), false},
      {404, key.signText(hostsManifest({"a.example"})), false},
  };
  for (const auto& c : cases) {
    // Without this, a manifest cached by an accepted case would answer the next one, and the check
    // that nothing was stored would see the old file.
    std::filesystem::remove_all(dir / "config");
    server.respond(c.status, c.body);
    auto st = authorize("a.example");
    EXPECT_EQ(st.has_value(), c.accepted) << c.body;
    if (!c.accepted) {
      EXPECT_EQ(st.error().message(), "Неавторизованный сервис");
      EXPECT_FALSE(std::filesystem::exists(trust.cachePath));
    }
  }
}

TEST_F(Authorize, NoCachePathStillWorks) {
  trust.cachePath.clear();
  server.respond(200, key.signText(hostsManifest({"a.example"})));
  EXPECT_TRUE(authorize("a.example"));
  EXPECT_TRUE(authorize("a.example"));
  // Without a path nothing is remembered, so the same host costs one request per call.
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(Authorize, UnwritableCacheIsIgnored) {
  // A file where the directory should be: the write fails, the answer stands.
  std::filesystem::create_directories(dir / "config");
  ASSERT_TRUE(writeFileAtomic((dir / "config" / "Q7 VPN").string(), "x", 0600));
  server.respond(200, key.signText(hostsManifest({"a.example"})));
  EXPECT_TRUE(authorize("a.example"));
}

}  // namespace
}  // namespace q7

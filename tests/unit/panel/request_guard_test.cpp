/*
 * Runs three stand-alone decision functions over tables of literal inputs: whether a listen
 * address is loopback, whether the tokens a request carries match the configured one, and whether
 * its Origin and Host headers lead to a refusal. Each row is judged by itself, with no shared
 * fixture or order between rows. A failing row prints its address, name or headers, so new rows
 * need text that tells them apart.
 */
#include "panel/request_guard.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(ListenAddrIsLoopback, Table) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:911", true},   {"localhost:911", true},   {"LocalHost:911", true}, {"127.8.9.1:80", true},
      {"[::1]:911", true},       {":911", false},           {"0.0.0.0:911", false},  {"192.168.1.1:911", false},
      {"[::]:911", false},       {"127.0.0.1", false},      {"::1:911", false},      {"router.lan:911", false},
      {"localhost.:911", false}, {"128.0.0.1:911", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listenAddrIsLoopback(c.addr), c.loopback) << c.addr;
}

TEST(Authorized, Table) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    // The sources stand in the order they are consulted: Authorization value, header, query. The
    // first one that is not empty after stripping decides alone.
    TokenSources req;
    bool ok;
  } cases[] = {
      {"bearer", {"Bearer " + tok, "", ""}, true},
      {"bearer with blanks", {"Bearer   " + tok + "  ", "", ""}, true},
      {"header alone", {"", "  " + tok, ""}, true},
      {"query", {"", "", tok}, true},
      {"missing", {"", "", ""}, false},
      {"wrong", {"Bearer " + std::string(32, 'x'), "", ""}, false},
      {"shorter", {"Bearer " + tok.substr(0, 31), "", ""}, false},
      {"longer", {"Bearer " + tok + "0", "", ""}, false},
      {"prefix of a longer candidate", {"", tok + tok, ""}, false},
      // A lower-case scheme word is not stripped, and then the other
      // sources are not consulted.
      {"lower-case bearer", {"bearer " + tok, tok, tok}, false},
      {"bearer wrong beats a right header", {"Bearer nope", tok, ""}, false},
      {"empty bearer falls through", {"Bearer ", "", tok}, true},
      {"raw token in Authorization", {tok, "", ""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(authorized(tok, c.req), c.ok) << c.name;
  // An empty configured token turns the check off, so even a request with a different token
  // passes.
  EXPECT_TRUE(authorized("", {"", "", ""}));
  EXPECT_TRUE(authorized("", {"Bearer anything", "", ""}));
}

TEST(CrossSiteRefusal, OriginMustNameTheHostRequested) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool loopbackMode;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      // Token mode: any host name, Origin must match it.
      {nullptr, "router.lan:911", false, nullptr},
      {"http://router.lan:911", "router.lan:911", false, nullptr},
      {"http://ROUTER.lan:911", "router.lan:911", false, nullptr},
      {"http://router.lan:911/", "router.lan:911", false, nullptr},
      {"http://router.lan", "router.lan:80", false, nullptr},
      {"https://panel.example", "panel.example", false, nullptr},
      {"http://[fd00::1]:911", "[fd00::1]:911", false, nullptr},
      {"http://evil.example", "router.lan:911", false, kCrossSiteRefusal},
      {"http://router.lan:912", "router.lan:911", false, kCrossSiteRefusal},
      {"https://router.lan:911", "router.lan", false, kCrossSiteRefusal},
      {"null", "router.lan:911", false, kCrossSiteRefusal},
      {"", "router.lan:911", false, kCrossSiteRefusal},
      {"file://", "router.lan:911", false, kCrossSiteRefusal},
      {"http://router.lan:911", "", false, kCrossSiteRefusal},
      // Loopback mode: only loopback names reach the panel.
      {nullptr, "127.0.0.1:911", true, nullptr},
      {nullptr, "localhost:911", true, nullptr},
      {nullptr, "[::1]:911", true, nullptr},
      {"http://localhost:911", "localhost:911", true, nullptr},
      {nullptr, "rebind.evil.example:911", true, kForeignHostRefusal},
      {"http://rebind.evil.example:911", "rebind.evil.example:911", true, kForeignHostRefusal},
      {nullptr, "", true, kForeignHostRefusal},
      {nullptr, "192.168.1.1:911", true, kForeignHostRefusal},
      {"http://evil.example", "127.0.0.1:911", true, kCrossSiteRefusal},
  };
  for (const auto& c : cases) {
    // Absent and empty must stay distinct: no Origin header passes in token mode, but an empty one
    // is refused.
    std::optional<std::string> origin;
    if (c.origin) origin = c.origin;
    auto r = crossSiteRefusal(origin, c.host, c.loopbackMode);
    if (c.refusal)
      EXPECT_EQ(r.value_or("(passed)"), c.refusal) << (c.origin ? c.origin : "-") << " " << c.host;
    else
      EXPECT_FALSE(r) << (c.origin ? c.origin : "-") << " " << c.host << ": " << *r;
  }
}

}  // namespace
}  // namespace q7

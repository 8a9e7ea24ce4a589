/*
 * Checks how domain rules turn a name into a direct or tunnel route, first for the classifier
 * alone and then for the engine that combines it with a fake address pool. The table suite builds
 * a fresh classifier for each row, so rows cannot affect one another. The engine tests share one
 * pool with the engine: a test allocates a fake address for a name, and RouteConn must find that
 * name again from the address. Where no pool entry is involved, the name passed to RouteConn
 * decides the verdict.
 */
#include "flow/classifier.h"

#include <gtest/gtest.h>

#include "flow/fakeip.h"

namespace q7::flow {
namespace {

TEST(RouteText, OnlyOneIsDirect) {
  EXPECT_STREQ(String(RouteDirect), "direct");
  EXPECT_STREQ(String(RouteTunnel), "tunnel");
  // Values outside the enum read as tunnel too, so a corrupt or future route is never reported as
  // direct.
  EXPECT_STREQ(String(static_cast<Route>(7)), "tunnel");
  EXPECT_STREQ(String(static_cast<Route>(-1)), "tunnel");
}

TEST(NormalizeDomain, TrimsLowersAndStripsAllDots) {
  EXPECT_EQ(normalizeDomain("  Example.COM. "), "example.com");
  // Dots are stripped from both ends and not just the trailing root dot, so a rule such as ".a"
  // and a name such as "a." meet in the same form.
  EXPECT_EQ(normalizeDomain("..a.."), "a");
  EXPECT_EQ(normalizeDomain("..."), "");
}

// One row: a classifier is built from the direct and proxy lists, and name must then classify to
// want.
struct matchCase {
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
  std::string name;
  Route want;
};

class ClassifyTable : public ::testing::TestWithParam<matchCase> {};

TEST_P(ClassifyTable, Classifies) {
  const auto& c = GetParam();
  EXPECT_EQ(NewClassifier(c.direct, c.proxy).Classify(c.name), c.want) << c.name;
}

// Suffix rules match on label borders, so "example.com" covers "api.example.com" but not
// "badexample.com". A "*." prefix leaves out the bare domain, while a leading dot keeps it. Rules
// with nothing left after their prefix match nothing, except "regexp:", whose empty pattern
// matches every name. Patterns ignore letter case, and the proxy list wins over the direct list:
// with "ru" direct and "mail.ru" proxied, "ok.ru" is still direct.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTable,
    ::testing::Values(
        matchCase{{"Example.COM."}, {}, "example.com", RouteDirect},
        matchCase{{"Example.COM."}, {}, "api.example.com", RouteDirect},
        matchCase{{"Example.COM."}, {}, "badexample.com", RouteTunnel},
        matchCase{{"*.example.com"}, {}, "a.example.com", RouteDirect},
        matchCase{{"*.example.com"}, {}, "example.com", RouteTunnel},
        matchCase{{".example.com"}, {}, "example.com", RouteDirect},
        matchCase{{".example.com"}, {}, "x.y.example.com", RouteDirect},
        matchCase{{"domain:example.com"}, {}, "a.example.com", RouteDirect},
        matchCase{{"suffix:.ru."}, {}, "yandex.ru", RouteDirect},
        matchCase{{"."}, {}, "ru", RouteTunnel}, matchCase{{"*."}, {}, "ru", RouteTunnel},
        matchCase{{"domain:"}, {}, "ru", RouteTunnel}, matchCase{{"suffix:"}, {}, "ru", RouteTunnel},
        matchCase{{"regexp:"}, {}, "anything.at.all", RouteDirect},
        matchCase{{"regexp:^API\\."}, {}, "api.example.org", RouteDirect},
        matchCase{{"regexp:^API\\."}, {}, "www.api.example.org", RouteTunnel},
        matchCase{{"regexp:(unclosed", "ru"}, {}, "mail.ru", RouteDirect},
        matchCase{{"regexp:ya"}, {}, "Yandex.RU.", RouteDirect},
        matchCase{{"ru"}, {"mail.ru"}, "mail.ru", RouteTunnel},
        matchCase{{"ru"}, {"mail.ru"}, "ok.ru", RouteDirect},
        matchCase{{"ru"}, {}, "", RouteTunnel}, matchCase{{"ru"}, {}, "...", RouteTunnel},
        matchCase{{"  ", "ru"}, {}, "x.ru", RouteDirect}));

// Four rules go in and two come out: the unclosed group and the blank entry vanish without failing
// the list. The survivors keep their order, so index 0 is "ru" and index 1 is "a+".
TEST(CompileMatchers, BadPatternDroppedOthersKept) {
  auto set = compileMatchers({"regexp:(", "", "ru", "regexp:a+"});
  ASSERT_EQ(set.matchers.size(), 2u);
  EXPECT_EQ(set.matchers[0].kind, matcherKind::kindDomain);
  EXPECT_EQ(set.matchers[1].kind, matcherKind::kindRegexp);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = NewFakeIP("198.18.0.0/15", std::chrono::hours(24), &clock);
    ASSERT_TRUE(p);
    pool = *p;
    engine = NewEngine(NewClassifier({"ru"}, {"proxy.ru"}), pool);
  }
  // Declared ahead of the pool, which is given its address; members are destroyed in reverse
  // order, so the clock outlives the pool.
  ManualClock clock;
  std::shared_ptr<FakeIP> pool;
  std::shared_ptr<Engine> engine;
};

TEST_F(EngineTest, FakeDestinationUsesPoolAndIgnoresName) {
  IPv4 a = pool->Allocate("Mail.RU");
  // The trip through text converts the pool's IPv4 array into the address type that RouteConn
  // takes.
  auto dst = parseIP(ipv4String(a));
  // "other.com" matches no direct rule, so a direct verdict here can only come from the pool's
  // "mail.ru".
  Verdict v = engine->RouteConn(dst, "other.com");
  EXPECT_EQ(v.route, RouteDirect);
  EXPECT_EQ(v.domain, "mail.ru");
  EXPECT_TRUE(v.fake);
  EXPECT_EQ(v.dst->str(), ipv4String(a));

  IPv4 p = pool->Allocate("proxy.ru");  // a proxy-listed name keeps its tunnel verdict
  EXPECT_EQ(engine->RouteConn(parseIP(ipv4String(p)), "").route, RouteTunnel);
}

TEST_F(EngineTest, ReclaimedFakeGivesTunnelWithoutDomain) {
  // This address lies inside the pool but was never allocated, which looks the same as one whose
  // entry was reclaimed. The hint "mail.ru" would be direct by itself, so the tunnel verdict shows
  // that it is not used as a fallback.
  auto dst = parseIP("198.18.200.9");
  ASSERT_TRUE(pool->Contains(dst));
  EXPECT_FALSE(pool->Lookup(dst));
  Verdict v = engine->RouteConn(dst, "mail.ru");
  EXPECT_EQ(v.route, RouteTunnel);
  EXPECT_EQ(v.domain, "");
  EXPECT_TRUE(v.fake);
}

TEST_F(EngineTest, RealDestinationUsesSeenName) {
  Verdict v = engine->RouteConn(parseIP("203.0.113.9"), "API.Example.com.");
  EXPECT_EQ(v.domain, "api.example.com");
  EXPECT_EQ(v.route, RouteTunnel);
  EXPECT_FALSE(v.fake);
  v = engine->RouteConn(parseIP("203.0.113.9"), "vk.ru");
  EXPECT_EQ(v.route, RouteDirect);
  // The name is only blanks and a dot, so normalizing leaves nothing to match and the route falls
  // back to tunnel.
  v = engine->RouteConn(parseIP("203.0.113.9"), " . ");
  EXPECT_EQ(v.route, RouteTunnel);
  EXPECT_EQ(v.domain, "");
  EXPECT_FALSE(engine->RouteConn(std::nullopt, "").dst);
}

}  // namespace
}  // namespace q7::flow

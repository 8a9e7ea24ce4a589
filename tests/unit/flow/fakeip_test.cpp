#include "flow/fakeip.h"

#include <gtest/gtest.h>

namespace q7::flow {
namespace {

using namespace std::chrono_literals;

std::optional<IPAddr> addr(const IPv4& a) { return parseIP(ipv4String(a)); }

TEST(NewFakeIP, PoolBounds) {
  // A zero lifetime selects the default of 30 minutes.
  auto p = NewFakeIP("198.18.0.0/15", 0ns);
  ASSERT_TRUE(p);
  EXPECT_EQ(ipv4String(uintToAddr((*p)->base())), "198.18.0.1");
  // A /15 spans 131072 addresses; the first and last are left out, giving 131070.
  EXPECT_EQ((*p)->size(), 131070u);
  EXPECT_EQ((*p)->ttl(), 30min);
  // Host bits in the prefix are masked off, so this is the same pool as above.
  auto q = NewFakeIP("198.18.5.7/15", 1h);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->base(), (*p)->base());
  EXPECT_EQ((*q)->ttl(), 1h);
  auto r = NewFakeIP("10.0.0.0/30", 1h);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 2u);
}

TEST(NewFakeIP, Rejections) {
  // A /31 or /32 has nothing left once the first and last address are taken away; a /0 is refused
  // with the same message.
  for (const char* c : {"10.0.0.0/31", "10.0.0.1/32", "0.0.0.0/0"}) {
    auto p = NewFakeIP(c, 1h);
    ASSERT_FALSE(p) << c;
    EXPECT_EQ(p.error().message(), "fakeip: pool too small") << c;
  }
  auto v6 = NewFakeIP("fd00::/64", 1h);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "fakeip: only IPv4 pools are supported");
  EXPECT_FALSE(NewFakeIP("bogus", 1h));
}

TEST(FakeIP, SequentialAndStablePerDomain) {
  auto p = *NewFakeIP("198.18.0.0/15", 24h);
  EXPECT_EQ(ipv4String(p->Allocate("A.example")), "198.18.0.1");
  // The name is normalized before it is used as a key, so letter case and a final dot do not cost
  // a second address.
  EXPECT_EQ(ipv4String(p->Allocate("a.example.")), "198.18.0.1");
  EXPECT_EQ(ipv4String(p->Allocate("b.example")), "198.18.0.2");
  EXPECT_EQ(p->Lookup(parseIP("198.18.0.2")).value_or(""), "b.example");
  EXPECT_FALSE(p->Lookup(parseIP("::ffff:198.18.0.2")));  // IPv6 values are never looked up
  EXPECT_FALSE(p->Contains(parseIP("198.17.255.255")));
  EXPECT_TRUE(p->Contains(parseIP("198.19.255.254")));
  EXPECT_FALSE(p->Contains(parseIP("198.19.255.255")));
  EXPECT_FALSE(p->Contains(parseIP("198.18.0.0")));
  EXPECT_FALSE(p->Contains(std::nullopt));
}

TEST(FakeIP, ExpiredSlotIsReclaimedByTheScan) {
  ManualClock clock;
  auto p = *NewFakeIP("10.0.0.0/30", 1h, &clock);
  IPv4 x = p->Allocate("x");
  clock.advance(1s);
  IPv4 y = p->Allocate("y");
  EXPECT_EQ(ipv4String(x), "10.0.0.1");
  EXPECT_EQ(ipv4String(y), "10.0.0.2");
  clock.advance(1h);  // x idle for 1h+1s, y for exactly 1h: both expired; the scan meets x first
  IPv4 z = p->Allocate("z");
  EXPECT_EQ(z, x);
  EXPECT_EQ(p->Lookup(addr(x)).value_or(""), "z");
  // Only the slot that was needed is reclaimed: y has expired too, but still counts beside z.
  EXPECT_EQ(p->allocated(), 2u);
}

TEST(FakeIP, FullPoolEvictsLeastRecentlyUsed) {
  ManualClock clock;
  auto p = *NewFakeIP("10.0.0.0/30", 1h, &clock);
  IPv4 x = p->Allocate("x");
  clock.advance(1s);
  IPv4 y = p->Allocate("y");
  clock.advance(1s);
  IPv4 z = p->Allocate("z");  // both live: x is the least recently used
  EXPECT_EQ(z, x);
  EXPECT_EQ(p->Lookup(addr(x)).value_or(""), "z");
  clock.advance(1s);
  // x lost its entry to z, so it comes back as a new name and takes the slot of y, last used one
  // second before z was added.
  IPv4 x2 = p->Allocate("x");  // now y is the oldest
  EXPECT_EQ(x2, y);
  EXPECT_EQ(p->Lookup(addr(y)).value_or(""), "x");
  EXPECT_EQ(p->allocated(), 2u);
}

// A reserved address is never handed out: not by the scan, not when a full
// pool evicts; a domain that held it loses it; the last free one is kept.
TEST(FakeIP, ReservedAddressIsNeverHandedOut) {
  ManualClock clock;
  auto p = *NewFakeIP("10.0.0.0/29", 1h, &clock);  // .1 to .6
  for (int i = 1; i <= 6; ++i) p->Allocate("d" + std::to_string(i) + ".ru");
  p->Reserve(IPv4{10, 0, 0, 6});
  p->Reserve(IPv4{10, 0, 0, 6});
  p->Reserve(IPv4{10, 0, 1, 1});  // outside the range: nothing
  EXPECT_EQ(p->Lookup(addr(IPv4{10, 0, 0, 6})), std::nullopt);
  EXPECT_EQ(p->allocated(), 5u);
  for (int i = 0; i < 40; ++i) {
    clock.advance(1s);
    if (i == 20) clock.advance(2h);  // the scan path as well as eviction
    EXPECT_NE(ipv4String(p->Allocate("n" + std::to_string(i) + ".ru")), "10.0.0.6") << i;
  }
  EXPECT_TRUE(p->Contains(addr(IPv4{10, 0, 0, 6})));
  for (uint8_t a = 1; a <= 5; ++a) p->Reserve(IPv4{10, 0, 0, a});
  EXPECT_EQ(ipv4String(p->Allocate("last.ru")), "10.0.0.5");
}

TEST(FakeIP, LookupRefreshesEntry) {
  ManualClock clock;
  auto p = *NewFakeIP("10.0.0.0/30", 1h, &clock);
  IPv4 x = p->Allocate("x");
  clock.advance(1s);
  IPv4 y = p->Allocate("y");
  clock.advance(1s);
  // Without this lookup x would be the oldest and z would take its address, as in the eviction
  // test above.
  ASSERT_TRUE(p->Lookup(addr(x)));  // x is now more recent than y
  clock.advance(1s);
  EXPECT_EQ(p->Allocate("z"), y);
}

TEST(FakeIP, ExhaustionKeepsMapsConsistent) {
  ManualClock clock;
  auto p = *NewFakeIP("10.0.0.0/28", 1h, &clock);  // 14 slots
  std::vector<IPv4> got;
  for (int i = 0; i < 40; ++i) {
    got.push_back(p->Allocate("d" + std::to_string(i)));
    // The whole loop advances 40 ms, far below the one-hour lifetime, so each reuse is by age of
    // last use and not by expiry.
    clock.advance(1ms);
  }
  EXPECT_EQ(p->allocated(), 14u);
  // Of 40 names the last 14 remain, so the first survivor is 40 - 14 = 26.
  for (int i = 26; i < 40; ++i)  // the 14 newest still resolve to their domains
    EXPECT_EQ(p->Lookup(addr(got[static_cast<size_t>(i)])).value_or(""), "d" + std::to_string(i));
}

}  // namespace
}  // namespace q7::flow

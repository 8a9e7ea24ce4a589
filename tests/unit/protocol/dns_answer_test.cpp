#include "protocol/dns_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/routing_policy.h"

namespace q7 {
namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A name in wire form: dotted labels, optionally ending in a compression pointer.
Bytes name(const std::string& dotted, int pointer = -1) {
  Bytes b;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - at));
    b.insert(b.end(), dotted.begin() + at, dotted.begin() + dot);
    at = dot + 1;
  }
  if (pointer >= 0) {
    b.push_back(static_cast<uint8_t>(0xC0 | (pointer >> 8)));
    b.push_back(static_cast<uint8_t>(pointer));
  } else {
    b.push_back(0);
  }
  return b;
}

struct Msg {
  Bytes b;
  explicit Msg(size_t qd, size_t an, bool response = true) {
    b = {0x12, 0x34, static_cast<uint8_t>(response ? 0x81 : 0x01), 0x80};
    put16(b, qd);
    put16(b, an);
    put16(b, 0);
    put16(b, 0);
  }
  Msg& question(const Bytes& n) {
    b.insert(b.end(), n.begin(), n.end());
    put16(b, 1);
    put16(b, 1);
    return *this;
  }
  Msg& record(const Bytes& owner, size_t type, size_t cls, const Bytes& rdata) {
    b.insert(b.end(), owner.begin(), owner.end());
    put16(b, type);
    put16(b, cls);
    b.insert(b.end(), {0, 0, 0x0E, 0x10});
    put16(b, rdata.size());
    b.insert(b.end(), rdata.begin(), rdata.end());
    return *this;
  }
  Msg& a(const Bytes& owner, Bytes addr) { return record(owner, 1, 1, addr); }
};

constexpr uint16_t kQuestionAt = 12;  // offset of the first question name in a message

// The message carried in an IPv4 packet from port 53 (UDP, or TCP with the
// 2-byte length in front).
Bytes packet(const Bytes& dns, bool tcp = false, uint16_t sport = 53, uint16_t dport = 33000) {
  const size_t th = tcp ? 20 : 8;
  Bytes p(20 + th, 0);
  p[0] = 0x45;
  p[9] = tcp ? 6 : 17;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 1;
  p[16] = 192, p[17] = 168, p[18] = 1, p[19] = 20;
  p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
  if (tcp) {
    p[32] = 5 << 4;
    p[33] = 0x18;
    put16(p, dns.size());
  } else {
    p[24] = static_cast<uint8_t>((8 + dns.size()) >> 8), p[25] = static_cast<uint8_t>(8 + dns.size());
  }
  p.insert(p.end(), dns.begin(), dns.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  return p;
}

DNSARecords read(const Bytes& p) { return dnsAnswerARecords(p.data(), p.size()); }

TEST(DNSAnswer, ReadsQuestionsAndARecords) {
  Msg m(1, 4);
  m.question(name("www.direct.ru"))
      .a(name("", kQuestionAt), {1, 2, 3, 4})
      .record(name("", kQuestionAt), 28, 1, Bytes(16, 0x20))  // AAAA passed over
      .record(name("", kQuestionAt), 1, 3, {9, 9, 9, 9})      // class CH passed over
      .a(name("edge", kQuestionAt), {5, 6, 7, 8});
  auto r = read(packet(m.b));
  EXPECT_EQ(r.names, (Strings{"www.direct.ru", "www.direct.ru", "edge.www.direct.ru"}));
  EXPECT_EQ(r.addrs, (Strings{"1.2.3.4", "5.6.7.8"}));

  // The same answer over TCP, the message right after the 2-byte length.
  auto t = read(packet(m.b, true));
  EXPECT_EQ(t.addrs, r.addrs);
  EXPECT_EQ(t.names, r.names);

  // Port 53 as the destination counts too (a query's shape is judged by QR).
  EXPECT_EQ(read(packet(m.b, false, 33000, 53)).addrs, r.addrs);
}

TEST(DNSAnswer, NothingFromNonResponses) {
  Msg ok(1, 1);
  ok.question(name("a.direct.ru")).a(name("", kQuestionAt), {1, 2, 3, 4});
  Msg query(1, 1, false);
  query.question(name("a.direct.ru")).a(name("", kQuestionAt), {1, 2, 3, 4});

  auto notPort53 = packet(ok.b, false, 5353, 5353);
  auto icmp = packet(ok.b);
  icmp[9] = 1;
  auto v6 = packet(ok.b);
  v6[0] = 0x60;
  auto tcpShortHeader = packet(ok.b, true);
  tcpShortHeader[32] = 4 << 4;
  auto headerCut = packet(ok.b);
  headerCut.resize(28 + 11);
  auto questionCut = packet(ok.b);
  questionCut.resize(28 + 12 + 13 + 2);  // name complete, type/class cut
  Msg badLabel(1, 1);
  badLabel.b.push_back(0x40);
  auto loop = Msg(1, 1).question(name("x", kQuestionAt)).b;  // "x" then a pointer to itself

  for (const auto& [what, p] : std::vector<std::pair<const char*, Bytes>>{
           {"query (QR=0)", packet(query.b)},
           {"not port 53", notPort53},
           {"ICMP", icmp},
           {"IPv6", v6},
           {"TCP header below 20 bytes", tcpShortHeader},
           {"DNS header cut", headerCut},
           {"question cut", questionCut},
           {"label length 0x40", packet(badLabel.b)},
           {"question name loops", packet(loop)},
       }) {
    auto r = read(p);
    EXPECT_TRUE(r.names.empty()) << what;
    EXPECT_TRUE(r.addrs.empty()) << what;
  }
}

TEST(DNSAnswer, DamagedAnswersKeepWhatCameBefore) {
  Msg m(1, 3);
  m.question(name("a.direct.ru")).a(name("", kQuestionAt), {1, 1, 1, 1}).a(name("", kQuestionAt), {2, 2, 2, 2});
  const size_t good = m.b.size();
  m.a(name("", kQuestionAt), {3, 3, 3, 3});
  for (size_t cut : {good + 1, good + 2 + 9, good + 2 + 10 + 3}) {
    Bytes dns(m.b.begin(), m.b.begin() + static_cast<long>(cut));
    EXPECT_EQ(read(packet(dns)).addrs, (Strings{"1.1.1.1", "2.2.2.2"})) << cut;
  }
  // ANCOUNT larger than the records present.
  Msg more(1, 9);
  more.question(name("a.direct.ru")).a(name("", kQuestionAt), {1, 1, 1, 1});
  EXPECT_EQ(read(packet(more.b)).addrs, (Strings{"1.1.1.1"}));
}

TEST(DNSReadName, PointerChainsStopAfterSevenJumps) {
  // A chain of n pointers, each to the one before, ending at "end".
  auto chain = [](int n) {
    Bytes b = name("end");
    size_t prev = 0;
    for (int i = 0; i < n; ++i) {
      size_t here = b.size();
      Bytes hop = name("", static_cast<int>(prev));
      b.insert(b.end(), hop.begin(), hop.end());
      prev = here;
    }
    return std::make_pair(b, prev);
  };
  for (int n : {1, 7}) {
    auto [b, start] = chain(n);
    auto r = dnsReadName(b.data(), b.size(), 0, start);
    EXPECT_TRUE(r.ok) << n;
    EXPECT_EQ(r.name, "end");
    EXPECT_EQ(r.next, start + 2);
  }
  auto [b, start] = chain(8);
  auto r = dnsReadName(b.data(), b.size(), 0, start);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.next, start);

  Bytes self = {0xC0, 0x00};
  EXPECT_FALSE(dnsReadName(self.data(), self.size(), 0, 0).ok);
  Bytes pastEnd = {3, 'a', 'b'};
  EXPECT_FALSE(dnsReadName(pastEnd.data(), pastEnd.size(), 0, 0).ok);
  Bytes pointerCut = {1, 'a', 0xC0};
  EXPECT_FALSE(dnsReadName(pointerCut.data(), pointerCut.size(), 0, 0).ok);
  Bytes noEnd = {1, 'a'};
  EXPECT_FALSE(dnsReadName(noEnd.data(), noEnd.size(), 0, 0).ok);

  // Labels keep their bytes; a pointer to the root adds nothing.
  Bytes mixed = {0, 2, 'A', '.', 0xC0, 0x00};
  auto m = dnsReadName(mixed.data(), mixed.size(), 0, 1);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.name, "A.");
  EXPECT_EQ(m.next, 6u);
}

TEST(DirectIPv4RoutesFromDNS, QuestionNameDecides) {
  RoutingPolicy pol;
  pol.DirectDomains = {"direct.ru"};
  pol.PrepareMatchers();

  Msg direct(1, 3);
  direct.question(name("shop.direct.ru"))
      .a(name("", kQuestionAt), {1, 1, 1, 1})
      .a(name("", kQuestionAt), {2, 2, 2, 2})
      .a(name("", kQuestionAt), {3, 3, 3, 3});
  auto p = packet(direct.b);
  EXPECT_EQ(pol.DirectIPv4RoutesFromDNS(p.data(), p.size()), (Strings{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));

  Msg other(1, 1);
  other.question(name("example.com")).a(name("", kQuestionAt), {1, 1, 1, 1});
  p = packet(other.b);
  EXPECT_TRUE(pol.DirectIPv4RoutesFromDNS(p.data(), p.size()).empty());

  // A CNAME from a direct name to a foreign one: its addresses still go direct.
  Msg chain(1, 3);
  chain.question(name("www.direct.ru"));
  const int cnameTarget = static_cast<int>(chain.b.size() + 2 + 10);  // inside the CNAME's RDATA
  chain.record(name("", kQuestionAt), 5, 1, name("cdn.example.net"))
      .a(name("", cnameTarget), {7, 7, 7, 7})
      .a(name("", cnameTarget), {8, 8, 8, 8});
  p = packet(chain.b);
  auto recs = dnsAnswerARecords(p.data(), p.size());
  EXPECT_EQ(recs.names, (Strings{"www.direct.ru", "cdn.example.net", "cdn.example.net"}));
  EXPECT_EQ(pol.DirectIPv4RoutesFromDNS(p.data(), p.size()), (Strings{"7.7.7.7", "8.8.8.8"}));

  // An A record's owner alone can make the answer direct.
  Msg owner(1, 1);
  owner.question(name("example.com")).a(name("mirror.direct.ru"), {9, 9, 9, 9});
  p = packet(owner.b);
  EXPECT_EQ(pol.DirectIPv4RoutesFromDNS(p.data(), p.size()), (Strings{"9.9.9.9"}));

  // A query for a direct name carries no answer to learn.
  Msg query(1, 1, false);
  query.question(name("shop.direct.ru")).a(name("", kQuestionAt), {1, 1, 1, 1});
  p = packet(query.b);
  EXPECT_TRUE(pol.DirectIPv4RoutesFromDNS(p.data(), p.size()).empty());
}

// Answers with hundreds of records, whole or damaged: every A address up to
// the damage is learned once any name in the packet is direct.
TEST(DirectIPv4RoutesFromDNS, HundredsOfRecords) {
  RoutingPolicy pol;
  pol.DirectDomains = {"direct.ru"};
  pol.PrepareMatchers();

  auto addr = [](size_t i) { return Bytes{10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}; };
  auto addrs = [](size_t from, size_t to) {
    Strings out;
    for (size_t i = from; i < to; ++i) out.push_back("10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".1");
    return out;
  };
  // Where the RDATA of the next record starts when its owner is `owner`.
  auto rdataAt = [](const Msg& m, const Bytes& owner) { return static_cast<int>(m.b.size() + owner.size() + 10); };

  Msg many(1, 300);
  many.question(name("shop.direct.ru"));
  for (size_t i = 0; i < 300; ++i) many.a(name("", kQuestionAt), addr(i));

  // 100 chains: the asked name -> eK.example.net -> cK.example.org, which has
  // two addresses.
  Msg chains(1, 400);
  chains.question(name("www.direct.ru"));
  for (size_t k = 0; k < 100; ++k) {
    Bytes first = name("", kQuestionAt);
    const int e = rdataAt(chains, first);
    chains.record(first, 5, 1, name("e" + std::to_string(k) + ".example.net"));
    Bytes second = name("", e);
    const int c = rdataAt(chains, second);
    chains.record(second, 5, 1, name("c" + std::to_string(k) + ".example.org"));
    chains.a(name("", c), addr(2 * k)).a(name("", c), addr(2 * k + 1));
  }

  // A foreign question whose last A record alone has a direct owner.
  Msg lastOwner(1, 300);
  lastOwner.question(name("example.com"));
  for (size_t i = 0; i < 299; ++i) lastOwner.a(name("", kQuestionAt), addr(i));
  lastOwner.a(name("last.direct.ru"), addr(299));
  Msg foreign(1, 300);
  foreign.question(name("example.com"));
  for (size_t i = 0; i < 300; ++i) foreign.a(name("", kQuestionAt), addr(i));

  Msg claimsMore(1, 300);
  claimsMore.question(name("shop.direct.ru"));
  for (size_t i = 0; i < 120; ++i) claimsMore.a(name("", kQuestionAt), addr(i));
  Bytes lastCut(many.b.begin(), many.b.end() - 2);

  // After 150 records an owner name points at itself; the 50 records behind
  // it are not read.
  Msg selfLoop(1, 201);
  selfLoop.question(name("shop.direct.ru"));
  for (size_t i = 0; i < 150; ++i) selfLoop.a(name("", kQuestionAt), addr(i));
  selfLoop.a(name("", static_cast<int>(selfLoop.b.size())), addr(999));
  for (size_t i = 150; i < 200; ++i) selfLoop.a(name("", kQuestionAt), addr(i));

  // Two pointers that point at each other, kept in the RDATA of a TXT record.
  // Passing over that RDATA is harmless; an owner name that enters it stops
  // the reading.
  Msg mutualLoop(1, 252);
  mutualLoop.question(name("shop.direct.ru"));
  for (size_t i = 0; i < 100; ++i) mutualLoop.a(name("", kQuestionAt), addr(i));
  const Bytes txtOwner = name("", kQuestionAt);
  const int r = rdataAt(mutualLoop, txtOwner);
  Bytes loop = name("", r + 2), back = name("", r);
  loop.insert(loop.end(), back.begin(), back.end());
  mutualLoop.record(txtOwner, 16, 1, loop);
  for (size_t i = 100; i < 200; ++i) mutualLoop.a(name("", kQuestionAt), addr(i));
  mutualLoop.a(name("", r), addr(999));
  for (size_t i = 200; i < 250; ++i) mutualLoop.a(name("", kQuestionAt), addr(i));

  struct Case {
    const char* what;
    Bytes pkt;
    Strings want;
  } cases[] = {
      {"300 A records", packet(many.b), addrs(0, 300)},
      {"300 A records over TCP", packet(many.b, true), addrs(0, 300)},
      {"100 CNAME chains to 200 A records", packet(chains.b), addrs(0, 200)},
      {"only the last owner is direct", packet(lastOwner.b), addrs(0, 300)},
      {"no direct name among 300 records", packet(foreign.b), {}},
      {"ANCOUNT 300, 120 records present", packet(claimsMore.b), addrs(0, 120)},
      {"last of 300 records cut", packet(lastCut), addrs(0, 299)},
      {"owner name points at itself", packet(selfLoop.b), addrs(0, 150)},
      {"owner name enters a pointer loop", packet(mutualLoop.b), addrs(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pol.DirectIPv4RoutesFromDNS(c.pkt.data(), c.pkt.size()), c.want);
  }
}

}  // namespace
}  // namespace q7

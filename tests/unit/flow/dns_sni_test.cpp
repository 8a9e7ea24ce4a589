/*
 * Feeds hand-built messages to the DNS rewriter and the ClientHello name reader and checks the
 * results byte by byte. For the rewriter, a query is first offered to Handles and then to Rewrite,
 * and the shared pool shows whether an address was spent on it. For the name reader, whole,
 * mislabelled and truncated records check that bounds come from the bytes present, not from the
 * lengths announced.
 */
#include <gtest/gtest.h>

#include "flow/dns_rewriter.h"
#include "flow/sni.h"
#include "unit/flow/dns_builders.h"

namespace q7::flow {
namespace {

using testing::clientHello;
using testing::dnsQuery;

class RewriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = *NewFakeIP("198.18.0.0/15", std::chrono::hours(24));
    cls = NewClassifier({"ru", "example.org"}, {"proxy.ru"});
    rw = NewDNSRewriter(pool, &cls);
  }
  std::shared_ptr<FakeIP> pool;
  // The rewriter is given this member's address, so it is declared before rw and destroyed after
  // it.
  Classifier cls;
  std::shared_ptr<DNSRewriter> rw;
};

TEST_F(RewriterTest, AQueryGetsFakeAnswer) {
  auto q = dnsQuery("Mail.RU", 1, 1, 0x01);
  ASSERT_TRUE(rw->Handles(q));
  auto r = rw->Rewrite(q);
  // The answer record adds 16 bytes: name pointer 2, type 2, class 2, TTL 4, data length 2 and
  // address 4.
  ASSERT_EQ(r.size(), q.size() + 16);
  EXPECT_EQ(r[0], 0x12);
  EXPECT_EQ(r[1], 0x34);
  EXPECT_EQ(r[2], 0x81);  // QR, RD kept
  EXPECT_EQ(r[3], 0x80);
  EXPECT_EQ(loadBE16(r.data() + 4), 1);
  EXPECT_EQ(loadBE16(r.data() + 6), 1);
  EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), r.begin() + 12));  // letter case as sent
  const uint8_t* a = r.data() + q.size();
  // 0xC00C is a compression pointer to offset 12, where the question's name starts right after the
  // header.
  EXPECT_EQ(a[0], 0xC0);
  EXPECT_EQ(a[1], 0x0C);
  EXPECT_EQ(loadBE16(a + 2), 1);
  EXPECT_EQ(loadBE16(a + 4), 1);
  EXPECT_EQ(loadBE32(a + 6), 1u);
  EXPECT_EQ(loadBE16(a + 10), 4);
  EXPECT_EQ(ipv4String(a + 12), "198.18.0.1");
  EXPECT_EQ(pool->Lookup(parseIP("198.18.0.1")).value_or(""), "mail.ru");
  auto again = rw->Rewrite(q);
  EXPECT_EQ(ipv4String(again.data() + q.size() + 12), "198.18.0.1");
}

TEST_F(RewriterTest, HeaderBitsAndEDNSDropped) {
  auto q = dnsQuery("mail.ru", 1, 1, /*opcode 2, AA, TC, RD clear*/ 0x16);
  // Sets AD, CD and all the response code bits, yet the reply's byte must be 0x80, with only RA
  // set: nothing in it is copied from the query.
  q[3] = 0x3F;
  // An EDNS OPT record in the additional section.
  q[11] = 1;
  q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  auto r = rw->Rewrite(q);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[2], 0x90);  // QR + opcode 2; AA, TC, RD clear
  EXPECT_EQ(r[3], 0x80);
  EXPECT_EQ(loadBE16(r.data() + 10), 0);
  // The reply loses the 11-byte OPT record and gains the 16-byte answer.
  EXPECT_EQ(r.size(), q.size() - 11 + 16);
}

TEST_F(RewriterTest, AAAAandHTTPSGetNoData) {
  // Types 28 and 65 are AAAA and HTTPS. Response code 0 with no answers means that the name exists
  // without such a record, so a client can go on to use the A answer.
  for (uint16_t t : {28, 65}) {
    auto q = dnsQuery("x.example.org", t);
    ASSERT_TRUE(rw->Handles(q));
    auto r = rw->Rewrite(q);
    ASSERT_EQ(r.size(), q.size()) << t;
    EXPECT_EQ(loadBE16(r.data() + 6), 0);
    EXPECT_EQ(r[3] & 0x0F, 0);
  }
  EXPECT_EQ(pool->allocated(), 0u);
}

TEST_F(RewriterTest, NotHandled) {
  // In order: MX, TXT and ANY queries, a class other than IN, a name no rule lists, a proxied
  // name, the root name, and a message one byte shorter than the header.
  std::vector<std::vector<uint8_t>> cases = {
      dnsQuery("mail.ru", 15),           dnsQuery("mail.ru", 16),       dnsQuery("mail.ru", 255),
      dnsQuery("mail.ru", 1, 3),         dnsQuery("google.com", 1),     dnsQuery("proxy.ru", 1),
      dnsQuery("", 1),                   std::vector<uint8_t>(11, 0),
  };
  auto qd0 = dnsQuery("mail.ru", 1);
  qd0[5] = 0;
  auto qd2 = dnsQuery("mail.ru", 1);
  qd2[5] = 2;
  auto answer = dnsQuery("mail.ru", 1);
  answer[2] |= 0x80;
  auto pointer = dnsQuery("mail.ru", 1);
  // Byte 12 is the first label's length; 0xC0 turns it into a compression pointer, which is not
  // accepted in the question.
  pointer[12] = 0xC0;
  auto longLabel = dnsQuery(std::string(64, 'a') + ".ru", 1);
  auto cut = dnsQuery("mail.ru", 1);
  // Drops the class and half of the type, so the name is whole but the question is not.
  cut.resize(cut.size() - 3);
  cases.insert(cases.end(), {qd0, qd2, answer, pointer, longLabel, cut});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(rw->Handles(cases[i])) << i;
    EXPECT_TRUE(rw->Rewrite(cases[i]).empty()) << i;
  }
  EXPECT_EQ(pool->allocated(), 0u);
  auto none = NewDNSRewriter(pool, nullptr);
  EXPECT_FALSE(none->Handles(dnsQuery("mail.ru", 1)));
}

TEST(SNI, ReadsHostName) {
  EXPECT_EQ(SNIFromClientHello(clientHello({{0, "Www.Example.COM."}})), "www.example.com");
  // Entries of another name type are skipped rather than ending the search, and the leading dot is
  // stripped from the result.
  EXPECT_EQ(SNIFromClientHello(clientHello({{1, "other"}, {0, ".vk.ru"}})), "vk.ru");
  EXPECT_EQ(SNIFromClientHello(clientHello({{1, "other"}})), "");
  EXPECT_EQ(SNIFromClientHello(clientHello({})), "");
}

TEST(SNI, HeadersAnnouncingMoreThanCapturedStillRead) {
  auto h = clientHello({{0, "ya.ru"}});
  // The record now claims 16384 bytes and the handshake 16383, far more than the buffer holds. A
  // hello split over several segments looks like this in its first one.
  storeBE16(h.data() + 3, 0x4000);
  h[6] = 0;
  h[7] = 0x3F;
  h[8] = 0xFF;
  EXPECT_EQ(SNIFromClientHello(h), "ya.ru");
}

TEST(SNI, CutAtEveryByteNeverReadsPastTheEnd) {
  auto h = clientHello({{0, "cut.example"}});
  // server_name is the last extension and the host name its last bytes, so even a cut of one byte
  // must give no name instead of a shortened one.
  for (size_t n = 0; n < h.size(); ++n) {
    std::vector<uint8_t> part(h.begin(), h.begin() + static_cast<long>(n));  // exact size: ASan sees overreads
    EXPECT_EQ(SNIFromClientHello(part), "") << n;
  }
  EXPECT_EQ(SNIFromClientHello(h), "cut.example");
}

TEST(SNI, Rejections) {
  auto notHandshake = clientHello({{0, "a.b"}});
  notHandshake[0] = 23;
  auto notHello = clientHello({{0, "a.b"}});
  notHello[5] = 2;
  // The body holds only the version (2) and random (32) and ends where the session id length
  // should be. The record length of 38 is those 34 bytes plus the 4-byte handshake header.
  std::vector<uint8_t> bare = {22, 3, 1, 0, 38, 1, 0, 0, 34};
  bare.insert(bare.end(), 34, 0);  // handshake body of exactly 34 bytes
  for (const auto& b : {notHandshake, notHello, bare}) EXPECT_EQ(SNIFromClientHello(b), "");
}

}  // namespace
}  // namespace q7::flow

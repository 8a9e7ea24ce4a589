#include <gtest/gtest.h>

#include "base/bytes.h"
#include "protocol/session.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;

constexpr uint32_t kID = 0x2A;

Bytes fragment(uint32_t session, uint32_t id, uint16_t index, uint16_t count, uint32_t total, const Bytes& body) {
  Bytes b;
  appendBE32(b, session);
  b.insert(b.end(), {'q', '7', 'S', 'F'});
  appendBE32(b, id);
  appendBE16(b, index);
  appendBE16(b, count);
  appendBE32(b, total);
  for (uint8_t x : body) b.push_back(x);
  return b;
}

class SuperframeTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Session s{clock};
  void SetUp() override { s.SessionID = kID; }

  std::string errorOf(const Bytes& dg) {
    auto r = s.consumeUDPSuperframe(dg);
    return r ? std::string() : r.error().message();
  }
  bool pending(uint32_t id) const { return s.superframes && s.superframes->count(id); }
};

TEST_F(SuperframeTest, OrdinaryPacketsAreNotFragments) {
  Bytes sealed(40, 0x11);
  auto r = s.consumeUDPSuperframe(sealed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->fragment);
  Bytes short19 = fragment(kID, 1, 0, 1, 5, {});
  short19.pop_back();
  EXPECT_FALSE(s.consumeUDPSuperframe(short19)->fragment);
  EXPECT_EQ(s.superframes, nullptr);
}

TEST_F(SuperframeTest, OutOfOrderDuplicateAndMetadataChange) {
  Bytes a = {1, 2, 3}, b = {4, 5, 6}, c = {7, 8};
  auto step = [&](const Bytes& dg) {
    auto r = s.consumeUDPSuperframe(dg);
    EXPECT_TRUE(r);
    return r ? *r : SuperframeStep{};
  };
  auto r = step(fragment(kID, 7, 2, 3, 8, c));
  EXPECT_TRUE(r.fragment);
  EXPECT_TRUE(r.packet.empty());
  EXPECT_TRUE(step(fragment(kID, 7, 0, 3, 8, a)).packet.empty());
  EXPECT_TRUE(step(fragment(kID, 7, 0, 3, 8, Bytes{9, 9, 9})).packet.empty());  // duplicate ignored
  r = step(fragment(kID, 7, 1, 3, 8, b));
  EXPECT_EQ(Bytes(r.packet.begin(), r.packet.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(pending(7));

  step(fragment(kID, 8, 0, 3, 8, a));
  EXPECT_EQ(errorOf(fragment(kID, 8, 1, 4, 8, b)), "UDP superframe metadata changed");
  EXPECT_FALSE(pending(8));
  step(fragment(kID, 9, 0, 3, 8, a));
  EXPECT_EQ(errorOf(fragment(kID, 9, 1, 3, 9, b)), "UDP superframe metadata changed");
}

TEST_F(SuperframeTest, HeaderAndFragmentErrorsDropTheReassembly) {
  struct Case {
    uint16_t index, count;
    uint32_t total;
    Bytes body;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, 8, {1}, "invalid UDP superframe header"},
      {0, 129, 8, {1}, "invalid UDP superframe header"},
      {3, 3, 8, {1}, "invalid UDP superframe header"},
      {0, 3, 0, {1}, "invalid UDP superframe header"},
      {0, 3, 262145, {1}, "invalid UDP superframe header"},
      {0, 3, 8, {}, "invalid UDP superframe fragment"},
      {0, 3, 2, {1, 2, 3}, "invalid UDP superframe fragment"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.consumeUDPSuperframe(fragment(kID, 5, 1, 3, 8, {1, 2, 3})));
    ASSERT_TRUE(pending(5));
    EXPECT_EQ(errorOf(fragment(kID, 5, c.index, c.count, c.total, c.body)), c.error);
    EXPECT_FALSE(pending(5)) << c.error;
  }
  // The largest header the limits allow is accepted.
  EXPECT_TRUE(s.consumeUDPSuperframe(fragment(kID, 6, 127, 128, 262144, {1})));
}

TEST_F(SuperframeTest, SessionIDIsCheckedFirst) {
  // An empty body with this session's id is a bad fragment...
  EXPECT_EQ(errorOf(fragment(kID, 1, 0, 2, 8, {})), "invalid UDP superframe fragment");
  // ...with another session's id it is a mismatch, whatever the header says.
  EXPECT_EQ(errorOf(fragment(kID + 1, 1, 0, 2, 8, {})), "UDP superframe session mismatch");
  EXPECT_EQ(errorOf(fragment(kID + 1, 1, 9, 0, 0, {1})), "UDP superframe session mismatch");
}

TEST_F(SuperframeTest, LengthMismatchOnCompletion) {
  ASSERT_TRUE(s.consumeUDPSuperframe(fragment(kID, 3, 0, 2, 10, {1, 2, 3})));
  EXPECT_EQ(errorOf(fragment(kID, 3, 1, 2, 10, {4, 5, 6})), "UDP superframe length mismatch");
  EXPECT_FALSE(pending(3));
}

TEST_F(SuperframeTest, FragmentsBeyondTheTotalFailBeforeCompletion) {
  ASSERT_TRUE(s.consumeUDPSuperframe(fragment(kID, 4, 0, 3, 10, {1, 2, 3, 4, 5, 6})));
  // 6 + 6 bytes already pass the total of 10 with one fragment still missing.
  EXPECT_EQ(errorOf(fragment(kID, 4, 1, 3, 10, {7, 8, 9, 10, 11, 12})), "UDP superframe length mismatch");
  EXPECT_FALSE(pending(4));
}

TEST_F(SuperframeTest, StaleReassemblyExpiresOnTheNextValidFragment) {
  ASSERT_TRUE(s.consumeUDPSuperframe(fragment(kID, 1, 0, 2, 4, {1, 2})));
  clock.advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(pending(1));  // nothing removes it while no fragments come
  ASSERT_TRUE(s.consumeUDPSuperframe(fragment(kID, 2, 0, 2, 4, {1, 2})));
  EXPECT_FALSE(pending(1));
  // The late fragment starts a new reassembly instead of completing the old one.
  auto late = s.consumeUDPSuperframe(fragment(kID, 1, 1, 2, 4, {3, 4}));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->packet.empty());
  EXPECT_TRUE(pending(1));

  // Two seconds exactly is still alive.
  clock.advance(std::chrono::seconds(2));
  auto done = s.consumeUDPSuperframe(fragment(kID, 1, 0, 2, 4, {1, 2}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->packet.size(), 4u);
}

TEST(SuperframeReadTest, ReadFrameReassemblesOverUDP) {
  testing::UdpPeer peer;
  Session s;
  s.SessionID = kID;
  const std::string key(32, '\x07');
  s.aead = *Aead::create(Aead::Algo::Aes128Gcm, key.substr(0, 16));
  ASSERT_TRUE(s.openUDPData("127.0.0.1", peer.port()));
  ASSERT_TRUE(s.sendPlainFrame(Bytes{0x01, 'w'}));
  ASSERT_TRUE(peer.recv());  // the peer learns the client's address

  auto serverAead = *Aead::create(Aead::Algo::Aes128Gcm, key.substr(0, 16));
  Bytes plain(3000, 0x45);
  plain[0] = frameIPv4Reply;
  Bytes sealed = testing::sealS2C(*serverAead, kID, 1, plain);
  const size_t part = 1200;
  uint16_t count = uint16_t((sealed.size() + part - 1) / part);
  for (uint16_t i = count; i-- > 0;) {  // last first
    Bytes body(sealed.begin() + i * part, sealed.begin() + std::min(sealed.size(), size_t(i + 1) * part));
    peer.send(fragment(kID, 77, i, count, uint32_t(sealed.size()), body));
  }
  peer.send(testing::sealS2C(*serverAead, kID, 2, Bytes{framePong}));

  s.setDataDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto f = s.ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, frameIPv4Reply);
  EXPECT_EQ(f->payload.size(), 2999u);
  f = s.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, framePong);

  peer.send(fragment(kID + 1, 1, 0, 1, 1, {1}));
  EXPECT_EQ(s.ReadFrame().error().message(), "UDP superframe session mismatch");
}

}  // namespace
}  // namespace q7

#include <gtest/gtest.h>

#include <algorithm>

#include "base/bytes.h"
#include "protocol/session.h"
#include "protocol/superframe.h"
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
  SuperframeReassembler s{kID, clock};

  std::string errorOf(const Bytes& dg) {
    auto r = s.consume(dg);
    return r ? std::string() : r.error().message();
  }
  bool pending(uint32_t id) const { return s.pending(id); }
};

TEST_F(SuperframeTest, OrdinaryPacketsAreNotFragments) {
  Bytes sealed(40, 0x11);
  auto r = s.consume(sealed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->fragment);
  Bytes short19 = fragment(kID, 1, 0, 1, 5, {});
  short19.pop_back();
  EXPECT_FALSE(s.consume(short19)->fragment);
  EXPECT_FALSE(s.hasTable());
}

TEST_F(SuperframeTest, OutOfOrderDuplicateAndMetadataChange) {
  Bytes a = {1, 2, 3}, b = {4, 5, 6}, c = {7, 8};
  auto step = [&](const Bytes& dg) {
    auto r = s.consume(dg);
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
    ASSERT_TRUE(s.consume(fragment(kID, 5, 1, 3, 8, {1, 2, 3})));
    ASSERT_TRUE(pending(5));
    EXPECT_EQ(errorOf(fragment(kID, 5, c.index, c.count, c.total, c.body)), c.error);
    EXPECT_FALSE(pending(5)) << c.error;
  }
  // The largest header the limits allow is accepted.
  EXPECT_TRUE(s.consume(fragment(kID, 6, 127, 128, 262144, {1})));
}

TEST_F(SuperframeTest, SessionIDIsCheckedFirst) {
  // An empty body with this session's id is a bad fragment...
  EXPECT_EQ(errorOf(fragment(kID, 1, 0, 2, 8, {})), "invalid UDP superframe fragment");
  // ...with another session's id it is a mismatch, whatever the header says.
  EXPECT_EQ(errorOf(fragment(kID + 1, 1, 0, 2, 8, {})), "UDP superframe session mismatch");
  EXPECT_EQ(errorOf(fragment(kID + 1, 1, 9, 0, 0, {1})), "UDP superframe session mismatch");
}

TEST_F(SuperframeTest, LengthMismatchOnCompletion) {
  ASSERT_TRUE(s.consume(fragment(kID, 3, 0, 2, 10, {1, 2, 3})));
  EXPECT_EQ(errorOf(fragment(kID, 3, 1, 2, 10, {4, 5, 6})), "UDP superframe length mismatch");
  EXPECT_FALSE(pending(3));
}

TEST_F(SuperframeTest, FragmentsBeyondTheTotalFailBeforeCompletion) {
  ASSERT_TRUE(s.consume(fragment(kID, 4, 0, 3, 10, {1, 2, 3, 4, 5, 6})));
  // 6 + 6 bytes already pass the total of 10 with one fragment still missing.
  EXPECT_EQ(errorOf(fragment(kID, 4, 1, 3, 10, {7, 8, 9, 10, 11, 12})), "UDP superframe length mismatch");
  EXPECT_FALSE(pending(4));
}

TEST_F(SuperframeTest, StaleReassemblyExpiresOnTheNextValidFragment) {
  ASSERT_TRUE(s.consume(fragment(kID, 1, 0, 2, 4, {1, 2})));
  clock.advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(pending(1));  // nothing removes it while no fragments come
  ASSERT_TRUE(s.consume(fragment(kID, 2, 0, 2, 4, {1, 2})));
  EXPECT_FALSE(pending(1));
  // The late fragment starts a new reassembly instead of completing the old one.
  auto late = s.consume(fragment(kID, 1, 1, 2, 4, {3, 4}));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->packet.empty());
  EXPECT_TRUE(pending(1));

  // Two seconds exactly is still alive.
  clock.advance(std::chrono::seconds(2));
  auto done = s.consume(fragment(kID, 1, 0, 2, 4, {1, 2}));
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
  // A superframe whose other fragments were lost holds nothing up.
  peer.send(fragment(kID, 78, 0, 2, uint32_t(sealed.size()), Bytes(sealed.begin(), sealed.begin() + 600)));
  peer.send(testing::sealS2C(*serverAead, kID, 3, Bytes{framePong, 1}));

  s.setDataDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto f = s.ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, frameIPv4Reply);
  EXPECT_EQ(f->payload.size(), 2999u);
  f = s.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, framePong);
  f = s.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), Bytes{1});

  // Broken fragments and forged datagrams are dropped and counted; the good
  // frame behind them still arrives.
  peer.send(fragment(kID + 1, 1, 0, 1, 1, {1}));         // another session
  peer.send(fragment(kID, 2, 0, 0, 8, {1}));             // bad header
  peer.send(Bytes(40, 0x5A));                            // fails authentication
  peer.send(Bytes(10, 0x5A));                            // too short to be sealed
  peer.send(testing::sealS2C(*serverAead, kID, 3, Bytes{frameIPv4Reply, 0x45}));
  f = s.ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, frameIPv4Reply);
  EXPECT_EQ(s.droppedDatagrams(), 4u);
}

TEST_F(SuperframeTest, OpenReassembliesAreBoundedOldestEvictedFirst) {
  SuperframeReassembler small(kID, clock, 3);
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(small.consume(fragment(kID, id, 0, 2, 4, {1, 2})));
  // Touching id 1 again does not make it younger: creation order decides.
  ASSERT_TRUE(small.consume(fragment(kID, 1, 0, 2, 4, {1, 2})));
  ASSERT_TRUE(small.consume(fragment(kID, 4, 0, 2, 4, {1, 2})));
  EXPECT_EQ(small.openCount(), 3u);
  EXPECT_FALSE(small.pending(1));
  EXPECT_TRUE(small.pending(2) && small.pending(3) && small.pending(4));
  // A completed superframe frees its place without evicting anyone.
  auto done = small.consume(fragment(kID, 2, 1, 2, 4, {3, 4}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->packet.size(), 4u);
  ASSERT_TRUE(small.consume(fragment(kID, 5, 0, 2, 4, {1, 2})));
  EXPECT_TRUE(small.pending(3) && small.pending(4) && small.pending(5));

  // The default bound.
  for (uint32_t id = 100; id < 100 + kSuperframeMaxOpen + 10; ++id)
    ASSERT_TRUE(s.consume(fragment(kID, id, 0, 2, 4, {1, 2})));
  EXPECT_EQ(s.openCount(), kSuperframeMaxOpen);
  EXPECT_FALSE(s.pending(100));
  EXPECT_TRUE(s.pending(100 + kSuperframeMaxOpen + 9));
}

// A lossy path: fragments of some superframes never arrive. The frames after
// them are delivered at once, and the incomplete ones leave at their 2 s limit.
TEST_F(SuperframeTest, LostFragmentsDoNotHoldUpLaterFrames) {
  struct Case {
    const char* name;
    uint16_t count;
    std::vector<uint16_t> lost;  // indexes that never arrive, per superframe id 1
  };
  const Case cases[] = {
      {"first fragment lost", 4, {0}},
      {"last fragment lost", 4, {3}},
      {"all but one lost", 5, {0, 1, 3, 4}},
      {"single-fragment superframe intact", 1, {}},
  };
  for (const auto& c : cases) {
    SuperframeReassembler r(kID, clock);
    Bytes body(c.count * 3);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
    for (uint16_t i = 0; i < c.count; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      auto step = r.consume(fragment(kID, 1, i, c.count, uint32_t(body.size()),
                                     Bytes(body.begin() + i * 3, body.begin() + i * 3 + 3)));
      ASSERT_TRUE(step) << c.name;
      if (c.lost.empty() && i + 1 == c.count) {
        EXPECT_EQ(step->packet.size(), body.size()) << c.name;
      }
    }
    // A later superframe and a plain packet pass while id 1 is incomplete.
    ASSERT_TRUE(r.consume(fragment(kID, 2, 1, 2, 4, {3, 4})));
    auto later = r.consume(fragment(kID, 2, 0, 2, 4, {1, 2}));
    ASSERT_TRUE(later);
    EXPECT_EQ(Bytes(later->packet.begin(), later->packet.end()), (Bytes{1, 2, 3, 4})) << c.name;
    EXPECT_FALSE(r.consume(Bytes(40, 0x11))->fragment) << c.name;
    EXPECT_EQ(r.pending(1), !c.lost.empty()) << c.name;
    // The stale one is evicted by the next fragment after its 2 s.
    clock.advance(std::chrono::milliseconds(2001));
    ASSERT_TRUE(r.consume(fragment(kID, 3, 0, 2, 4, {1, 2})));
    EXPECT_FALSE(r.pending(1)) << c.name;
    EXPECT_EQ(r.openCount(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace q7

/*
 * Checks the session's framing byte by byte, from sealing and sequence numbers through batch
 * layout and length-prefixed stream frames to flow hashing and the ping exchange. A session from
 * makeSession has no transport, a UDP path to a local UdpPeer, or a StreamTransport over the
 * in-memory MemStream that a test installs. The far side is played with a separate chacha()
 * cipher: openC2S opens what the session sent, and sealS2C builds what it is to receive. The
 * sequence counter and the activity times live in the session and carry over between calls, so the
 * order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>

#include "protocol/session.h"
#include "protocol/stream_transport.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;
using testing::UdpPeer;

using testing::chacha;
using testing::kKey;

// A session with a cipher and id 0x2A, optionally connected to a peer.
std::unique_ptr<Session> makeSession(UdpPeer* peer = nullptr) {
  // Without a peer the transport stays null. That is enough for encrypt and decrypt, and lets a
  // test install its own transport.
  auto s = std::make_unique<Session>();
  s->SessionID = 0x2A;
  s->Transport = "udp";
  s->aead = chacha();
  if (peer) {
    EXPECT_TRUE(s->openUDPData("127.0.0.1", peer->port()));
  }
  return s;
}

TEST(FramesTest, FreshSessionState) {
  Session s;
  EXPECT_EQ(s.seq, 1u);
  // Zero stands for no traffic yet, and DataActivity has to turn it into an empty WallTime.
  EXPECT_EQ(s.lastDataRx.load(), 0);
  EXPECT_EQ(s.lastDataTx.load(), 0);
  EXPECT_EQ(s.transport, nullptr);
  EXPECT_EQ(s.droppedDatagrams(), 0u);
  EXPECT_EQ(s.DataActivity().lastRx, WallTime{});
  EXPECT_EQ(s.DataActivity().lastTx, WallTime{});
  EXPECT_EQ(s.TunnelMTU, 0);
}

TEST(FramesTest, SealingExampleBytes) {
  auto s = makeSession();
  const Bytes ping = {0x01, 0x70, 0x69, 0x6E, 0x67};
  auto sealed = s->encrypt(1, ping);
  ASSERT_TRUE(sealed);
  // 12 bytes of header, 5 of ciphertext and a 16-byte tag. The header starts with the session id
  // 0x2A and the sequence number 1, both as 4 bytes with the high byte first.
  ASSERT_EQ(sealed->size(), 33u);
  const Bytes head = {0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x01, 0x43, 0x32, 0x53, 0x00};
  EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 12), head);

  // The header is the nonce, with no associated data: an independent opener agrees.
  auto peerAead = chacha();
  EXPECT_EQ(testing::openC2S(*peerAead, *sealed), ping);
  auto plain = s->decrypt(*sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), ping);
}

TEST(FramesTest, SequenceWrapsToOneAndSkipsZero) {
  Session s;
  s.seq = 0xFFFFFFFEu;
  // nextSeq hands out the current value and then advances. After 0xFFFFFFFF the 32-bit counter
  // would become 0, so it goes to 1 instead.
  EXPECT_EQ(s.nextSeq(), 0xFFFFFFFEu);
  EXPECT_EQ(s.nextSeq(), 0xFFFFFFFFu);
  EXPECT_EQ(s.nextSeq(), 1u);
  EXPECT_EQ(s.nextSeq(), 2u);
}

TEST(FramesTest, DecryptErrors) {
  auto s = makeSession();
  // 28 bytes, a header and a tag around no plaintext, is the shortest packet accepted. 27 fails on
  // length alone, while 28 zero bytes get as far as the tag check and fail there.
  EXPECT_EQ(s->decrypt(Bytes(27, 0)).error().message(), "packet too short");
  auto bad = s->decrypt(Bytes(28, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
  auto good = *s->encrypt(7, Bytes{0x82, 1, 2, 3});
  // The last byte belongs to the tag, so the header and ciphertext are intact and only
  // authentication can refuse the packet.
  good.back() ^= 1;
  EXPECT_FALSE(s->decrypt(good));
  EXPECT_FALSE(s->decryptCopy(good));

  Session none;
  EXPECT_EQ(none.encrypt(1, Bytes{1}).error().message(), "session cipher is not initialized");
  // 40 bytes is above the minimum length, so the missing cipher is the only thing left to report.
  EXPECT_EQ(none.decrypt(Bytes(40, 0)).error().message(), "session cipher is not initialized");
  EXPECT_EQ(none.sendPlainFrame(Bytes{1}).error().message(), "session cipher is not initialized");
}

TEST(FramesTest, SendWithoutConnection) {
  auto s = makeSession();
  auto st = s->sendPlainFrame(Bytes{0x01, 'l', 'i', 'v', 'e'});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "udp data connection is not established");
  // The number is taken and lastDataTx is set before the transport is found to be missing; a
  // failed send does not give the number back.
  EXPECT_EQ(s->seq, 2u);  // consumed all the same
  EXPECT_NE(s->lastDataTx.load(), 0);
}

TEST(FramesTest, SendIPv4BatchLayouts) {
  UdpPeer peer;
  auto s = makeSession(&peer);
  auto peerAead = chacha();
  auto next = [&] {
    auto dg = peer.recv();
    EXPECT_TRUE(dg);
    return dg ? testing::openC2S(*peerAead, *dg).value_or(Bytes{}) : Bytes{};
  };

  s->TunnelMTU = 1500;  // 60 + 1400 bytes fit one datagram's frame
  Bytes p60(60, 0x45), p1400(1400, 0x46);
  std::vector<std::span<const uint8_t>> none;
  EXPECT_TRUE(s->SendIPv4Batch(none));
  EXPECT_EQ(s->seq, 1u);  // nothing sent

  std::vector<std::span<const uint8_t>> one = {p60};
  ASSERT_TRUE(s->SendIPv4Batch(one));
  Bytes single = next();
  ASSERT_EQ(single.size(), 61u);
  EXPECT_EQ(single[0], 0x02);
  EXPECT_EQ(Bytes(single.begin() + 1, single.end()), p60);

  std::vector<std::span<const uint8_t>> two = {p60, p1400};
  ASSERT_TRUE(s->SendIPv4Batch(two));
  Bytes batch = next();
  // 1 type byte, 2 of count, then a 2-byte length before each packet: 3 + 2 + 60 + 2 + 1400 =
  // 1467. The second length therefore sits at offset 5 + 60 = 65.
  ASSERT_EQ(batch.size(), 1467u);
  EXPECT_EQ(Bytes(batch.begin(), batch.begin() + 5), (Bytes{0x03, 0x00, 0x02, 0x00, 0x3C}));
  EXPECT_EQ(batch[65], 0x05);  // length of the second packet: 0x0578
  EXPECT_EQ(batch[66], 0x78);
  // The receive side's walker reads back what the sender wrote.
  std::vector<size_t> sizes;
  ASSERT_TRUE(ForEachIPv4BatchPacket(std::span<const uint8_t>(batch).subspan(1), [&](std::span<const uint8_t> p) {
    sizes.push_back(p.size());
    return Status{};
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{60, 1400}));

  // 65535 is the largest length two bytes can hold, so this packet is one byte too long. The whole
  // call has to fail before anything is sent: p60, which is valid and comes first, must not reach
  // the peer either.
  Bytes huge(65536, 0x45);
  std::vector<std::span<const uint8_t>> tooLarge = {p60, huge};
  auto st = s->SendIPv4Batch(tooLarge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "packet too large for batch: 65536");
  EXPECT_FALSE(peer.recv(100));
  EXPECT_EQ(s->seq, 3u);  // no sequence number was spent on it
}

// Joins the bytes as given and computes no count or length, so a case can claim more or less than
// it carries.
Bytes batchOf(std::initializer_list<int> header, std::initializer_list<Bytes> items = {}) {
  Bytes b;
  for (int v : header) b.push_back(uint8_t(v));
  for (const auto& i : items) b.insert(b.end(), i.begin(), i.end());
  return b;
}

TEST(FramesTest, BatchWalkErrors) {
  struct Case {
    Bytes payload;
    std::string error;
    size_t delivered;
  };
  // Carries its own 2-byte length, 3, in front of the three packet bytes.
  const Bytes pkt3 = {0, 3, 0xA, 0xB, 0xC};
  // The walker checks as it goes, so packets ahead of a fault have already been delivered when the
  // error comes back. Trailing bytes show only after the last item, which is why that case fails
  // with one delivery. 0x41 is 65, one above the largest count.
  const Case cases[] = {
      {{0x00}, "batch too short", 0},
      {{0x00, 0x00}, "invalid batch count 0", 0},
      {{0x00, 0x41}, "invalid batch count 65", 0},
      {batchOf({0, 2}, {pkt3}), "missing packet length at item 1", 1},
      {batchOf({0, 2}, {pkt3, {0x00}}), "missing packet length at item 1", 1},
      {batchOf({0, 1, 0, 0}), "invalid packet length 0 at item 0", 0},
      {batchOf({0, 1, 0, 4, 1, 2, 3}), "invalid packet length 4 at item 0", 0},
      {batchOf({0, 1}, {pkt3, {0xEE, 0xEE}}), "trailing batch payload bytes: 2", 1},
      {batchOf({0, 1}, {pkt3}), "", 1},
  };
  for (const auto& c : cases) {
    size_t delivered = 0;
    auto st = ForEachIPv4BatchPacket(c.payload, [&](std::span<const uint8_t> p) {
      EXPECT_EQ(p.size(), 3u);
      ++delivered;
      return Status{};
    });
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
    EXPECT_EQ(delivered, c.delivered) << c.error;
  }

  // 64 items is the most a batch may hold; fn stops the walk with its error.
  Bytes max = {0, 64};
  for (int i = 0; i < 64; ++i) max.insert(max.end(), pkt3.begin(), pkt3.end());
  int seen = 0;
  auto st = ForEachIPv4BatchPacket(max, [&](std::span<const uint8_t>) -> Status {
    // The tenth call returns the error, so the other 54 items must not be visited and the error
    // must come back unchanged.
    if (++seen == 10) return fail("stop");
    return {};
  });
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_EQ(seen, 10);
}

// An in-memory byte stream: reads drain `in`, writes append to `out`.
class MemStream : public DataStream {
 public:
  std::deque<uint8_t> in;
  Bytes out;
  size_t readCalls = 0;
  size_t maxWrite = SIZE_MAX;  // bytes accepted per write call
  Result<size_t> read(uint8_t* buf, size_t n) override {
    ++readCalls;
    // An empty buffer acts as a closed peer instead of blocking, so a truncated frame ends in
    // EndOfStream and cannot hang the test.
    if (in.empty()) return fail(Error("EOF", ErrorKind::EndOfStream));
    size_t k = std::min(n, in.size());
    for (size_t i = 0; i < k; ++i) {
      buf[i] = in.front();
      in.pop_front();
    }
    return k;
  }
  Result<size_t> write(const uint8_t* buf, size_t n) override {
    // A cap below n forces partial writes. A cap of 0 reports success with no bytes taken, which
    // the frame writer has to turn into an error or it would loop forever.
    size_t k = std::min(n, maxWrite);
    out.insert(out.end(), buf, buf + k);
    return k;
  }
  // Reads and writes here never wait, so there is nothing for a deadline to end.
  void setDeadline(SteadyTime) override {}
  Status close() override { return {}; }
};

TEST(FramesTest, StreamFramingLimits) {
  MemStream m;
  // The frame is 4 length bytes and 40 of payload, so it takes 15 write calls: fourteen of 3 bytes
  // and one of 2.
  m.maxWrite = 3;  // partial writes are continued
  Bytes sealed(40, 0x11);
  ASSERT_TRUE(writeStreamDataFrame(m, sealed));
  EXPECT_EQ(Bytes(m.out.begin(), m.out.begin() + 4), (Bytes{0, 0, 0, 40}));
  m.in.assign(m.out.begin(), m.out.end());
  EXPECT_EQ(*readStreamDataFrame(m), sealed);

  MemStream w;
  EXPECT_EQ(writeStreamDataFrame(w, Bytes{}).error().message(), "invalid data frame size 0");
  // 2097152 bytes is the largest frame, and one more is refused. Both refusals come before the
  // length prefix is written, so the stream stays empty and can still be used.
  EXPECT_EQ(writeStreamDataFrame(w, Bytes(2097153)).error().message(), "invalid data frame size 2097153");
  EXPECT_TRUE(w.out.empty());
  EXPECT_TRUE(writeStreamDataFrame(w, Bytes(2097152)));
  w.maxWrite = 0;
  EXPECT_EQ(writeStreamDataFrame(w, Bytes(5)).error().message(), "short write");

  // The length is refused before any payload byte is read.
  MemStream r;
  // The prefix reads 0x00200001, which is 2097153. The two bytes behind it must still be in the
  // buffer after the refusal.
  r.in = {0x00, 0x20, 0x00, 0x01, 0xAA, 0xBB};
  EXPECT_EQ(readStreamDataFrame(r).error().message(), "invalid data frame size 2097153");
  EXPECT_EQ(r.in.size(), 2u);
  r.in = {0, 0, 0, 0};
  EXPECT_EQ(readStreamDataFrame(r).error().message(), "invalid data frame size 0");
  // The prefix promises 9 bytes and only 2 follow. Ending inside a frame gives the same error kind
  // as ending between frames, which the empty buffer below checks.
  r.in = {0, 0, 0, 9, 1, 2};
  auto early = readStreamDataFrame(r);
  EXPECT_TRUE(hasKind(early.error(), ErrorKind::EndOfStream));
  r.in.clear();
  EXPECT_TRUE(hasKind(readStreamDataFrame(r).error(), ErrorKind::EndOfStream));
}

TEST(FramesTest, SingleStreamSessionFrames) {
  auto s = makeSession();
  auto owned = std::make_unique<MemStream>();
  // The transport takes ownership of the stream. This pointer is kept to feed and inspect it, and
  // is valid only while s->transport holds it.
  MemStream* m = owned.get();
  s->transport = std::make_unique<StreamTransport>(std::move(owned));
  s->Transport = "tcp";

  ASSERT_TRUE(s->sendPlainFrame(Bytes{0x01, 'w'}));
  // Feeds the sent bytes back as input. Reading the frame drains them completely, so the frames
  // added next start at a clean boundary.
  m->in.assign(m->out.begin(), m->out.end());
  auto back = readStreamDataFrame(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::openC2S(*chacha(), *back), (Bytes{0x01, 'w'}));

  auto peerAead = chacha();
  // Queues a frame as the server would send it: the sealed size in 4 bytes, high byte first, then
  // the sealed packet.
  auto add = [&](const Bytes& plain) {
    Bytes sealedS2C = testing::sealS2C(*peerAead, 0x2A, 9, plain);
    uint32_t n = uint32_t(sealedS2C.size());
    for (int i = 3; i >= 0; --i) m->in.push_back(uint8_t(n >> (8 * i)));
    m->in.insert(m->in.end(), sealedS2C.begin(), sealedS2C.end());
  };
  add(Bytes{0x82, 0x45, 0x00});
  // Sealing nothing gives a valid 28-byte packet. It passes authentication but has no type byte,
  // so ReadFrame has to report it and not index into it.
  add(Bytes{});
  auto f = s->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 0x82);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), (Bytes{0x45, 0x00}));
  EXPECT_NE(s->lastDataRx.load(), 0);
  EXPECT_EQ(s->ReadFrame().error().message(), "empty frame");

  // On a stream a packet that fails authentication ends the session: the
  // framing behind it can no longer be trusted.
  Bytes forged = testing::sealS2C(*peerAead, 0x2A, 10, Bytes{0x82, 1});
  forged.back() ^= 1;
  for (int i = 3; i >= 0; --i) m->in.push_back(uint8_t(forged.size() >> (8 * i)));
  m->in.insert(m->in.end(), forged.begin(), forged.end());
  // A valid frame waits behind the forged one. A reader that skipped the bad packet, as on UDP,
  // would return this frame and the next check would fail.
  add(Bytes{0x82, 2});
  EXPECT_EQ(s->ReadFrame().error().message(), "cipher: message authentication failed");
  EXPECT_EQ(s->droppedDatagrams(), 0u);
}

TEST(FramesTest, UploadFlowHashPinsFlows) {
  auto pkt = [](uint8_t proto, uint8_t dst, uint16_t sport, size_t len = 40) {
    Bytes p(40, 0);
    p[0] = 0x45;
    p[9] = proto;
    p[12] = 10, p[15] = 2;
    p[16] = 93, p[19] = dst;
    p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport), p[23] = 53;
    p[30] = 0x77;  // payload bytes do not count
    p.resize(len);
    return p;
  };
  Bytes tcpA = pkt(6, 1, 40000), tcpA2 = tcpA;
  tcpA2[30] = 0x11;
  EXPECT_EQ(uploadFlowHash(tcpA), uploadFlowHash(tcpA2));
  EXPECT_NE(uploadFlowHash(tcpA), uploadFlowHash(pkt(6, 1, 40001)));
  // ICMP: addresses only, whatever sits where ports would be.
  EXPECT_EQ(uploadFlowHash(pkt(1, 1, 1)), uploadFlowHash(pkt(1, 1, 2)));
  EXPECT_NE(uploadFlowHash(pkt(1, 1, 1)), uploadFlowHash(pkt(1, 2, 1)));
  // FNV-1a of 8 address bytes, protocol 0 and four zero port bytes.
  Bytes icmp = pkt(1, 1, 0);
  uint32_t h = 2166136261u;
  // Protocol and ports enter the hash as zeros for ICMP, although byte 9 of the packet holds 1.
  for (uint8_t b : Bytes{10, 0, 0, 2, 93, 0, 0, 1, 0, 0, 0, 0, 0}) h = (h ^ b) * 16777619u;
  EXPECT_EQ(uploadFlowHash(icmp), h);
  // 19 bytes is one short of an IPv4 header, so there is no flow to hash and the result is 0.
  EXPECT_EQ(uploadFlowHash(pkt(6, 1, 40000, 19)), 0u);
  Bytes v6 = tcpA;
  v6[0] = 0x60;
  EXPECT_EQ(uploadFlowHash(v6), 0u);

  // Frames: the first packet of a batch decides; pings and short frames give 0.
  Bytes single{frameIPv4};
  single.insert(single.end(), tcpA.begin(), tcpA.end());
  EXPECT_EQ(uploadFlowOfPlain(single), uploadFlowHash(tcpA));
  Bytes other = pkt(17, 9, 5000);
  // Type, count 2, then the first item's length, 40, in two bytes. The second packet belongs to
  // another flow and must not change the result.
  Bytes batch{frameIPv4Batch, 0, 2, 0, uint8_t(tcpA.size())};
  batch.insert(batch.end(), tcpA.begin(), tcpA.end());
  batch.insert(batch.end(), {0, uint8_t(other.size())});
  batch.insert(batch.end(), other.begin(), other.end());
  EXPECT_EQ(uploadFlowOfPlain(batch), uploadFlowHash(tcpA));
  EXPECT_EQ(uploadFlowOfPlain(Bytes{framePing, 'w'}), 0u);
  EXPECT_EQ(uploadFlowOfPlain(Bytes{frameIPv4Batch, 0, 2, 0, 50, 0x45}), 0u);  // first item cut short
}

TEST(FramesTest, PingWaitAnswers) {
  UdpPeer peer;
  auto s = makeSession(&peer);
  auto peerAead = chacha();
  // PingWait blocks the test's thread while the handler answers, so the handler runs on another
  // one and the settings they share are atomic.
  std::atomic<uint8_t> replyType{framePong};
  std::atomic<bool> junkFirst{false};
  peer.serve([&](const Bytes& dg) -> std::vector<Bytes> {
    auto plain = testing::openC2S(*peerAead, dg);
    if (!plain || *plain != Bytes{0x01, 'p', 'i', 'n', 'g'}) return {};
    Bytes reply = testing::sealS2C(*peerAead, 0x2A, 1, Bytes{replyType.load(), 'p', 'o', 'n', 'g'});
    if (!junkFirst) return {reply};
    Bytes forged = reply;
    // Byte 20 lies behind the 12-byte header and the 5 bytes of ciphertext, inside the tag, so the
    // packet keeps its length and fails authentication. The 5-byte datagram after it fails on
    // length, which makes two drops.
    forged[20] ^= 0xFF;
    return {forged, Bytes(5, 0), reply};
  });

  EXPECT_TRUE(s->PingWait(std::chrono::seconds(5)));
  EXPECT_NE(s->lastDataRx.load(), 0);

  // Forged and short datagrams ahead of the pong are dropped, not fatal.
  junkFirst = true;
  EXPECT_TRUE(s->PingWait(std::chrono::seconds(5)));
  EXPECT_EQ(s->droppedDatagrams(), 2u);
  junkFirst = false;

  replyType = frameIPv4Reply;
  // Cleared so that the check below proves this reply moved the time, not the earlier pongs.
  s->lastDataRx = 0;
  auto st = s->PingWait(std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected ping response frame 0x82");
  EXPECT_NE(s->lastDataRx.load(), 0);  // advanced all the same

  // Any frame during the probe proves the path.
  EXPECT_TRUE(s->probeDataPath(std::chrono::seconds(5)));
  peer.stop();

  // A silent peer: the deadline ends the wait, and is cleared afterwards.
  auto silent = s->PingWait(std::chrono::milliseconds(50));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(hasKind(silent.error(), ErrorKind::Timeout));
  EXPECT_EQ(silent.error().message(), "i/o timeout");
  // The wait before this one also timed out, so the session has to stay usable after a timeout for
  // this one to end on its own deadline.
  EXPECT_TRUE(hasKind(s->probeDataPath(std::chrono::milliseconds(20)).error(), ErrorKind::Timeout));
}

}  // namespace
}  // namespace q7

#include "protocol/quic_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/bytes.h"
#include "protocol/session.h"
#include "protocol/session_log.h"
#include "session_test_peer.h"

namespace q7 {
namespace {

using testing::Bytes;
using namespace std::chrono_literals;

// A QUIC connection double: answers sends with a scripted result, can hold
// the sender inside a send, and hands out queued datagrams.
class FakeConn final : public QUICConn {
 public:
  // Counts the attempt before blocking, so waitAttempts can tell that the sender is inside the
  // call. With no limit the predicate holds at once and the mutex is not released, so whoever sees
  // the new count also finds the payload in sent.
  quic::DatagramSendResult sendDatagram(std::span<const uint8_t> payload) override {
    std::unique_lock lk(mu);
    ++attempts;
    cv.notify_all();
    cv.wait(lk, [&] { return permits != 0; });
    if (permits > 0) --permits;
    // Recorded before the verdict, so sent also lists refused payloads.
    sent.emplace_back(payload.begin(), payload.end());
    if (tooLargeMax && payload.size() > refuseAbove) return {fail("too large"), true, tooLargeMax};
    if (failWith) return {fail(*failWith)};
    return {};
  }
  // Does not wait: an empty inbox gives a timeout at once, and the deadline is just recorded.
  // Being closed takes precedence over queued data.
  Result<size_t> receiveDatagram(std::span<uint8_t> out, SteadyTime deadline) override {
    std::lock_guard lk(mu);
    lastDeadline = deadline;
    if (closedWith) return fail(Error("quic: connection closed", ErrorKind::Closed));
    if (inbox.empty()) return fail(timeoutError());
    Bytes d = std::move(inbox.front());
    inbox.pop_front();
    std::memcpy(out.data(), d.data(), std::min(d.size(), out.size()));
    return d.size();
  }
  std::optional<size_t> tryReceiveDatagram(std::span<uint8_t> out) override {
    std::lock_guard lk(mu);
    if (inbox.empty()) return std::nullopt;
    Bytes d = std::move(inbox.front());
    inbox.pop_front();
    std::memcpy(out.data(), d.data(), std::min(d.size(), out.size()));
    return d.size();
  }
  Status close(uint64_t code, std::string_view reason) override {
    std::lock_guard lk(mu);
    // Keeps the first close, so a later one cannot replace the code and reason a test checks.
    if (!closedWith) closedWith = std::pair<uint64_t, std::string>(code, reason);
    permits = -1;  // a held send returns once the connection is closed
    cv.notify_all();
    return {};
  }
  std::optional<IPAddr> remoteIP() const override { return parseIP("10.77.0.2"); }

  // Waits until the sender has made n send attempts in all.
  void waitAttempts(int n) {
    std::unique_lock lk(mu);
    // The limit is real time, apart from the ManualClock. A failed ASSERT leaves just this helper;
    // the calling test goes on.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return attempts >= n; })) << attempts;
  }
  void waitClosed() {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return closedWith.has_value(); }));
  }
  // Lets n held sends return (-1: every send from now on).
  void grant(int n) {
    std::lock_guard lk(mu);
    permits = n;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int permits = -1;  // sends that may return; -1 = no limit
  int attempts = 0;
  size_t tooLargeMax = 0;
  size_t refuseAbove = 0;  // with tooLargeMax: only larger payloads are refused
  std::optional<std::string> failWith;
  std::vector<Bytes> sent;
  std::deque<Bytes> inbox;
  SteadyTime lastDeadline{};
  std::optional<std::pair<uint64_t, std::string>> closedWith;
};

Bytes datagramOf(uint32_t n) {
  Bytes b(4);
  storeBE32(b.data(), n);
  return b;
}

struct LogCapture {
  LogCapture() {
    setSessionLog([this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    });
  }
  // The handler holds this, so it must be removed before the object goes away.
  ~LogCapture() { setSessionLog(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(QUICTxQueueTest, FullQueueDropsItsOldestEntry) {
  // push reports whether an entry was lost: four fit, and the fifth evicts 1, leaving 2 to 5.
  quicTxQueue q(4);
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_FALSE(q.push(datagramOf(i)));
  EXPECT_TRUE(q.push(datagramOf(5)));  // 1 goes
  Bytes out;
  for (uint32_t want : {2u, 3u, 4u, 5u}) {
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(loadBE32(out.data()), want);
  }
  q.close();
  EXPECT_FALSE(q.pop(out));
}

TEST(QUICTxQueueTest, PopUpToTakesTheOldestAndLeavesTheRest) {
  quicTxQueue q(8);
  for (uint32_t i = 1; i <= 5; ++i) q.push(datagramOf(i));
  // The size of out is the batch limit, so five entries come out as three, then two.
  std::vector<Bytes> out(3);
  ASSERT_EQ(q.popUpTo(out), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(loadBE32(out[i].data()), i + 1);
  ASSERT_EQ(q.popUpTo(out), 2u);
  EXPECT_EQ(loadBE32(out[0].data()), 4u);
  EXPECT_EQ(loadBE32(out[1].data()), 5u);
  EXPECT_EQ(q.size(), 0u);
  q.close();
  EXPECT_EQ(q.popUpTo(out), 0u);
}

// The byte bound: the oldest entries go until the new datagram fits whole
// (it never wraps around the ring's end), and the contents come out intact.
TEST(QUICTxQueueTest, ByteBoundDropsTheOldestAndKeepsEachDatagramWhole) {
  auto filled = [](size_t n, uint8_t v) { return Bytes(n, v); };
  quicTxQueue q(8, 100);
  EXPECT_FALSE(q.push(filled(40, 'a')));
  EXPECT_FALSE(q.push(filled(40, 'b')));
  EXPECT_TRUE(q.push(filled(40, 'c')));  // only 20 bytes left at the end: 'a' goes, 'c' starts at the front
  EXPECT_EQ(q.size(), 2u);
  Bytes out;
  for (uint8_t want : {'b', 'c'}) {
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, filled(40, want));
  }
  EXPECT_FALSE(q.push(filled(100, 'd')));  // an empty queue starts over at the front
  EXPECT_TRUE(q.push(filled(1, 'e')));     // 'd' goes
  EXPECT_TRUE(q.push(filled(101, 'f')));   // larger than the ring: refused, 'e' stays
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(out, filled(1, 'e'));
  EXPECT_EQ(q.size(), 0u);

  // Full-size datagrams stop at the default byte bound, far below 4096 of them.
  quicTxQueue full;
  for (size_t i = 0; i < kQUICTxQueue; ++i) full.push(filled(1400, uint8_t(i)));
  EXPECT_LE(full.bytesQueued(), kQUICTxQueueBytes);
  EXPECT_GE(full.size(), kQUICTxQueueBytes / 1400 - 1);
  ASSERT_TRUE(full.pop(out));
  EXPECT_EQ(out, filled(1400, uint8_t(kQUICTxQueue - full.size() - 1)));  // the oldest still held
}

// The sender hands what waits to the connection as one batch; a datagram
// refused for its size inside it is dropped alone, the ones after it go on.
TEST(QUICTransportTest, OversizeInsideABatchDropsOnlyThatDatagram) {
  ManualClock clock;
  auto conn = std::make_unique<FakeConn>();
  FakeConn& fc = *conn;
  fc.permits = 0;
  fc.tooLargeMax = 1240;
  fc.refuseAbove = 1240;
  QUICTransport t(std::move(conn), 0x2A, clock);
  ASSERT_TRUE(t.send({datagramOf(0)}));
  fc.waitAttempts(1);  // held inside its send: the next three queue up behind it
  // Keeps number 2 in its first four bytes, so the order check covers it too; its 1300 bytes
  // exceed the 1240 limit.
  Bytes big = datagramOf(2);
  big.resize(1300);
  for (const Bytes& d : {datagramOf(1), big, datagramOf(3)}) ASSERT_TRUE(t.send({d}));
  fc.grant(-1);
  fc.waitAttempts(4);
  std::lock_guard lk(fc.mu);
  ASSERT_EQ(fc.sent.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(loadBE32(fc.sent[i].data()), i);
  EXPECT_EQ(t.oversize(), 1u);
  EXPECT_FALSE(fc.closedWith);
  EXPECT_FALSE(t.senderDead());
}

TEST(QUICTransportTest, StalledSenderLosesTheOldestQueuedDatagram) {
  ManualClock clock;
  auto conn = std::make_unique<FakeConn>();
  FakeConn& fc = *conn;
  fc.permits = 0;
  QUICTransport t(std::move(conn), 0x2A, clock);
  Bytes first = datagramOf(0);
  ASSERT_TRUE(t.send({first}));
  fc.waitAttempts(1);  // the sender holds datagram 0 inside its send
  // Datagram 0 has left the queue, so these fill it exactly and nothing is lost yet. The next push
  // evicts 1, and the connection sees 0, then 2 up to kQUICTxQueue + 1.
  for (uint32_t i = 1; i <= kQUICTxQueue; ++i) ASSERT_TRUE(t.send({datagramOf(i)}));
  EXPECT_EQ(t.txDropped(), 0u);
  ASSERT_TRUE(t.send({datagramOf(kQUICTxQueue + 1)}));  // the 4097th queued
  EXPECT_EQ(t.txDropped(), 1u);
  fc.grant(-1);
  fc.waitAttempts(int(kQUICTxQueue) + 1);
  std::lock_guard lk(fc.mu);
  ASSERT_EQ(fc.sent.size(), kQUICTxQueue + 1);
  EXPECT_EQ(loadBE32(fc.sent[0].data()), 0u);
  EXPECT_EQ(loadBE32(fc.sent[1].data()), 2u);  // 1 was dropped
  EXPECT_EQ(loadBE32(fc.sent.back().data()), kQUICTxQueue + 1);
}

TEST(QUICOversizeSeriesTest, RunsLastWhileDropsFollowWithin15s) {
  struct Case {
    const char* what;
    std::vector<int> at;         // seconds of each drop
    std::vector<bool> reported;  // what observe says at each
  };
  // In the last case the 16 s from 10 to 26 start a new run; it is 14 s old at 40 and 15 s old at
  // 41, when it is reported. Drops 20 s apart restart it each time.
  const Case cases[] = {
      {"every 5 s from 0", {0, 5, 10, 15}, {false, false, false, true}},
      {"20 s apart", {0, 20, 40, 60}, {false, false, false, false}},
      {"a gap of exactly 15 s continues the run", {0, 15}, {false, true}},
      {"a gap past 15 s starts over", {0, 10, 26, 40, 41}, {false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    quicOversizeSeries s;
    WallTime base(std::chrono::seconds(1700000000));
    for (size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(s.observe(base + std::chrono::seconds(c.at[i])), c.reported[i]) << c.what << " at " << c.at[i];
  }
}

// A session over a QUIC transport with the fake connection.
struct QUICSession {
  QUICSession() {
    auto c = std::make_unique<FakeConn>();
    conn = c.get();
    s.SessionID = 0x2A;
    s.Transport = "quic";
    s.TunnelMTU = 1200;
    s.aead = testing::chacha();
    s.transport = std::make_unique<QUICTransport>(std::move(c), 0x2A, clock);
  }
  QUICTransport& transport() { return static_cast<QUICTransport&>(*s.transport); }
  ManualClock clock;
  // Built from clock, which therefore has to be declared first; members are destroyed in reverse,
  // so clock also outlives the session and its transport.
  Session s{clock};
  // Borrowed: the transport owns the connection, so this is valid only while the transport keeps
  // it.
  FakeConn* conn;
};

// Sends one frame per step, 5 s or more apart in the session clock: each
// send is held until the clock shows its time, and the next frame is queued
// only once the sender has judged the previous refusal.
void oversizeDropsAt(QUICSession& q, const std::vector<std::chrono::seconds>& gaps) {
  const uint8_t ping[] = {framePing, 'l', 'i', 'v', 'e'};
  q.conn->permits = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    ASSERT_TRUE(q.s.sendPlainFrame(ping)) << i;
    q.conn->waitAttempts(int(i) + 1);  // the previous refusal was judged
    // The sender is stuck inside its send, so the coming refusal is judged at the new time. One
    // permit frees this send alone, and the next is held again.
    q.clock.advance(gaps[i]);
    q.conn->grant(1);
  }
}

TEST(QUICTransportTest, FifteenSecondsOfOversizeDropsCloseTheConnection) {
  // Declared before the session, so the handler stays in place while the session is torn down.
  LogCapture log;
  QUICSession q;
  q.conn->tooLargeMax = 1240;
  oversizeDropsAt(q, {0s, 5s, 5s});  // drops at 0, 5 and 10 s
  {
    // The third refusal is judged before a fourth send starts.
    const uint8_t ping[] = {framePing, 'w'};
    ASSERT_TRUE(q.s.sendPlainFrame(ping));
    q.conn->waitAttempts(4);
    std::lock_guard lk(q.conn->mu);
    EXPECT_FALSE(q.conn->closedWith);  // open until the run reaches 15 s
  }
  // The fourth send is still held, so moving the clock from 10 to 15 s puts its refusal right on
  // the limit. It is counted too, hence oversize=4.
  q.clock.advance(5s);
  q.conn->grant(1);  // the drop at 15 s
  q.conn->waitClosed();
  EXPECT_EQ(q.conn->closedWith->first, 0u);
  EXPECT_EQ(q.conn->closedWith->second, "session closed");
  EXPECT_EQ(q.s.QUICDatagramOversize(), 4u);
  EXPECT_TRUE(q.s.QUICDatagramMode());
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "q7: quic-путь не несёт полный пакет (предел 1240 байт) дольше 15s — закрываю соединение, "
                            "переподключение выберет живой транспорт (oversize=4 dropped=0)"});
  // The close can be seen before the sender is marked dead, so this polls for about a second at
  // most before expecting a send to fail.
  for (int i = 0; i < 100 && !q.transport().senderDead(); ++i) std::this_thread::sleep_for(10ms);
  const uint8_t ping[] = {framePing, 'w'};
  auto st = q.s.sendPlainFrame(ping);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "q7: quic datagram sender stopped (connection closed)");
}

TEST(QUICTransportTest, OversizeDropsFarApartNeverClose) {
  QUICSession q;
  q.conn->tooLargeMax = 1240;
  // Each gap is longer than 15 s, so four drops spread over 60 s never add up to a run.
  oversizeDropsAt(q, {0s, 20s, 20s, 20s});
  const uint8_t ping[] = {framePing, 'w'};
  ASSERT_TRUE(q.s.sendPlainFrame(ping));
  q.conn->waitAttempts(5);  // the fourth refusal was judged
  std::lock_guard lk(q.conn->mu);
  EXPECT_FALSE(q.conn->closedWith);
  EXPECT_EQ(q.transport().oversize(), 4u);
}

TEST(QUICTransportTest, AnyOtherSendErrorStopsTheSender) {
  QUICSession q;
  // tooLargeMax stays 0, so the failure arrives without the size flag and must stop the sender
  // instead of costing one datagram.
  q.conn->failWith = "quic: connection closed";
  const uint8_t ping[] = {framePing, 'w'};
  ASSERT_TRUE(q.s.sendPlainFrame(ping));
  q.conn->waitClosed();
  EXPECT_EQ(q.conn->closedWith->second, "session closed");
  for (int i = 0; i < 100 && !q.transport().senderDead(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q.s.sendPlainFrame(ping).error().message(), "q7: quic datagram sender stopped (connection closed)");
  EXPECT_EQ(q.transport().oversize(), 0u);
}

// The fragments of one sealed packet, as the server cuts a superframe.
std::vector<Bytes> superframeParts(const Bytes& sealed, uint32_t id) {
  // Each part starts with a 20-byte big-endian header: session id, a four-byte tag, packet id,
  // 16-bit index, 16-bit count and total length. The count rounds up: 2500 sealed bytes give (2500
  // + 1099) / 1100 = 3 parts of 1100, 1100 and 300 bytes.
  const size_t frag = 1100;
  std::vector<Bytes> parts;
  for (uint16_t i = 0; i * frag < sealed.size(); ++i) {
    size_t off = i * frag, len = std::min(frag, sealed.size() - off);
    Bytes d(20 + len);
    storeBE32(d.data(), 0x2A);
    std::memcpy(d.data() + 4, "q7SF", 4);
    storeBE32(d.data() + 8, id);
    storeBE16(d.data() + 12, i);
    storeBE16(d.data() + 14, uint16_t((sealed.size() + frag - 1) / frag));
    storeBE32(d.data() + 16, uint32_t(sealed.size()));
    std::memcpy(d.data() + 20, sealed.data() + off, len);
    parts.push_back(d);
  }
  return parts;
}

TEST(QUICTransportTest, BufferedDatagramsYieldFramesWithoutWaiting) {
  QUICSession q;
  auto aead = testing::chacha();
  auto reply = [&](uint32_t seq, size_t len) {
    Bytes plain(1 + len, uint8_t(seq));
    plain[0] = frameIPv4Reply;
    return testing::sealS2C(*aead, 0x2A, seq, plain);
  };
  // Nothing received yet: nothing buffered, and no wait.
  auto none = q.s.ReadBufferedFrame();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto parts = superframeParts(reply(2, 3000), 9);
  ASSERT_EQ(parts.size(), 3u);
  // Five datagrams make three frames: 100 bytes from ReadFrame, then 3000 once all three swapped
  // parts are in, then 200.
  q.conn->inbox = {reply(1, 100), parts[0], parts[2], parts[1], reply(3, 200)};
  auto f = q.s.ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->payload.size(), 100u);
  std::vector<size_t> got;
  for (;;) {
    auto more = q.s.ReadBufferedFrame();
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) break;
    got.push_back((*more)->payload.size());
  }
  EXPECT_EQ(got, (std::vector<size_t>{3000, 200}));
  EXPECT_TRUE(q.conn->inbox.empty());
}

TEST(QUICTransportTest, SuperframeOverThreeDatagramsIsReassembled) {
  QUICSession q;
  auto aead = testing::chacha();
  Bytes plain(1 + 3000, 0x45);
  plain[0] = frameIPv4Reply;
  Bytes sealed = testing::sealS2C(*aead, 0x2A, 7, plain);
  const size_t frag = 1100;
  std::vector<Bytes> parts;
  // The part count is fixed at 3, which holds while sealed is 2201 to 3300 bytes long; another
  // payload size may need a new count.
  for (uint16_t i = 0; i < 3; ++i) {
    size_t off = i * frag, len = std::min(frag, sealed.size() - off);
    Bytes d(20 + len);
    storeBE32(d.data(), 0x2A);
    std::memcpy(d.data() + 4, "q7SF", 4);
    storeBE32(d.data() + 8, 1);
    storeBE16(d.data() + 12, i);
    storeBE16(d.data() + 14, 3);
    storeBE32(d.data() + 16, uint32_t(sealed.size()));
    std::memcpy(d.data() + 20, sealed.data() + off, len);
    parts.push_back(d);
  }
  // The last part arrives first, so reassembly cannot depend on arrival order.
  for (int i : {2, 0, 1}) q.conn->inbox.push_back(parts[size_t(i)]);
  auto f = q.s.ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, frameIPv4Reply);
  EXPECT_EQ(f->payload.size(), 3000u);
  EXPECT_EQ(q.transport().droppedDatagrams(), 0u);
}

TEST(QUICTransportTest, DeadlineReachesTheReceive) {
  QUICSession q;
  // The empty inbox makes the read fail at once, so the 1.5 s are not waited out; what matters is
  // that this exact time point reaches the connection.
  auto at = std::chrono::steady_clock::now() + 1500ms;
  q.s.setDataDeadline(at);
  auto f = q.s.ReadFrame();
  ASSERT_FALSE(f);
  EXPECT_TRUE(hasKind(f.error(), ErrorKind::Timeout));
  {
    // The scope ends before the next ReadFrame because the fake's receive locks the same mutex,
    // and holding it would deadlock.
    std::lock_guard lk(q.conn->mu);
    EXPECT_EQ(q.conn->lastDeadline, at);
  }
  q.s.setDataDeadline(SteadyTime{});
  (void)q.s.ReadFrame();
  std::lock_guard lk(q.conn->mu);
  EXPECT_EQ(q.conn->lastDeadline, SteadyTime{});
}

TEST(QUICTransportTest, WithoutAConnection) {
  uint8_t buf[8];
  EXPECT_EQ(quicSendDatagram(nullptr, buf).status.error().message(), "q7: quic connection is not established");
  EXPECT_EQ(quicReceiveDatagram(nullptr, buf, SteadyTime{}).error().message(),
            "q7: quic connection is not established");
}

TEST(QUICTransportTest, CloseEndsTheConnectionAndTheSender) {
  QUICSession q;
  EXPECT_FALSE(q.s.ServerIPv4());  // a QUIC session reports no data peer
  // The fake is read after Close, which relies on the transport keeping the connection object
  // until the session itself goes.
  ASSERT_TRUE(q.s.Close());
  ASSERT_TRUE(q.conn->closedWith);
  EXPECT_EQ(*q.conn->closedWith, (std::pair<uint64_t, std::string>(0, "session closed")));
  EXPECT_FALSE(q.s.ReadFrame());
}

}  // namespace
}  // namespace q7

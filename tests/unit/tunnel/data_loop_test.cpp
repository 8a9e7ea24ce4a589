#include "tunnel/data_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/inet_checksum.h"
#include "base/sync.h"
#include "tunnel/linux_tun.h"
#include "unit/netcfg/netns_fork.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// Polls for at least ten seconds (200000 sleeps of 50 us) before failing. The ASSERT returns only
// from this helper, so the calling test carries on after a timeout. The predicate is called many
// times and must be repeatable.
template <typename P>
void waitFor(P pred) {
  for (int i = 0; i < 200000 && !pred(); ++i) std::this_thread::sleep_for(50us);
  ASSERT_TRUE(pred());
}

// ---- packets ---------------------------------------------------------------

bytes ipv4(uint8_t proto, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, const bytes& l4) {
  // A 20-byte header without options. Its checksum stays zero, which the doubles don't look at; a
  // packet meant for the kernel needs it filled in afterwards.
  bytes p(20);
  size_t total = 20 + l4.size();
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

bytes udp(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t sport, uint16_t dport,
          const bytes& payload) {
  bytes u(8);
  u[0] = uint8_t(sport >> 8), u[1] = uint8_t(sport);
  u[2] = uint8_t(dport >> 8), u[3] = uint8_t(dport);
  // The UDP length covers its own 8-byte header, and the IPv4 total adds 20 more.
  size_t len = 8 + payload.size();
  u[4] = uint8_t(len >> 8), u[5] = uint8_t(len);
  u.insert(u.end(), payload.begin(), payload.end());
  return ipv4(17, src, dst, u);
}

// A UDP packet of exactly `size` bytes.
bytes udpOfSize(size_t size, uint8_t tag = 0) {
  // 28 is the IPv4 and UDP headers together, so size must be at least that or the subtraction
  // wraps around. The tag fills the payload, so packets of equal size can be told apart.
  return udp({10, 0, 0, 2}, {10, 9, 9, 9}, 40000, 443, bytes(size - 28, tag));
}

// TCP segment with an MSS option (SYN, or SYN-ACK when ack is set).
bytes tcpSyn(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t dport, uint16_t mss,
             bool ack = false) {
  bytes t(24);
  t[0] = 0x9c, t[1] = 0x40;  // source port 40000
  t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  // The data offset counts 32-bit words: 6 words are the 20-byte header plus the 4-byte MSS
  // option.
  t[12] = 6 << 4;
  t[13] = ack ? 0x12 : 0x02;
  t[20] = 2, t[21] = 4, t[22] = uint8_t(mss >> 8), t[23] = uint8_t(mss);
  return ipv4(6, src, dst, t);
}

// Right only for a 20-byte IPv4 header with the MSS option first in the TCP header, as tcpSyn
// builds it.
uint16_t mssOf(const bytes& p) { return uint16_t(p[20 + 22] << 8 | p[20 + 23]); }

// A DNS response from 10.0.0.53:53 for `name` with the given A records.
bytes dnsAnswer(const std::string& name, std::vector<std::array<uint8_t, 4>> addrs) {
  // The counts say one question and as many answers as addrs has. That number is stored in a
  // single byte, so keep the list under 256.
  bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, uint8_t(addrs.size()), 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(uint8_t(dot - start));
    m.insert(m.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {0, 1, 0, 1});
  for (auto& a : addrs) {
    // 0xc00c points back to the question's name at offset 12. Type A, class IN, a TTL of 60 and a
    // data length of 4 follow.
    m.insert(m.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    m.insert(m.end(), a.begin(), a.end());
  }
  return udp({10, 0, 0, 53}, {10, 0, 0, 2}, 53, 5353, m);
}

bytes batchPayload(const std::vector<bytes>& pkts) {
  // Big-endian layout: a two-byte packet count, then each packet behind its two-byte length. Two
  // 60-byte packets make 2 + 2 * 62 = 126 bytes.
  bytes b = {uint8_t(pkts.size() >> 8), uint8_t(pkts.size())};
  for (auto& p : pkts) {
    b.push_back(uint8_t(p.size() >> 8));
    b.push_back(uint8_t(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

// ---- doubles ----------------------------------------------------------------

// Shared record of what happened, in order, across the doubles and the hook.
struct eventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test can compare it while the loop is still adding
  // events.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return events;
  }
};

// Each feed is handed out by one Read, so a test decides which packets the loop receives together.
// With nothing fed, Read blocks until Close, as an idle device would.
class fakeTun final : public TunDevice {
 public:
  struct readItem {
    std::vector<bytes> pkts;
    std::optional<Error> err;
  };

  explicit fakeTun(eventLog* ev = nullptr) : ev_(ev) {}

  Result<std::string> Name() override { return std::string("q7"); }
  Result<int> MTU() override { return mtu; }
  int BatchSize() override { return batchSize; }

  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    {
      std::lock_guard lk(mu_);
      readGeometry.emplace_back(bufs.size(), bufs.empty() ? 0 : bufs[0].size());
    }
    // Counted on entry, before blocking. When readCalls reaches n + 1, the loop has come back from
    // n earlier reads, which is how tests know that a feed has been taken in.
    ++readCalls;
    readerThread = std::this_thread::get_id();
    auto item = reads_.recv();
    if (!item) return fail("tun read: device closed", ErrorKind::Closed);
    if (item->err) return fail(*item->err);
    // Packets beyond the number of buffers are lost, so one feed must not exceed the batch size.
    size_t n = std::min(item->pkts.size(), bufs.size());
    for (size_t i = 0; i < n; ++i) {
      // The packet goes in after the headroom of offset bytes, and its reported size leaves that
      // headroom out.
      std::copy(item->pkts[i].begin(), item->pkts[i].end(), bufs[i].begin() + offset);
      sizes[i] = item->pkts[i].size();
    }
    return n;
  }

  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (failWrites) return fail("tun write: boom");
    std::vector<bytes> pkts;
    // Strips the headroom again, so tests compare bare packets.
    for (auto& b : bufs) pkts.emplace_back(b.begin() + offset, b.end());
    // The event is logged before the packets are stored, so a test that waits for written() to
    // grow will also find the event.
    if (ev_) ev_->add("write:" + std::to_string(pkts.size()));
    std::lock_guard lk(mu_);
    written_.push_back(std::move(pkts));
    return bufs.size();
  }

  Status Close() override {
    reads_.close();
    return {};
  }

  void feed(std::vector<bytes> pkts) { reads_.send(readItem{std::move(pkts), std::nullopt}); }
  void feedError(std::string msg) { reads_.send(readItem{{}, Error(std::move(msg))}); }

  std::vector<std::vector<bytes>> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

  // A Result, so a test can make the MTU query itself fail. Like batchSize it has no lock and is
  // set before the loop starts.
  Result<int> mtu = 9000;
  int batchSize = 128;
  std::atomic<bool> failWrites{false};
  std::atomic<int> readCalls{0};
  std::atomic<std::thread::id> readerThread{};
  std::vector<std::pair<size_t, size_t>> readGeometry;  // (buffers, bytes each) per Read

 private:
  eventLog* ev_;
  Channel<readItem> reads_{1024};
  std::mutex mu_;
  std::vector<std::vector<bytes>> written_;
};

// Plays the server side. ReadFrame blocks until a frame is fed, ReadBufferedFrame hands out only
// frames that came with it, and sends can be held at a gate to make the writer look busy.
class fakeSession final : public DataSession {
 public:
  struct frameItem {
    uint8_t type;
    bytes payload;
    std::optional<Error> err;
    std::vector<std::pair<uint8_t, bytes>> sameBatch;  // frames received with this one
  };

  Result<Frame> ReadFrame() override {
    auto f = frames_.recv();
    if (!f) return fail("session closed", ErrorKind::Closed);
    if (f->err) return fail(*f->err);
    // Replaces whatever was left of the previous batch: frames the loop did not collect through
    // ReadBufferedFrame are gone, and the packet comparison would show it.
    inHand_.assign(f->sameBatch.begin(), f->sameBatch.end());
    current_ = std::move(f->payload);  // valid until the next ReadFrame, like the real one
    return Frame{f->type, current_};
  }
  Result<std::optional<Frame>> ReadBufferedFrame() override {
    // An empty optional is not an error. It says that nothing more can be had without waiting.
    if (inHand_.empty()) return std::optional<Frame>{};
    auto [type, payload] = std::move(inHand_.front());
    inHand_.pop_front();
    current_ = std::move(payload);
    return std::optional<Frame>(Frame{type, current_});
  }

  Status SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) override {
    // Counted before the gate, while sentPackets_ grows after it. So sendCalls shows that a sender
    // has arrived even while it is held.
    ++sendCalls;
    if (gate_) gate_->wait();
    if (failSends) return fail("send: boom");
    std::vector<bytes> batch;
    for (auto& p : packets) batch.emplace_back(p.begin(), p.end());
    std::lock_guard lk(mu_);
    sentPackets_ += batch.size();
    batches_.push_back(std::move(batch));
    // Recorded under the same lock as the batch, so senders()[i] is the thread that sent
    // batches()[i].
    senders_.push_back(std::this_thread::get_id());
    return {};
  }

  Status sendPlainFrame(std::span<const uint8_t>) override { return {}; }
  DataActivityTimes DataActivity() const override { return {}; }
  Status Close() override {
    frames_.close();
    // A sender still held at the gate would otherwise keep the teardown waiting for its task
    // forever.
    if (gate_) gate_->raise();
    return {};
  }

  uint64_t quicOversizeCount() const override { return oversize; }
  uint64_t quicTxDroppedCount() const override { return txDropped; }

  void feed(uint8_t type, bytes payload) { frames_.send(frameItem{type, std::move(payload), std::nullopt, {}}); }
  // Frames that arrive in one receive batch: the first through ReadFrame,
  // the rest through ReadBufferedFrame.
  void feedBatch(std::vector<std::pair<uint8_t, bytes>> frames) {
    // The list must not be empty: its first frame is the one that ReadFrame returns, and the
    // others travel inside it.
    frameItem first{frames[0].first, std::move(frames[0].second), std::nullopt, {}};
    first.sameBatch.assign(std::make_move_iterator(frames.begin() + 1), std::make_move_iterator(frames.end()));
    frames_.send(std::move(first));
  }
  void feedError(std::string msg) { frames_.send(frameItem{0, {}, Error(std::move(msg)), {}}); }
  void holdSends() { gate_ = std::make_shared<Signal>(); }
  // Needs holdSends first; until then gate_ is null.
  void releaseSends() { gate_->raise(); }

  std::vector<std::vector<bytes>> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  size_t sentPackets() {
    std::lock_guard lk(mu_);
    return sentPackets_;
  }
  // The thread that made each SendIPv4Batch call, in order.
  std::vector<std::thread::id> senders() {
    std::lock_guard lk(mu_);
    return senders_;
  }

  // What the loop's configuration says about this session.
  int64_t mtu = 1400;
  RoutingPolicy policy;
  bool torrentBypass = false;
  bool quic = false;
  // The configuration points at this session's policy, so the session must outlive the loop. It is
  // built on the loop's thread, so set the fields before start.
  DataLoopConfig config() { return {mtu, torrentBypass, quic, &policy}; }
  uint64_t oversize = 0, txDropped = 0;
  std::atomic<bool> failSends{false};
  std::atomic<int> sendCalls{0};

 private:
  std::shared_ptr<Signal> gate_;  // sends pass at once unless held (set before the loop starts; Close opens it)
  Channel<frameItem> frames_{1024};
  std::deque<std::pair<uint8_t, bytes>> inHand_;  // the reading thread's
  bytes current_;
  std::mutex mu_;
  std::vector<std::vector<bytes>> batches_;
  std::vector<std::thread::id> senders_;
  size_t sentPackets_ = 0;
};

// Runs RunDataLoop on its own thread; teardown closes the doubles and waits
// for every task before they are destroyed, as the daemon does.
struct loopRun {
  TunDevice& tun;
  fakeSession& session;
  std::stop_source stop;
  DataLoopTasks tasks;
  std::thread thread;
  std::atomic<bool> finished{false};
  Status result;
  DownstreamObserver* observer = nullptr;  // set before start

  loopRun(TunDevice& t, fakeSession& s) : tun(t), session(s) {}
  // Declare a loopRun after its doubles. Locals are destroyed in reverse order, so the loop is
  // torn down while both still exist, even when an ASSERT leaves the test early.
  ~loopRun() { finish(); }

  void start(EventFunc log = {}, StatsFunc stats = {}, DirectRouteHook hook = {}, PacketConsumer* consumer = nullptr) {
    // The callbacks are copied into the thread, so temporaries may be passed. The consumer and
    // observer are plain pointers and must outlive the run.
    thread = std::thread([=, this] {
      result = RunDataLoop(stop.get_token(), tun, session, session.config(), log, stats, hook, consumer, observer,
                           &tasks);
      // Set after result, so a test that sees finished may read result without joining first.
      finished = true;
    });
  }
  // Cancels (when still running), then tears down.
  Status finish() {
    // Makes finish repeatable: a test can call it to get the status, and the destructor's call
    // then returns the stored one.
    if (!thread.joinable()) return result;
    // The join comes before the closes, so RunDataLoop has to return on cancellation even with its
    // reader and receiver still blocked. Closing the doubles then frees those two, and the last
    // wait covers them.
    stop.request_stop();
    thread.join();
    tun.Close();
    session.Close();
    tasks.wait();
    return result;
  }
};

std::vector<size_t> batchSizes(fakeSession& s) {
  std::vector<size_t> out;
  for (auto& b : s.batches()) out.push_back(b.size());
  return out;
}

// ---- upstream ---------------------------------------------------------------

TEST(DataLoopUpstream, GroupsQueuedPacketsWithinPacketAndByteLimits) {
  // The byte limit is nine times the MTU, held between 9000 and 24000, and the packet that reaches
  // it still goes into the batch. At MTU 1500 nine packets of 1400 make 12600, under 13500, so a
  // tenth joins and three are left. At MTU 800 the seventh takes 8400 to 9800, past 9000. Small
  // packets meet the limit of twelve per batch first.
  struct {
    const char* name;
    int64_t mtu;
    bool quic;
    size_t pktSize;
    size_t count;
    std::vector<size_t> want;  // batches after the primer
  } cases[] = {
      {"thirteen small", 1500, false, 100, 13, {12, 1}},
      {"mtu 1500: 13500 bytes", 1500, false, 1400, 13, {10, 3}},
      {"mtu 800: raised to 9000", 800, false, 1400, 13, {7, 6}},
      {"mtu 3000: lowered to 24000", 3000, false, 2900, 13, {9, 4}},
      {"mtu unknown: 9 x 1360", 0, false, 1400, 13, {9, 4}},
      {"quic datagrams: one each", 1500, true, 100, 3, {1, 1, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTun tun;
    fakeSession session;
    session.mtu = c.mtu;
    session.quic = c.quic;
    session.holdSends();
    loopRun run(tun, session);
    run.start();

    // The writer blocks on the primer (two packets: a lone one would leave
    // from the reader) while the reader queues the rest, so the whole run is
    // waiting when sending resumes.
    tun.feed({udpOfSize(60), udpOfSize(60)});
    waitFor([&] { return session.sendCalls == 1; });
    std::vector<bytes> pkts;
    for (size_t i = 0; i < c.count; ++i) pkts.push_back(udpOfSize(c.pktSize, uint8_t(i)));
    tun.feed(pkts);
    // The third read has begun, so the reader is done with the primer and the whole run. Releasing
    // sooner could let the writer take a partly filled queue and split the batches differently.
    waitFor([&] { return tun.readCalls == 3; });
    session.releaseSends();
    waitFor([&] { return session.sentPackets() == c.count + 2; });

    // The primer is subject to the same rule: with QUIC its two packets leave as two batches.
    std::vector<size_t> want = c.quic ? std::vector<size_t>{1, 1} : std::vector<size_t>{2};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(batchSizes(session), want);
    std::vector<bytes> sent;
    for (auto& b : session.batches())
      for (size_t i = 0; i < b.size(); ++i) sent.push_back(b[i]);
    EXPECT_EQ(std::vector<bytes>(sent.begin() + 2, sent.end()), pkts);  // in order, unchanged
    EXPECT_TRUE(run.finish());
  }
}

// A lone packet leaves from the reader itself when nothing is queued before
// it; one read while the writer still sends an earlier batch waits its turn
// in the queue, so the order on the wire stays the order of the reads.
TEST(DataLoopUpstream, LonePacketLeavesFromTheReaderAndKeepsOrder) {
  fakeTun tun;
  fakeSession session;
  loopRun run(tun, session);
  run.start();

  bytes lone = udpOfSize(80, 1);
  tun.feed({lone});
  waitFor([&] { return session.sentPackets() == 1; });
  // Matching thread ids are the proof that the packet did not pass through the writer.
  EXPECT_EQ(session.senders()[0], tun.readerThread.load());

  // Two packets go to the writer, which is held in its send; the lone
  // packet read meanwhile must not overtake them.
  session.holdSends();
  bytes a = udpOfSize(90, 2), b = udpOfSize(90, 3), c = udpOfSize(90, 4);
  tun.feed({a, b});
  waitFor([&] { return session.sendCalls == 2; });
  tun.feed({c});
  // Three feeds have been read and a fourth read has begun, so the reader has dealt with c while
  // the writer is still held.
  waitFor([&] { return tun.readCalls == 4; });
  session.releaseSends();
  waitFor([&] { return session.sentPackets() == 4; });

  EXPECT_EQ(session.batches(), (std::vector<std::vector<bytes>>{{lone}, {a, b}, {c}}));
  auto senders = session.senders();
  // Both later batches come from another thread, so c was queued although it was alone in its
  // read.
  EXPECT_NE(senders[1], tun.readerThread.load());
  EXPECT_NE(senders[2], tun.readerThread.load());
  EXPECT_TRUE(run.finish());
}

TEST(DataLoopUpstream, ReadBuffersFollowDeviceMTUAndBatchSize) {
  // A usable MTU gives that many bytes plus 256 plus 10, so 1500 asks for 1766. A failed query,
  // zero, a negative value or 65535 gives 65535 + 10 without the 256, which is why 65534 ends up
  // with larger buffers than 65535. A batch size below one is treated as one.
  struct {
    Result<int> mtu;
    int batch;
    size_t wantBufs, wantBytes;
  } cases[] = {
      {1500, 4, 4, 1500 + 256 + 10},
      {std::unexpected(Error("no mtu")), 2, 2, 65535 + 10},
      {0, 0, 1, 65535 + 10},
      {-5, -3, 1, 65535 + 10},
      {65535, 1, 1, 65535 + 10},
      {65534, 1, 1, 65534 + 256 + 10},
  };
  for (auto& c : cases) {
    fakeTun tun;
    tun.mtu = c.mtu;
    tun.batchSize = c.batch;
    fakeSession session;
    loopRun run(tun, session);
    run.start();
    waitFor([&] { return tun.readCalls == 1; });
    EXPECT_TRUE(run.finish());
    // Read without a lock, because finish has already waited for the task that fills it.
    ASSERT_FALSE(tun.readGeometry.empty());
    EXPECT_EQ(tun.readGeometry[0], std::make_pair(c.wantBufs, c.wantBytes)) << c.batch;
  }
}

struct takeUDP443 final : PacketConsumer {
  std::atomic<int> taken{0};
  bool Consumes(std::span<const uint8_t> p) override {
    // Offsets assume a 20-byte IPv4 header: byte 9 is the protocol, and bytes 22 and 23 are the
    // destination port, where 0x01bb is 443.
    if (p.size() < 28 || p[9] != 17 || p[22] != 0x01 || p[23] != 0xbb) return false;
    ++taken;
    return true;
  }
};

TEST(DataLoopUpstream, DropsNonIPv4LetsConsumerTakeAndClampsMSS) {
  fakeTun tun;
  fakeSession session;  // tunnel MTU 1400: MSS limit 1360
  takeUDP443 consumer;
  loopRun run(tun, session);
  run.start({}, {}, {}, &consumer);

  bytes v6(60, 0);
  v6[0] = 0x60;
  bytes syn = tcpSyn({10, 0, 0, 2}, {1, 1, 1, 1}, 443, 1460);
  bytes small = tcpSyn({10, 0, 0, 2}, {1, 1, 1, 1}, 443, 1200);
  bytes plain = udp({10, 0, 0, 2}, {8, 8, 8, 8}, 40000, 53, bytes(10, 1));
  // Of six packets three get through: the IPv6 and the empty one are dropped, and the consumer
  // takes the UDP packet to port 443. The last one goes to port 53, so the consumer leaves it
  // alone.
  tun.feed({v6, udpOfSize(100), syn, small, bytes{}, plain});
  waitFor([&] { return session.sentPackets() == 3; });

  std::vector<bytes> sent;
  for (auto& b : session.batches()) sent.insert(sent.end(), b.begin(), b.end());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(mssOf(sent[0]), 1360);
  EXPECT_EQ(sent[1], small);  // never raised
  EXPECT_EQ(sent[2], plain);
  EXPECT_EQ(consumer.taken, 1);
  EXPECT_TRUE(run.finish());
}

// A consumer that takes packets in place: it may rewrite them in the read
// buffers and keep the views until Flush, which comes after every read and
// before the buffers are read into again.
struct keepUDP443 final : PacketConsumer {
  std::mutex mu;
  std::vector<std::span<uint8_t>> kept;
  std::vector<std::vector<bytes>> flushed;  // what the kept views held at each flush
  size_t offset = 0;
  bool Consumes(std::span<const uint8_t>) override { return false; }
  bool Takes(std::span<uint8_t> slot, size_t off) override {
    auto p = slot.subspan(off);
    if (p.size() < 28 || p[9] != 17 || p[22] != 0x01 || p[23] != 0xbb) return false;
    p[8] = 7;  // a rewrite where it lies
    std::lock_guard lk(mu);
    offset = off;
    kept.push_back(slot);
    return true;
  }
  void Flush() override {
    std::lock_guard lk(mu);
    if (kept.empty()) return;
    std::vector<bytes> now;
    for (auto v : kept) now.emplace_back(v.begin() + offset, v.end());
    flushed.push_back(std::move(now));
    kept.clear();
  }
};

TEST(DataLoopUpstream, ConsumerKeepsPacketsInPlaceUntilFlush) {
  fakeTun tun;
  fakeSession session;
  keepUDP443 consumer;
  loopRun run(tun, session);
  run.start({}, {}, {}, &consumer);
  bytes a = udp({10, 0, 0, 2}, {198, 18, 0, 1}, 40000, 443, bytes(30, 1));
  bytes b = udp({10, 0, 0, 2}, {198, 18, 0, 1}, 40001, 443, bytes(40, 2));
  bytes plain = udp({10, 0, 0, 2}, {8, 8, 8, 8}, 40000, 53, bytes(10, 3));
  tun.feed({a, plain, b});
  waitFor([&] { return session.sentPackets() == 1; });
  tun.feed({b});
  waitFor([&] {
    std::lock_guard lk(consumer.mu);
    return consumer.flushed.size() == 2;
  });
  auto rewritten = [](bytes p) {
    p[8] = 7;
    return p;
  };
  std::lock_guard lk(consumer.mu);
  EXPECT_EQ(consumer.offset, kTunHeadroom);
  ASSERT_EQ(consumer.flushed.size(), 2u);
  EXPECT_EQ(consumer.flushed[0], (std::vector<bytes>{rewritten(a), rewritten(b)}));
  EXPECT_EQ(consumer.flushed[1], (std::vector<bytes>{rewritten(b)}));
  std::vector<bytes> sent;
  for (auto& x : session.batches()) sent.insert(sent.end(), x.begin(), x.end());
  EXPECT_EQ(sent, (std::vector<bytes>{plain}));
  EXPECT_TRUE(run.finish());
}

TEST(DataLoopUpstream, TorrentPacketsAreDroppedAndEachPeerQueuedOnce) {
  fakeTun tun;
  fakeSession session;
  session.torrentBypass = true;
  std::mutex mu;
  std::vector<std::string> hooked;
  Signal firstHookGate;
  DirectRouteHook hook = [&](const std::string& r) {
    {
      std::lock_guard lk(mu);
      hooked.push_back(r);
    }
    // Blocking inside the hook stops anything from leaving the route queue, so the test can fill
    // it to an exact count.
    if (r == "10.50.0.1") firstHookGate.wait();  // holds the forwarder
  };
  auto hookedCopy = [&] {
    std::lock_guard lk(mu);
    return hooked;
  };
  auto peer = [](int i) { return std::array<uint8_t, 4>{10, 50, uint8_t(i / 250), uint8_t(1 + i % 250)}; };
  auto torrentTo = [](std::array<uint8_t, 4> dst) { return tcpSyn({10, 0, 0, 2}, dst, 51413, 1400); };

  loopRun run(tun, session);
  run.start({}, {}, hook);
  tun.feed({torrentTo(peer(0)), torrentTo(peer(0))});
  waitFor([&] { return hookedCopy().size() == 1; });

  // The forwarder is held: 64 new peers fill the queue, the 65th is dropped
  // unmarked and is requested again by a later packet.
  std::vector<bytes> burst;
  for (int i = 1; i <= 65; ++i) burst.push_back(torrentTo(peer(i)));
  tun.feed(burst);
  // The whole burst must be read before the gate opens; a forwarder running early would make room
  // for the 65th peer.
  waitFor([&] { return tun.readCalls == 3; });
  firstHookGate.raise();
  // 65 calls are peer(0) plus the 64 queued ones, with peer(65) not among them.
  waitFor([&] { return hookedCopy().size() == 65; });
  bytes normal = udpOfSize(100);
  // peer(65) comes twice but adds one call, and peer(1), already requested, adds none, which makes
  // 66. The ordinary packet comes last, so its arrival shows that the reader got through the
  // others.
  tun.feed({torrentTo(peer(65)), torrentTo(peer(65)), torrentTo(peer(1)), normal});
  waitFor([&] { return session.sentPackets() == 1; });
  waitFor([&] { return hookedCopy().size() == 66; });
  EXPECT_TRUE(run.finish());

  std::vector<std::string> h = hookedCopy();
  EXPECT_EQ(h.front(), "10.50.0.1");
  EXPECT_EQ(std::count(h.begin(), h.end(), "10.50.0.66"), 1);  // peer(65), once
  EXPECT_EQ(std::count(h.begin(), h.end(), "10.50.0.2"), 1);
  EXPECT_EQ(session.batches(), (std::vector<std::vector<bytes>>{{normal}}));  // no torrent packet tunnelled
}

// ---- downstream -------------------------------------------------------------

TEST(DataLoopDownstream, DirectDNSAnswerReachesHookBeforeTheWriteAndOnlyOnce) {
  eventLog ev;
  fakeTun tun(&ev);
  fakeSession session;
  session.policy.DirectDomains = {"example.ru"};
  session.policy.PrepareMatchers();
  // Hook calls and device writes go into one log, because their relative order is what is being
  // checked.
  DirectRouteHook hook = [&](const std::string& r) { ev.add("hook:" + r); };

  loopRun run(tun, session);
  run.start({}, {}, hook);
  bytes answer = dnsAnswer("www.example.ru", {{93, 1, 2, 3}, {93, 1, 2, 4}});
  bytes other = dnsAnswer("www.example.com", {{5, 6, 7, 8}});
  bytes synAck = tcpSyn({1, 1, 1, 1}, {10, 0, 0, 2}, 40000, 1460, /*ack=*/true);
  session.feed(frameIPv4ReplyBatch, batchPayload({other, answer, synAck}));
  session.feed(framePong, {});  // not a data frame: ignored
  session.feed(frameIPv4Reply, answer);
  waitFor([&] { return tun.written().size() == 2; });
  EXPECT_TRUE(run.finish());

  // Both addresses reach the hook before the write that delivers the answer, so the host cannot
  // learn an address before its route has been requested. The .com answer matches no direct
  // domain, and the repeated answer in the second frame calls the hook no more.
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"hook:93.1.2.3", "hook:93.1.2.4", "write:3", "write:1"}));
  auto w = tun.written();
  ASSERT_EQ(w[0].size(), 3u);
  EXPECT_EQ(w[0][0], other);
  EXPECT_EQ(w[0][1], answer);
  EXPECT_EQ(mssOf(w[0][2]), 1360);  // clamped on the way in too
  EXPECT_EQ(w[1], std::vector<bytes>{answer});
}

// The frames of one receive batch reach the device in one write; a frame
// that had to be waited for starts the next write.
TEST(DataLoopDownstream, FramesOfOneReceiveBatchShareOneWrite) {
  eventLog ev;
  fakeTun tun(&ev);
  fakeSession session;
  loopRun run(tun, session);
  run.start();
  bytes a = udpOfSize(100, 1), b = udpOfSize(200, 2), c = udpOfSize(300, 3), d = udpOfSize(400, 4);
  // The pong in the middle carries no packets and must not split the write.
  session.feedBatch({{frameIPv4Reply, a}, {framePong, {}}, {frameIPv4ReplyBatch, batchPayload({b, c})}});
  session.feed(frameIPv4Reply, d);
  waitFor([&] { return tun.written().size() == 2; });
  EXPECT_TRUE(run.finish());
  EXPECT_EQ(tun.written(), (std::vector<std::vector<bytes>>{{a, b, c}, {d}}));
}

TEST(DataLoopDownstream, AGivenObserverSeesEveryPacketInsteadOfTheLearner) {
  eventLog ev;
  fakeTun tun(&ev);
  fakeSession session;
  session.policy.DirectDomains = {"example.ru"};
  session.policy.PrepareMatchers();
  struct recorder final : DownstreamObserver {
    eventLog* ev;
    std::vector<bytes> seen;  // the downstream task's alone
    void Observe(std::span<const uint8_t> p) override {
      seen.emplace_back(p.begin(), p.end());
      ev->add("observe");
    }
  } obs;
  // Observer and hook share the log, so a hook call made by mistake would show up between the
  // other events.
  obs.ev = &ev;
  DirectRouteHook hook = [&](const std::string& r) { ev.add("hook:" + r); };

  loopRun run(tun, session);
  run.observer = &obs;
  run.start({}, {}, hook);
  bytes answer = dnsAnswer("www.example.ru", {{93, 1, 2, 3}});
  bytes synAck = tcpSyn({1, 1, 1, 1}, {10, 0, 0, 2}, 40000, 1460, /*ack=*/true);
  session.feed(frameIPv4ReplyBatch, batchPayload({answer, synAck}));
  waitFor([&] { return tun.written().size() == 1; });
  EXPECT_TRUE(run.finish());

  // The domain matches and a hook is set, yet no hook event appears: with an observer given,
  // learning is left to it. Both packets are observed before the write.
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"observe", "observe", "write:2"}));
  ASSERT_EQ(obs.seen.size(), 2u);
  EXPECT_EQ(obs.seen[0], answer);
  EXPECT_EQ(mssOf(obs.seen[1]), 1360);  // after the clamp
}

TEST(DataLoopDownstream, WithoutHookLearnedRoutesAreDrained) {
  fakeTun tun;
  fakeSession session;
  session.policy.DirectDomains = {"example.ru"};
  session.policy.PrepareMatchers();
  loopRun run(tun, session);
  run.start();
  bytes answer = dnsAnswer("a.example.ru", {{93, 1, 2, 3}});
  // Nobody takes the learned route here, and all three answers must still reach the device without
  // the loop stalling or ending.
  for (int i = 0; i < 3; ++i) session.feed(frameIPv4Reply, answer);
  waitFor([&] { return tun.written().size() == 3; });
  EXPECT_TRUE(run.finish());
}

// ---- ending -----------------------------------------------------------------

TEST(DataLoopEnd, FirstTaskErrorStopsTheTunnel) {
  // Each case breaks one point of the loop and expects the same outcome: an end without
  // cancellation, and the original message behind the prefix "tunnel stopped: ".
  struct {
    const char* name;
    std::function<void(fakeTun&, fakeSession&)> inject;
    std::string want;
  } cases[] = {
      {"device read", [](fakeTun& t, fakeSession&) { t.feedError("tun read: boom"); },
       "tunnel stopped: tun read: boom"},
      {"batch send",
       [](fakeTun& t, fakeSession& s) {
         // Set before the feed, so the very first send fails.
         s.failSends = true;
         t.feed({udpOfSize(100)});
       },
       "tunnel stopped: send: boom"},
      {"frame read", [](fakeTun&, fakeSession& s) { s.feedError("recv: boom"); }, "tunnel stopped: recv: boom"},
      {"malformed batch", [](fakeTun&, fakeSession& s) { s.feed(frameIPv4ReplyBatch, {0, 0}); },
       "tunnel stopped: invalid batch count 0"},
      {"device write",
       [](fakeTun& t, fakeSession& s) {
         t.failWrites = true;
         s.feed(frameIPv4Reply, udpOfSize(40));
       },
       "tunnel stopped: tun write: boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTun tun;
    fakeSession session;
    loopRun run(tun, session);
    run.start();
    c.inject(tun, session);
    // No stop has been requested yet, so the loop must end on its own. The result is stored by
    // then, and the closed-channel errors of the teardown can't replace it.
    waitFor([&] { return run.finished.load(); });
    Status st = run.finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    ASSERT_NE(st.error().cause(), nullptr);  // the cause stays inspectable
  }
}

TEST(DataLoopEnd, CancelReturnsAtOnceWhileReadsAreBlocked) {
  fakeTun tun;
  fakeSession session;
  session.oversize = 3;
  session.txDropped = 5;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Stats> reports;
  EventFunc log = [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  };
  StatsFunc stats = [&](const Stats& s) {
    std::lock_guard lk(mu);
    reports.push_back(s);
  };

  loopRun run(tun, session);
  run.start(log, stats);
  tun.feed({udpOfSize(100), udpOfSize(60)});
  session.feed(frameIPv4Reply, udpOfSize(80));
  waitFor([&] { return session.sentPackets() == 2 && tun.written().size() == 1; });
  waitFor([&] { return tun.readCalls == 2; });  // blocked in the next read
  // The bytes are counted just after the session or the device took them:
  // wait for a report showing both, so the one at stop must show them too.
  waitFor([&] {
    std::lock_guard lk(mu);
    return !reports.empty() && reports.back().UploadedBytes == 160 && reports.back().DownloadedBytes == 80;
  });
  // Reports may already have come in while running, so the final one is recognised by the count
  // growing past this value.
  const size_t reportsBeforeStop = [&] {
    std::lock_guard lk(mu);
    return reports.size();
  }();

  // Requests the stop directly instead of calling finish, which would also close the doubles. That
  // exposes the moment when the loop has returned but its two blocked tasks have not.
  run.stop.request_stop();
  waitFor([&] { return run.finished.load(); });
  // Cancellation is a normal end, not an error.
  EXPECT_TRUE(run.result);
  std::atomic<bool> tasksDone{false};
  // Waits on a thread of its own, because tasks.wait() can't return until the doubles are closed
  // further down.
  std::thread waiter([&] {
    run.tasks.wait();
    tasksDone = true;
  });
  EXPECT_FALSE(tasksDone.load());  // reader and receiver still inside the doubles
  run.finish();
  waiter.join();
  EXPECT_TRUE(tasksDone.load());

  std::lock_guard lk(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"quic datagrams: oversize=3 dropped=5 за сессию"});
  ASSERT_GT(reports.size(), reportsBeforeStop);  // one more at stop
  EXPECT_EQ(reports.back().UploadedBytes, 160u);
  EXPECT_EQ(reports.back().DownloadedBytes, 80u);
}

// ---- real TUN ---------------------------------------------------------------

std::vector<bytes> allSent(fakeSession& s) {
  std::vector<bytes> out;
  for (auto& b : s.batches()) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(DataLoopKernel, PacketsCrossARealTunBothWays) {
  Q7_RUN_IN_NETNS([] {
    auto dev = LinuxTun::Create("q7", 1400);
    ASSERT_TRUE(dev) << dev.error().message();
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/32 dev q7 && ip link set q7 up && ip route add 10.9.0.0/24 dev q7"),
              0);
    fakeSession session;
    session.mtu = 1300;  // below the interface's: the kernel's SYN must be clamped to 1260
    loopRun run(**dev, session);
    run.start();

    // Upstream: datagrams sent into the routed prefix leave as frames.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{AF_INET, htons(4000), {}, {}}, peer{AF_INET, htons(7000), {}, {}};
    inet_pton(AF_INET, "10.9.0.1", &local.sin_addr);
    inet_pton(AF_INET, "10.9.0.2", &peer.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    std::vector<std::string> up = {"up-0", "up-1", "up-2"};
    for (auto& m : up)
      ASSERT_EQ(::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 4);
    // Non-blocking, because nothing answers the SYN and a blocking connect would hold up the test.
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in web{AF_INET, htons(80), {}, {}};
    inet_pton(AF_INET, "10.9.0.2", &web.sin_addr);
    ::connect(t, reinterpret_cast<sockaddr*>(&web), sizeof web);  // its SYN goes into the TUN

    // Picks out the test's own datagrams by destination port, since the kernel may send other
    // traffic through the interface. The payload starts after 28 header bytes.
    auto udpTo7000 = [&] {
      std::vector<std::string> got;
      for (auto& p : allSent(session))
        if (p.size() > 28 && p[9] == 17 && p[22] == (7000 >> 8) && p[23] == (7000 & 0xFF))
          got.emplace_back(p.begin() + 28, p.end());
      return got;
    };
    // Byte 33 holds the TCP flags, 13 bytes into the segment. Requiring 44 bytes makes sure the
    // MSS option that mssOf reads is there.
    auto syn = [&]() -> std::optional<bytes> {
      for (auto& p : allSent(session))
        if (p.size() >= 44 && p[9] == 6 && (p[33] & 0x02)) return p;
      return std::nullopt;
    };
    waitFor([&] { return udpTo7000().size() == 3 && syn().has_value(); });
    EXPECT_EQ(udpTo7000(), up);
    bytes synPkt = *syn();
    EXPECT_EQ(synPkt[40], 2);  // the MSS option comes first
    EXPECT_EQ(mssOf(synPkt), 1260);
    // The MSS lies under the TCP checksum, so clamping it has to correct the checksum as well, or
    // the receiver would discard the segment.
    EXPECT_TRUE(transportChecksumOK(synPkt.data(), synPkt.size()));
    for (auto& p : allSent(session)) EXPECT_EQ(p[0] >> 4, 4) << "only IPv4 leaves";

    // Downstream: a batch frame's packets appear on the host side.
    auto down = [](const std::string& m) {
      std::vector<uint8_t> payload(m.begin(), m.end());
      bytes p = udp({10, 9, 0, 2}, {10, 9, 0, 1}, 7000, 4000, payload);  // UDP checksum 0: none
      // The kernel drops IPv4 packets with a wrong header checksum, so the zero left by the
      // builder won't do here.
      setIPv4HeaderChecksum(p.data());
      return p;
    };
    session.feed(frameIPv4ReplyBatch, batchPayload({down("down-0"), down("down-1")}));
    // Each datagram is awaited for up to ten seconds, so a lost one fails the test instead of
    // blocking recv. Six bytes is the length of "down-0", and the zeroed buffer ends the string.
    for (std::string want : {"down-0", "down-1"}) {
      pollfd pfd{s, POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "nothing arrived for " << want;
      char buf[64] = {};
      ASSERT_EQ(::recv(s, buf, sizeof buf, 0), 6);
      EXPECT_EQ(std::string(buf), want);
    }
    ::close(t);
    ::close(s);
    EXPECT_TRUE(run.finish());
  });
}

}  // namespace
}  // namespace q7

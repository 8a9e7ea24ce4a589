// The packet loop on several workers, over a real Session (real sealing and
// sequence numbers) on an in-memory transport and a fake device: many flows
// both ways, every flow's order and every sequence number checked. With
// several workers the first send (upstream) or device write (downstream)
// waits until a second worker has read, so the runs are known to overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/sync.h"
#include "protocol/session.h"
#include "tunnel/data_loop.h"
#include "tunnel/data_workers.h"
#include "unit/protocol/session_test_peer.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

constexpr uint32_t kSessionID = 0x0000002A;

// A UDP packet of flow `flow` (its source port) carrying its number in the flow.
Bytes flowPacket(uint16_t flow, uint32_t n, size_t pad = 0) {
  Bytes p(20 + 8 + 4 + pad, 0);
  p[0] = 0x45;
  storeBE16(p.data() + 2, uint16_t(p.size()));
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 9, 9, 9};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  storeBE16(p.data() + 20, uint16_t(20000 + flow));
  storeBE16(p.data() + 22, 443);
  storeBE16(p.data() + 24, uint16_t(p.size() - 20));
  storeBE32(p.data() + 28, n);
  return p;
}
uint16_t flowOf(std::span<const uint8_t> p) { return uint16_t(loadBE16(p.data() + 20) - 20000); }
uint32_t numberOf(std::span<const uint8_t> p) { return loadBE32(p.data() + 28); }

// Plays the data node in memory: opens what the client sends (recording the
// sending thread, the sequence number and the frame) and hands out the
// datagrams the test queues, a receive batch at a time.
class memTransport final : public DataTransport {
 public:
  struct sent {
    std::thread::id thread;
    uint32_t seq;
    Bytes plain;
  };

  Status send(SealedPacket p) override { return sendBatch(std::span<const SealedPacket>(&p, 1)); }
  Status sendBatch(std::span<const SealedPacket> packets) override {
    if (waitFor_ != nullptr && !firstSent_.exchange(true)) waitFor_();
    std::lock_guard lk(mu_);
    for (const SealedPacket& p : packets) {
      Bytes sealed(p.bytes.begin(), p.bytes.end());
      auto plain = testing::openC2S(*server_, sealed);
      if (!plain) return fail("peer: frame does not open");
      sent_.push_back({std::this_thread::get_id(), loadBE32(sealed.data() + 4), std::move(*plain)});
    }
    return {};
  }

  Result<std::span<const uint8_t>> recv() override {
    noteReader();
    if (inHand_.empty()) {
      auto batch = batches_.recv();
      if (!batch) return fail("closed", ErrorKind::Closed);
      inHand_.assign(batch->begin(), batch->end());
    }
    current_ = std::move(inHand_.front());
    inHand_.pop_front();
    return std::span<const uint8_t>(current_);
  }
  Result<std::optional<std::span<const uint8_t>>> recvBuffered() override {
    if (inHand_.empty()) return std::optional<std::span<const uint8_t>>{};
    current_ = std::move(inHand_.front());
    inHand_.pop_front();
    return std::optional<std::span<const uint8_t>>(current_);
  }

  void setDeadline(SteadyTime) override {}
  Status close() override {
    batches_.close();
    return {};
  }
  std::optional<IPAddr> remoteIP() const override { return std::nullopt; }
  bool datagram() const override { return true; }
  bool sendsInParallel() const override { return true; }
  bool receivesInParallel() const override { return true; }

  void noteReader() {
    std::lock_guard lk(mu_);
    readers_.insert(std::this_thread::get_id());
  }
  size_t readerThreads() {
    std::lock_guard lk(mu_);
    return readers_.size();
  }
  // Run before the first send.
  void holdFirstSend(std::function<void()> f) { waitFor_ = std::move(f); }

  // Datagrams that arrive in one receive batch.
  void deliver(std::vector<Bytes> batch) { batches_.send(std::move(batch)); }
  std::vector<sent> record() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::unique_ptr<Aead> server_ = testing::chacha();
  std::mutex mu_;
  std::vector<sent> sent_;
  Channel<std::vector<Bytes>> batches_{4096};
  std::deque<Bytes> inHand_;  // the reading thread's
  Bytes current_;
  std::set<std::thread::id> readers_;
  std::function<void()> waitFor_;
  std::atomic<bool> firstSent_{false};
};

class fakeDevice final : public TunDevice {
 public:
  Result<std::string> Name() override { return std::string("q7"); }
  Result<int> MTU() override { return 1400; }
  int BatchSize() override { return 64; }
  // One fed chunk per read; what does not fit the buffers comes with the next.
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    {
      std::lock_guard lk(mu_);
      readers_.insert(std::this_thread::get_id());
    }
    if (rest_.empty()) {
      auto item = reads_.recv();
      if (!item) return fail("device closed", ErrorKind::Closed);
      rest_.assign(item->begin(), item->end());
    }
    size_t n = std::min(rest_.size(), bufs.size());
    for (size_t i = 0; i < n; ++i) {
      std::copy(rest_.front().begin(), rest_.front().end(), bufs[i].begin() + offset);
      sizes[i] = rest_.front().size();
      rest_.pop_front();
    }
    return n;
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (waitFor_ != nullptr && !firstWritten_.exchange(true)) waitFor_();
    std::lock_guard lk(mu_);
    for (auto& b : bufs) written_.emplace_back(b.begin() + offset, b.end());
    writers_.insert(std::this_thread::get_id());
    ++writes_;
    return bufs.size();
  }
  Status Close() override {
    reads_.close();
    return {};
  }

  void feed(std::vector<Bytes> pkts) { reads_.send(std::move(pkts)); }
  std::vector<Bytes> written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  size_t writerThreads() {
    std::lock_guard lk(mu_);
    return writers_.size();
  }
  size_t readerThreads() {
    std::lock_guard lk(mu_);
    return readers_.size();
  }
  // Run before the first write.
  void holdFirstWrite(std::function<void()> f) { waitFor_ = std::move(f); }

 private:
  Channel<std::vector<Bytes>> reads_{4096};
  std::mutex mu_;
  std::vector<Bytes> written_;
  std::set<std::thread::id> writers_, readers_;
  size_t writes_ = 0;
  std::deque<Bytes> rest_;  // the reading thread's
  std::function<void()> waitFor_;
  std::atomic<bool> firstWritten_{false};
};

// Packet i of every flow, the flows interleaved at random but each in its
// own order, cut into chunks of 1..max.
std::vector<std::vector<Bytes>> interleaved(int flows, uint32_t perFlow, size_t maxChunk, std::mt19937& rng,
                                            size_t pad) {
  std::vector<uint32_t> next(flows, 0);
  std::vector<int> open(flows);
  for (int f = 0; f < flows; ++f) open[f] = f;
  std::vector<std::vector<Bytes>> chunks;
  std::vector<Bytes> cur;
  size_t want = 1 + rng() % maxChunk;
  while (!open.empty()) {
    size_t k = rng() % open.size();
    int f = open[k];
    cur.push_back(flowPacket(uint16_t(f), next[f]++, pad ? rng() % pad : 0));
    if (next[f] == perFlow) open.erase(open.begin() + long(k));
    if (cur.size() == want) {
      chunks.push_back(std::move(cur));
      cur.clear();
      want = 1 + rng() % maxChunk;
    }
  }
  if (!cur.empty()) chunks.push_back(std::move(cur));
  return chunks;
}

// Every flow's packets, in the order seen, numbered 0, 1, 2, ... perFlow-1.
void expectEveryFlowInOrder(const std::vector<Bytes>& pkts, int flows, uint32_t perFlow) {
  std::map<uint16_t, uint32_t> next;
  for (const Bytes& p : pkts) {
    uint16_t f = flowOf(p);
    ASSERT_EQ(numberOf(p), next[f]) << "flow " << f << " out of order";
    ++next[f];
  }
  ASSERT_EQ(next.size(), size_t(flows));
  for (auto& [f, n] : next) EXPECT_EQ(n, perFlow) << "flow " << f;
}

template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(500us);
  return pred();
}

// The loop's first batch waits until another worker has read (with a
// generous limit, so a loop that never lets a second worker in fails the
// test's checks instead of hanging).
void waitForSecondReader(const std::function<size_t()>& readers) {
  (void)eventually([&] { return readers() >= 2; });
}

struct parallelRun {
  Session session;
  memTransport* transport;
  fakeDevice dev;
  std::stop_source stop;
  DataLoopTasks tasks;
  std::thread thread;

  explicit parallelRun(int workers) {
    session.SessionID = kSessionID;
    session.CipherName = "chacha20-poly1305";
    session.SessionKey = testing::kKey;
    session.aead = *newSessionAEAD(session.CipherName, session.SessionKey);
    session.TunnelMTU = 1400;
    session.Transport = "udp";
    auto t = std::make_unique<memTransport>();
    transport = t.get();
    session.transport = std::move(t);
    DataLoopConfig cfg{.tunnelMTU = 1400, .workers = workers};
    thread = std::thread([this, cfg] {
      (void)RunDataLoop(stop.get_token(), dev, session, cfg, nullptr, nullptr, nullptr, nullptr, nullptr, &tasks);
    });
  }
  ~parallelRun() {
    stop.request_stop();
    thread.join();
    dev.Close();
    session.Close();
    tasks.wait();
  }
};

class ParallelDataPath : public ::testing::TestWithParam<int> {};

TEST_P(ParallelDataPath, UpstreamKeepsEveryFlowInOrderWithUniqueSequenceNumbers) {
  const int workers = GetParam();
  constexpr int kFlows = 48;
  constexpr uint32_t kPerFlow = 150;
  std::mt19937 rng(7);
  parallelRun run(workers);
  if (workers > 1) run.transport->holdFirstSend([&run] { waitForSecondReader([&run] { return run.dev.readerThreads(); }); });
  // The first chunk fills a worker's buffers, so that worker lets the next one read.
  auto chunks = interleaved(kFlows, kPerFlow, 40, rng, 1200);
  while (chunks.size() > 1 && chunks[0].size() < 40) {
    chunks[1].insert(chunks[1].begin(), chunks[0].begin(), chunks[0].end());
    chunks.erase(chunks.begin());
  }
  for (auto& chunk : chunks) run.dev.feed(std::move(chunk));

  std::vector<Bytes> pkts;
  std::vector<memTransport::sent> rec;
  ASSERT_TRUE(eventually([&] {
    rec = run.transport->record();
    pkts.clear();
    for (auto& s : rec) {
      std::span<const uint8_t> plain(s.plain);
      if (plain[0] == frameIPv4) {
        pkts.emplace_back(plain.begin() + 1, plain.end());
      } else if (plain[0] == frameIPv4Batch) {
        EXPECT_TRUE(ForEachIPv4BatchPacket(plain.subspan(1), [&](std::span<const uint8_t> p) -> Status {
          pkts.emplace_back(p.begin(), p.end());
          return {};
        }));
      }
    }
    return pkts.size() >= size_t(kFlows) * kPerFlow;
  }));
  expectEveryFlowInOrder(pkts, kFlows, kPerFlow);

  // Unique, none skipped, and leaving in the order they were taken: 1, 2, 3, ...
  std::set<std::thread::id> senders;
  for (size_t i = 0; i < rec.size(); ++i) {
    ASSERT_EQ(rec[i].seq, uint32_t(i + 1)) << "frame " << i;
    senders.insert(rec[i].thread);
  }
  // One worker: the reader and one writer. Several: more than one sent.
  if (workers == 1)
    EXPECT_LE(senders.size(), 2u);
  else
    EXPECT_GE(senders.size(), 2u);
}

TEST_P(ParallelDataPath, DownstreamWritesEveryFlowInArrivalOrder) {
  const int workers = GetParam();
  constexpr int kFlows = 40;
  constexpr uint32_t kPerFlow = 150;
  std::mt19937 rng(11);
  parallelRun run(workers);
  if (workers > 1) run.dev.holdFirstWrite([&run] { waitForSecondReader([&run] { return run.transport->readerThreads(); }); });
  auto server = testing::chacha();
  uint32_t seq = 1;
  // Sealed frames (0x82 or 0x83 of 1..5 packets), receive batches of 1..24
  // datagrams, now and then a forged datagram, which is dropped alone.
  std::vector<Bytes> datagrams;
  size_t forged = 0;
  for (auto& chunk : interleaved(kFlows, kPerFlow, 5, rng, 200)) {
    Bytes plain;
    if (chunk.size() == 1) {
      plain.push_back(frameIPv4Reply);
      plain.insert(plain.end(), chunk[0].begin(), chunk[0].end());
    } else {
      plain = {frameIPv4ReplyBatch, 0, uint8_t(chunk.size())};
      for (auto& p : chunk) {
        plain.push_back(uint8_t(p.size() >> 8));
        plain.push_back(uint8_t(p.size()));
        plain.insert(plain.end(), p.begin(), p.end());
      }
    }
    datagrams.push_back(testing::sealS2C(*server, kSessionID, seq++, plain));
    if (rng() % 50 == 0) {
      Bytes bad = datagrams.back();
      bad.back() ^= 1;
      datagrams.push_back(std::move(bad));
      ++forged;
    }
  }
  // The first batch is a full one for a worker: it lets the next one read.
  for (size_t i = 0; i < datagrams.size();) {
    size_t n = std::min<size_t>(i == 0 ? 24 : 1 + rng() % 24, datagrams.size() - i);
    run.transport->deliver(std::vector<Bytes>(datagrams.begin() + long(i), datagrams.begin() + long(i + n)));
    i += n;
  }

  ASSERT_TRUE(eventually([&] { return run.dev.written().size() >= size_t(kFlows) * kPerFlow; }));
  expectEveryFlowInOrder(run.dev.written(), kFlows, kPerFlow);
  EXPECT_EQ(run.session.droppedDatagrams(), forged);
  if (workers == 1)
    EXPECT_EQ(run.dev.writerThreads(), 1u);
  else
    EXPECT_GE(run.dev.writerThreads(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelDataPath, ::testing::Values(1, 4));

}  // namespace
}  // namespace q7

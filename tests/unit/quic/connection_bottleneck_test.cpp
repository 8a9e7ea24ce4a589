// The client connection with BBR installed as the QUIC transport installs it,
// against the in-test server, across a simulated bottleneck in virtual time:
// the client's packets cross a rate-limited FIFO with a drop-tail buffer and
// seeded random loss, then a one-way delay; the server's packets come back
// after the same delay (optionally with their own random loss). The
// application offers datagrams faster than the bottleneck, as the tunnel
// does, or keeps a stream's send buffer full. Every figure asserted is
// simulated; the same seeds give the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "congestion_sim.h"
#include "quic/congestion/bbr_sender.h"
#include "quic/congestion/newreno.h"
#include "quic/connection.h"
#include "unit/quic/test_server.h"

namespace q7::quic {
namespace {

using namespace std::chrono_literals;
using sim::BottleneckLink;
using sim::Link;
using test::TestServer;

enum class Controller { Bbr, NewReno };
enum class Load { Datagrams, Stream };

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// One client connection, the server, the path between them and the clock.
class PathSim {
 public:
  static constexpr Duration kBin = 100ms;
  static constexpr Duration kServerAckDelay = 25ms;
  static constexpr size_t kDatagramPayload = 1200;

  explicit PathSim(Link link, double ackLoss = 0)
      : fwd_(link), back_(link.oneWay), ackLoss_(ackLoss), backRng_(link.seed + 1) {
    server.initialMaxData = 1ull << 34;
    server.initialMaxStreamData = 1ull << 34;
    server.echoStream = false;
    Config cfg;
    cfg.serverName = "node.q7.test";
    auto c = Connection::client(cfg, clock_.now());
    EXPECT_TRUE(c) << c.error().message();
    if (c) client = std::move(*c);
  }

  // Runs the handshake across the path, then installs the controller the
  // way the QUIC transport does right after its dial: BBR with D = 1280,
  // 32 x D initially, at most 20000 x D, the empty ("standard") profile.
  bool connect(Controller cc) {
    if (!client) return false;
    run(5s, [&] { return client->handshakeComplete(); });
    if (!client->handshakeComplete()) return false;
    const ByteCount d = 1280;
    if (cc == Controller::Bbr) {
      auto bbr = newBbrSender(clock_, d, 32 * d, 20000 * d, "");
      bbr_ = bbr.get();
      client->setCongestionController(std::move(bbr));
    } else {
      client->setCongestionController(std::make_unique<NewReno>(d));
    }
    start_ = clock_.now();
    nextSample_ = clock_.now();
    return true;
  }

  // Datagrams of kDatagramPayload bytes at `bytesPerSec` from now on; one
  // the connection does not take is dropped, as the tunnel's queue drops
  // its oldest.
  void offerDatagrams(uint64_t bytesPerSec) {
    offerInterval_ = Duration(int64_t(kDatagramPayload * 1000000000ull / bytesPerSec));
    nextOffer_ = clock_.now();
  }
  // A flow inside the tunnel that keeps at most `windowBytes` of datagrams
  // unacknowledged, as an inner TCP's window does: the server's end answers
  // each datagram after the one-way delay, and a datagram three or more
  // behind an answered one counts as lost and leaves the window. Whatever
  // the client holds back waits in its queue and lengthens the flow's RTT.
  void windowFlow(uint64_t windowBytes, Duration measureFrom) {
    window_ = windowBytes;
    innerMeasureFrom_ = measureFrom;
  }
  // The inner flow's round trips, from its send to its answer, of the
  // datagrams sent from `measureFrom` on: mean and largest.
  Duration innerRttMean() const { return innerAnswers_ ? innerRttSum_ / int64_t(innerAnswers_) : Duration::zero(); }
  Duration innerRttMax() const { return innerRttMax_; }

  // One stream whose send buffer is kept full.
  void bulkStream() {
    stream_ = client->openStream();
    ASSERT_TRUE(stream_);
    fillStream();
  }

  // Advances virtual time by `d`, or until `stop` says so.
  void run(Duration d, const std::function<bool()>& stop = {}) {
    const Time end = clock_.now() + d;
    while (clock_.now() < end && !client->isClosed()) {
      if (stop && stop()) return;
      const Time now = clock_.now();
      Time next = end;
      auto take = [&](Time t) { next = std::min(next, std::max(t, now)); };
      if (offerInterval_ > Duration::zero()) take(nextOffer_);
      if (!toServer_.empty()) take(toServer_.front().at);
      if (!toClient_.empty()) take(toClient_.front().at);
      if (!innerAcks_.empty()) take(innerAcks_.front().at);
      if (serverAckAt_) take(*serverAckAt_);
      if (start_) take(nextSample_);
      if (auto t = client->nextTimeout()) take(*t);
      if (next == now) {
        // Due again at once: a driver would spin on this. Counted, and
        // stepped over when it goes on.
        longestSpin_ = std::max(longestSpin_, ++spin_);
        if (spin_ >= 100) next = now + 1us;
      } else {
        spin_ = 0;
      }
      clock_.set(next);
      step();
    }
  }

  // ---- what the run shows (times are since the controller was installed) ----
  // Rate of UDP payload bytes the server received over [from, to), Mbit/s.
  double receivedMbps(Duration from, Duration to) const { return mbps(udpBins_, from, to); }
  // Application bytes (datagram payloads, in-order stream data) the server got.
  double goodputMbps(Duration from, Duration to) const { return mbps(appBins_, from, to); }
  // The earliest time from which every 500 ms window up to `until` received
  // at least `rate` Mbit/s; none when even the last window fell short.
  std::optional<Duration> heldFrom(double rate, Duration until) const {
    std::optional<Duration> from;
    for (Duration t = until - 500ms; t >= Duration::zero(); t -= kBin) {
      if (receivedMbps(t, t + 500ms) < rate) break;
      from = t;
    }
    return from;
  }

  struct Sample {
    Duration at;
    uint64_t queue, inFlight;
    BbrMode mode;
  };
  // Every 10 ms.
  const std::vector<Sample>& samples() const { return samples_; }
  const BottleneckLink& link() const { return fwd_; }
  BbrSender* bbr() const { return bbr_; }
  uint64_t datagramsOffered() const { return offered_; }
  uint64_t datagramsRefused() const { return refused_; }
  int longestSpin() const { return longestSpin_; }

  TestServer server;
  std::unique_ptr<Connection> client;

 private:
  struct InTransit {
    Time at;
    std::vector<uint8_t> bytes;
  };

  static double mbps(const std::vector<uint64_t>& bins, Duration from, Duration to) {
    uint64_t sum = 0;
    for (size_t i = size_t(from / kBin); i < size_t(to / kBin) && i < bins.size(); ++i) sum += bins[i];
    return double(sum) * 8 / seconds(to - from) / 1e6;
  }
  void count(std::vector<uint64_t>& bins, uint64_t bytes) {
    if (!start_) return;
    size_t i = size_t((clock_.now() - *start_) / kBin);
    if (bins.size() <= i) bins.resize(i + 1);
    bins[i] += bytes;
  }

  void step() {
    const Time now = clock_.now();
    bool arrived = false;
    while (!toServer_.empty() && toServer_.front().at <= now) {
      server.receive(toServer_.front().bytes);
      count(udpBins_, toServer_.front().bytes.size());
      toServer_.pop_front();
      arrived = true;
      // The server acknowledges every second packet, the odd one after its ACK delay.
      if (++unackedAtServer_ >= 2)
        flushServer();
      else if (!serverAckAt_)
        serverAckAt_ = now + kServerAckDelay;
    }
    if (arrived) collectAtServer();
    if (serverAckAt_ && *serverAckAt_ <= now) flushServer();
    while (!toClient_.empty() && toClient_.front().at <= now) {
      client->receive(toClient_.front().bytes, now);
      toClient_.pop_front();
    }
    if (auto t = client->nextTimeout(); t && *t <= now) client->onTimeout(now);
    while (offerInterval_ > Duration::zero() && nextOffer_ <= now) {
      datagram_.assign(kDatagramPayload, uint8_t(offered_));
      ++offered_;
      if (client->sendDatagram(datagram_).status != DatagramStatus::Ok) ++refused_;
      nextOffer_ += offerInterval_;
    }
    if (stream_) fillStream();
    if (window_) runWindowFlow();
    flushClient();
    if (start_ && nextSample_ <= now) {
      samples_.push_back({now - *start_, fwd_.queueBytes(now), client->stats().bytesInFlight,
                          bbr_ ? bbr_->mode() : BbrMode::STARTUP});
      nextSample_ = now + 10ms;
    }
  }

  void flushClient() {
    while (size_t n = client->send(clock_.now(), buf_)) {
      if (auto at = fwd_.enter(clock_.now(), n)) toServer_.push_back({*at, {buf_.begin(), buf_.begin() + long(n)}});
    }
  }
  void flushServer() {
    unackedAtServer_ = 0;
    serverAckAt_.reset();
    for (auto d = server.send(); !d.empty(); d = server.send()) {
      if (ackLoss_ > 0 && std::uniform_real_distribution<double>(0, 1)(backRng_) < ackLoss_) continue;
      toClient_.push_back({clock_.now() + back_, std::move(d)});
    }
  }
  void runWindowFlow() {
    const Time now = clock_.now();
    while (!innerAcks_.empty() && innerAcks_.front().at <= now) {
      const uint64_t id = innerAcks_.front().id;
      innerAcks_.pop_front();
      auto it = innerOut_.find(id);
      if (it == innerOut_.end()) continue;  // already counted lost
      if (start_ && it->second >= *start_ + innerMeasureFrom_) {
        const Duration rtt = now - it->second;
        innerRttSum_ += rtt;
        innerRttMax_ = std::max(innerRttMax_, rtt);
        ++innerAnswers_;
      }
      innerOut_.erase(it);
      while (!innerOut_.empty() && innerOut_.begin()->first + 3 <= id) innerOut_.erase(innerOut_.begin());
    }
    while ((innerOut_.size() + 1) * kDatagramPayload <= window_) {
      datagram_.assign(kDatagramPayload, 0);
      for (int i = 0; i < 8; ++i) datagram_[size_t(i)] = uint8_t(innerNext_ >> (8 * i));
      innerOut_[innerNext_] = now;
      ++innerNext_;
      ++offered_;
      if (client->sendDatagram(datagram_).status != DatagramStatus::Ok) ++refused_;
    }
  }

  void collectAtServer() {
    for (const auto& d : server.datagrams) {
      if (window_ && d.size() >= 8) {
        uint64_t id = 0;
        for (int i = 0; i < 8; ++i) id |= uint64_t(d[size_t(i)]) << (8 * i);
        innerAcks_.push_back({clock_.now() + back_, id});
      }
    }
    for (const auto& d : server.datagrams) count(appBins_, d.size());
    server.datagrams.clear();
    count(appBins_, server.streamData.size());
    server.streamData.clear();
  }
  void fillStream() {
    static const std::vector<uint8_t> chunk(64 * 1024, 0x5a);
    while (client->streamWritable(*stream_) && client->streamWrite(*stream_, chunk) > 0) {
    }
  }

  ManualMonotonicClock clock_;
  BottleneckLink fwd_;
  Duration back_;
  double ackLoss_;
  std::mt19937_64 backRng_;
  BbrSender* bbr_ = nullptr;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kMaxUDPPayload), datagram_;
  std::deque<InTransit> toServer_, toClient_;
  std::optional<Time> serverAckAt_;
  unsigned unackedAtServer_ = 0;
  std::optional<Time> start_;
  Time nextSample_{};
  Duration offerInterval_{};
  Time nextOffer_{};
  std::optional<int64_t> stream_;
  uint64_t offered_ = 0, refused_ = 0;
  struct InnerAck {
    Time at;
    uint64_t id;
  };
  uint64_t window_ = 0, innerNext_ = 0, innerAnswers_ = 0;
  std::map<uint64_t, Time> innerOut_;  // unanswered datagrams of the inner flow by number: sent at
  std::deque<InnerAck> innerAcks_;
  Duration innerRttSum_{}, innerRttMax_{}, innerMeasureFrom_{};
  int spin_ = 0, longestSpin_ = 0;
  std::vector<uint64_t> udpBins_, appBins_;
  std::vector<Sample> samples_;
};

Link linkOf(double mbps, Duration oneWay, double loss, uint64_t seed) {
  Link link;
  link.rateBytesPerSec = uint64_t(mbps * 1e6 / 8);
  link.oneWay = oneWay;
  link.lossRate = loss;
  link.seed = seed;
  link.bufferBytes = uint64_t(double(link.rateBytesPerSec) * seconds(2 * oneWay));  // one BDP
  return link;
}

constexpr Duration kRun = 8s;
constexpr Duration kSteady = 2s;  // start-up and drain are over by then

// BBR keeps the bottleneck busy, clean or with random loss, with datagrams
// or a stream, while its flight and the bottleneck queue stay small;
// NewReno on the same lossy link gets a fraction of it.
TEST(QuicBottleneck, DeliveredRateAcrossTheLink) {
  struct Case {
    const char* name;
    double mbps;
    Duration oneWay;
    double loss, ackLoss;
    uint64_t seed;
    Controller cc;
    Load load;
    double minShare, maxShare;  // of the bottleneck, received from 2 s to the end (bins round a little)
  } cases[] = {
      {"clean", 20, 20ms, 0, 0, 7, Controller::Bbr, Load::Datagrams, 0.95, 1.01},
      {"1% loss", 20, 20ms, 0.01, 0, 7, Controller::Bbr, Load::Datagrams, 0.9, 1.01},
      {"1% loss, 50 ms", 20, 25ms, 0.01, 0, 42, Controller::Bbr, Load::Datagrams, 0.9, 1.01},
      {"1% loss, 2% of the ACKs lost", 20, 20ms, 0.01, 0.02, 3, Controller::Bbr, Load::Datagrams, 0.9, 1.01},
      {"5% loss", 20, 20ms, 0.05, 0, 11, Controller::Bbr, Load::Datagrams, 0.85, 1.01},
      {"1% loss, stream", 20, 20ms, 0.01, 0, 7, Controller::Bbr, Load::Stream, 0.9, 1.01},
      {"1% loss, 50 Mbit/s, 100 ms", 50, 50ms, 0.01, 0, 5, Controller::Bbr, Load::Datagrams, 0.9, 1.01},
      {"1% loss, NewReno", 20, 20ms, 0.01, 0, 7, Controller::NewReno, Load::Datagrams, 0, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Link link = linkOf(c.mbps, c.oneWay, c.loss, c.seed);
    const double bdp = double(link.bufferBytes);
    PathSim s(link, c.ackLoss);
    ASSERT_TRUE(s.connect(c.cc));
    if (c.load == Load::Datagrams)
      s.offerDatagrams(link.rateBytesPerSec * 3 / 2);
    else
      s.bulkStream();
    s.run(kSteady);
    const uint64_t dropsInStartup = s.link().bufferDrops;
    s.run(kRun - kSteady);

    const double received = s.receivedMbps(kSteady, kRun);
    EXPECT_GE(received, c.minShare * c.mbps);
    EXPECT_LE(received, c.maxShare * c.mbps);
    // Packet headers, ACK frames and stream retransmissions are the rest.
    EXPECT_GE(s.goodputMbps(kSteady, kRun), 0.95 * received);
    EXPECT_LE(s.longestSpin(), 3);
    if (c.load == Load::Datagrams) {
      EXPECT_GT(s.datagramsRefused(), s.datagramsOffered() / 4);  // more was offered than the link carries
    }
    if (c.cc != Controller::Bbr) continue;

    // At 90 % of the bottleneck within 2 s of the start, and held to the end.
    auto held = s.heldFrom(0.9 * c.mbps, kRun);
    ASSERT_TRUE(held);
    EXPECT_LT(*held, kSteady);
    EXPECT_TRUE(s.bbr()->isAtFullBandwidth());
    EXPECT_NE(s.bbr()->mode(), BbrMode::STARTUP);
    // In flight within the window gain of 2 BDP (plus some for ack
    // aggregation); the bottleneck queue mostly empty and never overflowing
    // once start-up is over.
    uint64_t maxInFlight = 0, queueSum = 0, n = 0;
    for (const auto& x : s.samples()) {
      if (x.at < kSteady) continue;
      maxInFlight = std::max(maxInFlight, x.inFlight);
      queueSum += x.queue;
      ++n;
    }
    EXPECT_LE(double(maxInFlight), 2.5 * bdp);
    EXPECT_LE(double(queueSum) / double(n), 0.25 * bdp);
    EXPECT_LE(s.link().bufferDrops - dropsInStartup, 5u);
  }
}

// A window-limited flow inside the tunnel (an inner TCP whose window is two
// of its BDPs, as BBR's is) keeps the bottleneck busy through the client's
// BBR, and its round trip is what its own window makes it (the window over
// the bottleneck rate): the client adds no stall and no queue of its own.
TEST(QuicBottleneck, WindowLimitedInnerFlowKeepsTheLinkBusy) {
  for (double loss : {0.0, 0.01}) {
    SCOPED_TRACE(loss);
    const Link link = linkOf(20, 20ms, loss, 7);
    PathSim s(link);
    ASSERT_TRUE(s.connect(Controller::Bbr));
    const uint64_t window = 2 * link.bufferBytes;
    s.windowFlow(window, kSteady);
    s.run(kRun);
    const double payloadShare = double(PathSim::kDatagramPayload) / 1230;  // less the packet's headers
    EXPECT_GE(s.goodputMbps(kSteady, kRun), 0.95 * 20 * payloadShare * (1 - loss));
    const auto windowTime = Duration(int64_t(double(window) / (double(link.rateBytesPerSec) * payloadShare) * 1e9));
    EXPECT_LE(s.innerRttMax(), windowTime * 11 / 10);
    EXPECT_GE(s.innerRttMean(), windowTime * 9 / 10);
    EXPECT_EQ(s.datagramsRefused(), 0u);
  }
}

// Half the bottleneck offered for 3 s: those samples are application-limited,
// so start-up is still on when the load rises past the bottleneck, and the
// full rate follows at once.
TEST(QuicBottleneck, ApplicationLimitedStartDoesNotEndStartup) {
  const Link link = linkOf(20, 20ms, 0, 7);
  PathSim s(link);
  ASSERT_TRUE(s.connect(Controller::Bbr));
  s.offerDatagrams(link.rateBytesPerSec / 2);
  s.run(3s);
  EXPECT_NEAR(s.receivedMbps(1s, 3s), 10 * 1230.0 / 1200, 0.5);
  EXPECT_EQ(s.bbr()->mode(), BbrMode::STARTUP);
  EXPECT_FALSE(s.bbr()->isAtFullBandwidth());
  s.offerDatagrams(link.rateBytesPerSec * 3 / 2);
  s.run(3s);
  auto held = s.heldFrom(18, 6s);
  ASSERT_TRUE(held);
  EXPECT_LE(*held, 3500ms);
  EXPECT_TRUE(s.bbr()->isAtFullBandwidth());
}

// Ten seconds without a lower RTT: the real connection drains to the
// four-packet window for at least 200 ms and a round, then the rate returns.
TEST(QuicBottleneck, ProbeRttDrainsTheFlightAndReturnsToTheBottleneck) {
  const Link link = linkOf(20, 20ms, 0, 7);
  PathSim s(link);
  ASSERT_TRUE(s.connect(Controller::Bbr));
  s.offerDatagrams(link.rateBytesPerSec * 3 / 2);
  s.run(12s);
  std::optional<Duration> entered, left;
  uint64_t leastInFlight = UINT64_MAX;
  for (const auto& x : s.samples()) {
    if (x.mode == BbrMode::PROBE_RTT) {
      if (!entered) entered = x.at;
      leastInFlight = std::min(leastInFlight, x.inFlight);
    } else if (entered && !left) {
      left = x.at;
    }
  }
  ASSERT_TRUE(entered);
  ASSERT_TRUE(left);
  EXPECT_GE(*entered, 10s);
  EXPECT_LT(*entered, 10500ms);
  EXPECT_GE(*left - *entered, 200ms);
  EXPECT_LT(*left - *entered, 400ms);
  // The window admits one more packet while anything fits below it.
  EXPECT_LE(leastInFlight, uint64_t(s.bbr()->minCongestionWindow()) + kMaxUDPPayload);
  EXPECT_GE(s.receivedMbps(11s, 12s), 0.95 * 20);
}

TEST(QuicBottleneck, SameSeedSameRun) {
  struct Figures {
    double received;
    uint64_t packets, lost, drops;
    bool operator==(const Figures&) const = default;
  };
  auto once = [] {
    PathSim s(linkOf(20, 20ms, 0.01, 9), 0.01);
    EXPECT_TRUE(s.connect(Controller::Bbr));
    s.offerDatagrams(3750000);
    s.run(3s);
    auto st = s.client->stats();
    return Figures{s.receivedMbps(0s, 3s), st.packetsSent, st.packetsLost, s.link().bufferDrops};
  };
  Figures a = once(), b = once();
  EXPECT_TRUE(a == b) << a.received << " " << b.received << " " << a.packets << " " << b.packets;
  EXPECT_GT(a.lost, 0u);
}

}  // namespace
}  // namespace q7::quic

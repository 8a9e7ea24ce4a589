#pragma once
// A gateway wired to a recording link and to an outbound that hands out one
// end of a socket pair per dial, so tests play both the client (hand-built
// packets) and the destination (the pair's other end).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/inet_checksum.h"
#include "base/process.h"
#include "flow/fakeip.h"
#include "flow/gateway.h"
#include "tunnel/linux_tun.h"

namespace q7::flow::testing {

using namespace std::chrono_literals;

// The kernel-core run: the same tests, as root in a network namespace of
// their own (Q7_TEST_KERNEL_CORE set, see tests/CMakeLists.txt). TCP flows
// then end in the kernel on the TUN's address: what the gateway writes
// towards that address goes into a real TUN device, and what the kernel
// sends back is read from the device and injected into the gateway.
inline constexpr IPv4 kTunAddr{10, 201, 0, 1};
inline bool kernelCoreRun() { return std::getenv("Q7_TEST_KERNEL_CORE") != nullptr; }

class recordingLink final : public Link {
 public:
  // Packets it takes are not recorded (the kernel core's way into the TUN).
  std::function<bool(std::span<const uint8_t>)> divert;

  Result<std::vector<uint8_t>> ReadPacket() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return fail(Error("use of closed network connection", ErrorKind::Closed));
  }
  Status WritePacket(std::span<const uint8_t> pkt) override {
    if (divert && divert(pkt)) return {};
    std::lock_guard lk(mu_);
    out_.emplace_back(pkt.begin(), pkt.end());
    cv_.notify_all();
    return {};
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // The first written packet matching pred (removed); nothing after 10 s.
  template <typename Pred>
  std::optional<std::vector<uint8_t>> take(Pred pred) {
    std::unique_lock lk(mu_);
    std::optional<std::vector<uint8_t>> got;
    cv_.wait_for(lk, 10s, [&] {
      for (auto it = out_.begin(); it != out_.end(); ++it) {
        if (pred(*it)) {
          got = std::move(*it);
          out_.erase(it);
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // Every written packet matching pred (removed), waiting up to `wait` for
  // the first one.
  template <typename Pred>
  std::vector<std::vector<uint8_t>> drain(Pred pred, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    std::vector<std::vector<uint8_t>> got;
    auto collect = [&] {
      for (auto it = out_.begin(); it != out_.end();) {
        if (pred(*it)) {
          got.push_back(std::move(*it));
          it = out_.erase(it);
        } else {
          ++it;
        }
      }
      return !got.empty();
    };
    cv_.wait_for(lk, wait, collect);
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
  bool closed_ = false;
};

// A TUN device holding kTunAddr with the fake range routed into it: the
// packets towards kTunAddr are written into it, and what the kernel sends
// into it is handed to `inject`.
class kernelLoop {
 public:
  bool open() {
    auto d = LinuxTun::Create("q7kt", 1400, LinuxTunOptions{.offload = false, .batchSize = 16});
    if (!d) {
      ADD_FAILURE() << d.error().message();
      return false;
    }
    dev_ = std::move(*d);
    for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                          {"ip", "addr", "add", "10.201.0.1/24", "dev", "q7kt"},
                                          {"ip", "link", "set", "q7kt", "up"},
                                          {"ip", "route", "add", "198.18.0.0/15", "dev", "q7kt"}}) {
      auto r = systemRunner().run(argv);
      if (!r.ok) {
        ADD_FAILURE() << argv[1] << " " << argv[2] << ": " << r.combined;
        return false;
      }
    }
    return true;
  }
  bool divert(std::span<const uint8_t> pkt) {
    if (pkt.size() < 20 || !std::equal(kTunAddr.begin(), kTunAddr.end(), pkt.begin() + 16)) return false;
    std::lock_guard lk(writeMu_);
    buf_.assign(kTunHeadroom, 0);
    buf_.insert(buf_.end(), pkt.begin(), pkt.end());
    std::span<uint8_t> one[1] = {buf_};
    (void)dev_->Write(one, kTunHeadroom);
    return true;
  }
  void start(std::function<void(std::span<const uint8_t>)> inject) {
    reader_ = std::jthread([this, inject = std::move(inject)] {
      std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(kTunHeadroom + 65535));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(store.size());
      for (;;) {
        auto n = dev_->Read(bufs, sizes, kTunHeadroom);
        if (!n) return;
        for (size_t i = 0; i < *n; ++i) inject(std::span<const uint8_t>(bufs[i]).subspan(kTunHeadroom, sizes[i]));
      }
    });
  }
  void close() {
    if (dev_) (void)dev_->Close();
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::unique_ptr<LinuxTun> dev_;
  std::mutex writeMu_;
  std::vector<uint8_t> buf_;
  std::jthread reader_;
};

struct dialRecord {
  Verdict v;
  uint16_t port;
  bool udp;
  // The destination's end as a bare descriptor. The outbound does not close it, so the test
  // decides when the destination hangs up.
  int peerFd;
};

class pairOutbound final : public Outbound {
 public:
  Result<std::unique_ptr<Conn>> DialTCP(const DialContext&, const Verdict& v, uint16_t port) override {
    return dial(v, port, false);
  }
  Result<std::unique_ptr<Conn>> DialUDP(const DialContext&, const Verdict& v, uint16_t port) override {
    return dial(v, port, true);
  }
  // index counts accepted dials from zero, in order. The record is returned as a copy because a
  // later dial may reallocate the vector.
  std::optional<dialRecord> waitDial(size_t index) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return dials_.size() > index; });
    if (dials_.size() <= index) return std::nullopt;
    return dials_[index];
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return dials_.size();
  }
  // Read without the lock, so set it before sending the traffic that causes the dial. Refused
  // dials are not recorded and do not raise count().
  bool refuse = false;

 private:
  Result<std::unique_ptr<Conn>> dial(const Verdict& v, uint16_t port, bool udp) {
    if (refuse) return fail(Error("dial tcp: connection refused"));
    int fds[2];
    // Datagram sockets keep UDP message borders, while a stream may merge or split writes as TCP
    // does. SOCK_NONBLOCK applies to both ends, so a test must poll its end before reading or be
    // ready for EAGAIN.
    if (::socketpair(AF_UNIX, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      return fail(Error("socketpair"));
    std::lock_guard lk(mu_);
    // The record appears before the gateway has its connection; bytes a test writes at once simply
    // wait in the socket buffer.
    dials_.push_back(dialRecord{v, port, udp, fds[1]});
    cv_.notify_all();
    return std::unique_ptr<Conn>(new socketConn(std::make_unique<Socket>(fds[0]), !udp));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<dialRecord> dials_;
};

// The fields of one client segment, in host byte order; buildTCP converts them.
struct tcpSeg {
  IPv4 src, dst;
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  std::vector<uint8_t> payload;
  uint16_t window = 65535;
};

inline std::vector<uint8_t> buildTCP(const tcpSeg& s) {
  // 40 is a 20-byte IP header plus a 20-byte TCP header; options are not supported, which the
  // fixed 0x45 and 0x50 below rely on.
  std::vector<uint8_t> p(40 + s.payload.size());
  p[0] = 0x45;
  storeBE16(p.data() + 2, static_cast<uint16_t>(p.size()));
  storeBE16(p.data() + 4, 0x4242);
  p[8] = 64;
  p[9] = 6;
  std::copy(s.src.begin(), s.src.end(), p.begin() + 12);
  std::copy(s.dst.begin(), s.dst.end(), p.begin() + 16);
  storeBE16(p.data() + 20, s.sport);
  storeBE16(p.data() + 22, s.dport);
  storeBE32(p.data() + 24, s.seq);
  storeBE32(p.data() + 28, s.ack);
  p[32] = 0x50;
  p[33] = s.flags;
  storeBE16(p.data() + 34, s.window);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + 40);
  setIPv4HeaderChecksum(p.data());
  // Summed last, with the checksum field at byte 36 still zero; any change to the segment after
  // this makes the checksum wrong.
  uint64_t sum = pseudoHeaderSumIPv4(p.data() + 12, p.data() + 16, 6, p.size() - 20);
  storeBE16(p.data() + 36, static_cast<uint16_t>(~checksumFold(checksumAdd(sum, p.data() + 20, p.size() - 20))));
  return p;
}

// A packet written by the gateway to `client:port` from `from:fromPort`.
inline auto sentTo(IPv4 from, uint16_t fromPort, IPv4 client, uint16_t port) {
  // Captures by value, so the predicate stays valid after the arguments are gone.
  return [=](const std::vector<uint8_t>& p) {
    if (p.size() < 28 || (p[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: 5 gives 20 bytes, which is where the ports begin.
    size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
    return std::equal(from.begin(), from.end(), p.begin() + 12) && std::equal(client.begin(), client.end(), p.begin() + 16) &&
           loadBE16(p.data() + hl) == fromPort && loadBE16(p.data() + hl + 2) == port;
  };
}

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = *NewFakeIP("198.18.0.0/15", 24h, &clock);
    engine = NewEngine(NewClassifier({"test"}, {}), pool);
    Classifier cls = NewClassifier({"test"}, {});
    link = std::make_shared<recordingLink>();
    outbound = std::make_shared<pairOutbound>();
    std::optional<IPv4> kernelAddr;
    if (kernelCoreRun()) {
      ASSERT_TRUE(tun.open());
      link->divert = [this](std::span<const uint8_t> p) { return tun.divert(p); };
      kernelAddr = kTunAddr;
    }
    auto g = Gateway::New(GatewayConfig{.engine = engine,
                                        .dns = NewDNSRewriter(pool, &cls),
                                        .link = link,
                                        .outbound = outbound,
                                        .mtu = 1400,
                                        .upstreamDNS = std::nullopt,
                                        .log = [this](const std::string& l) {
                                          std::lock_guard lk(logMu);
                                          logs.push_back(l);
                                        },
                                        .clock = &clock},
                          kernelAddr);
    ASSERT_TRUE(g) << g.error().message();
    gw = std::move(*g);
    gw->Start();
    if (kernelAddr) tun.start([this](std::span<const uint8_t> p) { gw->InjectPacket(p); });
  }
  void TearDown() override {
    if (gw) gw->Close();
    tun.close();
  }

  // Runs the three-way handshake; returns the gateway's initial sequence + 1.
  std::optional<uint32_t> handshake(IPv4 client, uint16_t cport, IPv4 dst, uint16_t dport, uint32_t iss = 1000) {
    // Flags 0x02 is SYN, 0x12 below is SYN with ACK, and 0x10 is ACK alone.
    gw->InjectPacket(buildTCP({client, dst, cport, dport, iss, 0, 0x02, {}}));
    auto synack = link->take(sentTo(dst, dport, client, cport));
    if (!synack) return std::nullopt;
    EXPECT_EQ((*synack)[33] & 0x12, 0x12);
    // A SYN uses up one sequence number, so an initial 1000 must be acknowledged as 1001. The
    // client's first data byte then carries iss + 1 too, since the closing ACK uses up none.
    EXPECT_EQ(loadBE32(synack->data() + 28), iss + 1);
    EXPECT_TRUE(transportChecksumOK(synack->data(), synack->size()));
    uint32_t theirs = loadBE32(synack->data() + 24) + 1;
    gw->InjectPacket(buildTCP({client, dst, cport, dport, iss + 1, theirs, 0x10, {}}));
    return theirs;
  }

  kernelLoop tun;  // the kernel-core run only
  // Comes first so that it is destroyed last: the pool and the gateway both receive its address.
  ManualClock clock;
  std::shared_ptr<FakeIP> pool;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<recordingLink> link;
  std::shared_ptr<pairOutbound> outbound;
  std::unique_ptr<Gateway> gw;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace q7::flow::testing

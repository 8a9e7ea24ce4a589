// The TCP relays as the hub runs them: back-pressure both ways, half-close,
// resets and closes from other threads, driven by a small TCP client made of
// hand-built segments and the destination's end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "unit/flow/gateway_fixture.h"

namespace q7::flow {
namespace {

using namespace testing;
const IPv4 kClient{10, 0, 0, 3};
constexpr size_t kSegment = 1360;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The client end of one TCP connection through the gateway: sends what it is
// given within the gateway's window, acknowledges what arrives and advertises
// only the room its reader has left.
class tcpPeer {
 public:
  tcpPeer(Gateway& gw, recordingLink& link, uint16_t cport, IPv4 dst, uint16_t dport)
      : gw_(gw), link_(link), cport_(cport), dst_(dst), dport_(dport) {}

  void established(uint32_t theirs) {
    rcvNxt_ = theirs;
    peerWnd_ = 65535;
  }
  void queue(const std::string& data) { out_ += data; }
  void queueFin() { wantFin_ = true; }
  void setReceiveRoom(size_t room) { room_ = room; }

  // Sends what the window allows and takes what arrived; true on progress.
  bool step(std::chrono::milliseconds wait) {
    bool moved = send();
    auto pkts = link_.drain(sentTo(dst_, dport_, kClient, cport_), wait);
    bool ackNeeded = false;
    for (auto& p : pkts) {
      moved = true;
      size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
      const uint8_t* t = p.data() + hl;
      uint8_t flags = t[13];
      if (flags & 0x04) {
        reset = true;
        continue;
      }
      if (flags & 0x10) {
        uint32_t ack = loadBE32(t + 8);
        if (static_cast<int32_t>(ack - una_) > 0) una_ = ack;
        peerWnd_ = loadBE16(t + 14);
      }
      size_t off = hl + static_cast<size_t>(t[12] >> 4) * 4;
      uint32_t seq = loadBE32(t + 4);
      size_t len = p.size() - off;
      // New bytes only: a retransmission may overlap what came before.
      uint32_t skip = rcvNxt_ - seq;
      if (len > 0) {
        ackNeeded = true;
        if (skip < len) {
          in.append(reinterpret_cast<const char*>(p.data() + off + skip), len - skip);
          rcvNxt_ += static_cast<uint32_t>(len - skip);
        }
      }
      if ((flags & 0x01) && seq + len == rcvNxt_ && !fin) {
        fin = true;
        ++rcvNxt_;
        ackNeeded = true;
      }
    }
    if (ackNeeded) ack();
    if (pkts.empty() && una_ != nxt()) {
      // Nothing came back: send the unacknowledged bytes again.
      if (++quiet_ >= 10) {
        sent_ = una_ - iss_ - 1;
        finSent_ = false;
        quiet_ = 0;
      }
    } else {
      quiet_ = 0;
    }
    return moved;
  }
  // The reader takes up to n bytes, opening the window by as much.
  size_t consume(size_t n) {
    size_t k = std::min(n, in.size() - consumed);
    consumed += k;
    if (k > 0) ack();
    return k;
  }
  void sendReset() { gw_.InjectPacket(buildTCP({kClient, dst_, cport_, dport_, nxt(), rcvNxt_, 0x14, {}})); }
  size_t ackedBytes() const { return static_cast<uint32_t>(una_ - iss_ - 1); }

  std::string in;
  size_t consumed = 0;
  bool fin = false, reset = false;

 private:
  uint32_t nxt() const { return iss_ + 1 + static_cast<uint32_t>(sent_) + (finSent_ ? 1 : 0); }
  uint16_t window() const {
    size_t unread = in.size() - consumed;
    return static_cast<uint16_t>(unread >= room_ ? 0 : std::min<size_t>(65535, room_ - unread));
  }
  void ack() { gw_.InjectPacket(buildTCP({kClient, dst_, cport_, dport_, nxt(), rcvNxt_, 0x10, {}, window()})); }
  bool send() {
    bool moved = false;
    for (;;) {
      size_t inFlight = static_cast<uint32_t>(nxt() - una_);
      if (sent_ >= out_.size() || inFlight >= peerWnd_) break;
      size_t len = std::min({kSegment, out_.size() - sent_, peerWnd_ - inFlight});
      std::vector<uint8_t> seg(out_.begin() + static_cast<long>(sent_), out_.begin() + static_cast<long>(sent_ + len));
      gw_.InjectPacket(buildTCP({kClient, dst_, cport_, dport_, nxt(), rcvNxt_, 0x18, seg, window()}));
      sent_ += len;
      moved = true;
    }
    if (wantFin_ && !finSent_ && sent_ == out_.size()) {
      gw_.InjectPacket(buildTCP({kClient, dst_, cport_, dport_, nxt(), rcvNxt_, 0x11, {}, window()}));
      finSent_ = true;
      moved = true;
    }
    return moved;
  }

  Gateway& gw_;
  recordingLink& link_;
  uint16_t cport_;
  IPv4 dst_;
  uint16_t dport_;
  uint32_t iss_ = 1000, una_ = 1001, rcvNxt_ = 0;
  size_t peerWnd_ = 0, sent_ = 0, room_ = 65535;
  bool wantFin_ = false, finSent_ = false;
  std::string out_;
  int quiet_ = 0;
};

// The destination's end: writes what it is given as fast as the socket
// takes it, reads at most `readStep` bytes per step.
struct destination {
  int fd;
  std::string out, in;
  size_t written = 0;
  bool wantShut = false, shut = false, eof = false, failed = false;
  bool step(size_t readStep) {
    bool moved = false;
    while (written < out.size()) {
      ssize_t n = ::send(fd, out.data() + written, out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
      moved = true;
    }
    if (wantShut && !shut && written == out.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = moved = true;
    }
    if (!eof && !failed && readStep > 0) {
      std::string b(readStep, '\0');
      ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        in.append(b.data(), static_cast<size_t>(n));
        moved = true;
      } else if (n == 0) {
        eof = moved = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed = moved = true;
      }
    }
    return moved;
  }
};

class RelayHub : public GatewayFixture {
 protected:
  struct flowPair {
    std::unique_ptr<tcpPeer> client;
    destination dest;
  };
  flowPair open(uint16_t cport, const std::string& name) {
    IPv4 fake = pool->Allocate(name);
    auto theirs = handshake(kClient, cport, fake, 80);
    EXPECT_TRUE(theirs);
    auto d = outbound->waitDial(dials++);
    EXPECT_TRUE(d);
    flowPair f{std::make_unique<tcpPeer>(*gw, *link, cport, fake, 80), destination{d ? d->peerFd : -1, {}, {}}};
    f.client->established(theirs.value_or(0));
    return f;
  }
  // Steps both ends until done() holds; false when nothing moves any more.
  template <typename Done>
  bool run(flowPair& f, size_t clientRead, size_t destRead, Done done) {
    for (int idle = 0; idle < 300;) {
      if (done()) return true;
      bool moved = f.client->step(std::chrono::milliseconds(5));
      moved |= f.client->consume(clientRead) > 0;
      moved |= f.dest.step(destRead);
      idle = moved ? 0 : idle + 1;
    }
    return done();
  }
  bool liveDropsTo(int64_t n) {
    for (int i = 0; i < 1000 && gw->Counters().live != n; ++i) ::usleep(5000);
    return gw->Counters().live == n;
  }
  size_t dials = 0;
};

// A megabyte each way with a slow reader on both sides: the relay holds
// back instead of buffering, and every byte arrives once and in order.
TEST_F(RelayHub, BulkBothWaysWithSlowReadersLosesNothing) {
  auto f = open(42000, "bulk.test");
  const std::string up = pattern(1 << 20, 1), down = pattern(1 << 20, 2);
  f.client->setReceiveRoom(16384);
  f.client->queue(up);
  f.dest.out = down;
  ASSERT_TRUE(run(f, 2048, 2048, [&] { return f.dest.in.size() >= up.size() && f.client->in.size() >= down.size(); }))
      << "up " << f.dest.in.size() << " down " << f.client->in.size();
  EXPECT_TRUE(f.dest.in == up);
  EXPECT_TRUE(f.client->in == down);
  EXPECT_EQ(gw->Counters().live, 1);
}

// Each side closing its sending half first: the other way goes on, the end
// of stream reaches the other side after the last byte, and the flow ends
// once both ways are done.
TEST_F(RelayHub, HalfCloseEitherWayFirst) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client closes first" : "destination closes first");
    auto f = open(clientFirst ? 42100 : 42101, clientFirst ? "hc1.test" : "hc2.test");
    const std::string request = pattern(50000, 3), response = pattern(70000, 4);
    if (clientFirst) {
      f.client->queue(request);
      f.client->queueFin();
      ASSERT_TRUE(run(f, 1 << 20, 1 << 20, [&] { return f.dest.eof; }));
      EXPECT_TRUE(f.dest.in == request);
      EXPECT_FALSE(f.client->fin);
      f.dest.out = response;
      f.dest.wantShut = true;
      ASSERT_TRUE(run(f, 1 << 20, 1 << 20, [&] { return f.client->fin; }));
      EXPECT_TRUE(f.client->in == response);
    } else {
      f.dest.out = response;
      f.dest.wantShut = true;
      ASSERT_TRUE(run(f, 1 << 20, 1 << 20, [&] { return f.client->fin; }));
      EXPECT_TRUE(f.client->in == response);
      EXPECT_FALSE(f.dest.eof);
      f.client->queue(request);
      f.client->queueFin();
      ASSERT_TRUE(run(f, 1 << 20, 1 << 20, [&] { return f.dest.eof; }));
      EXPECT_TRUE(f.dest.in == request);
    }
    EXPECT_TRUE(liveDropsTo(0));
    ::close(f.dest.fd);
  }
}

// A reset on either side mid-transfer ends the whole flow: the other side
// is closed and the flow's slot is given back.
TEST_F(RelayHub, ResetMidTransferEndsTheFlow) {
  {
    SCOPED_TRACE("client resets");
    auto f = open(42200, "rst1.test");
    f.dest.out = pattern(1 << 20, 5);
    f.client->setReceiveRoom(8192);
    ASSERT_TRUE(run(f, 0, 0, [&] { return f.client->in.size() >= 4096; }));
    f.client->sendReset();
    ASSERT_TRUE(run(f, 0, 1 << 16, [&] { return f.dest.eof || f.dest.failed; }));
    EXPECT_TRUE(liveDropsTo(0));
    ::close(f.dest.fd);
  }
  {
    SCOPED_TRACE("destination resets");
    auto f = open(42201, "rst2.test");
    f.client->queue(pattern(1 << 20, 6));
    // More than the stack's window and the relay's buffer: the rest waits
    // unread in the destination's socket.
    ASSERT_TRUE(run(f, 0, 0, [&] { return f.client->ackedBytes() >= (128u << 10); }));
    // Closing with unread bytes queued resets the socket pair.
    ::close(f.dest.fd);
    f.dest.fd = -1;
    ASSERT_TRUE(run(f, 1 << 20, 0, [&] { return f.client->fin || f.client->reset; }));
    EXPECT_TRUE(liveDropsTo(0));
  }
}

// The idle watchdog and eviction close a hub flow through the hub: both
// sides see their connection end.
TEST_F(RelayHub, EvictedFlowIsClosedOnBothSides) {
  std::vector<flowPair> flows;
  for (uint16_t i = 0; i < 128; ++i) flows.push_back(open(static_cast<uint16_t>(43000 + i), "evict.test"));
  ASSERT_TRUE(outbound->waitDial(127));
  for (int i = 0; i < 200 && gw->Counters().live < 128; ++i) ::usleep(10000);
  // One flow moves bytes after the others went quiet: it is not the stalest.
  clock.advance(6s);
  flows[0].client->queue("x");
  ASSERT_TRUE(run(flows[0], 1, 1, [&] { return flows[0].dest.in == "x"; }));
  flowPair extra = open(44000, "evict.test");
  EXPECT_EQ(gw->Counters().evicted, 1);
  int closed = 0;
  for (auto& f : flows) {
    f.dest.step(16);
    if (f.dest.eof) ++closed;
  }
  for (int i = 0; i < 200 && closed == 0; ++i) {
    ::usleep(5000);
    for (auto& f : flows)
      if (!f.dest.eof && f.dest.step(16) && f.dest.eof) ++closed;
  }
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(flows[0].dest.eof);
  for (auto& f : flows) {
    if (!f.dest.eof) continue;
    EXPECT_TRUE(run(f, 1, 0, [&] { return f.client->fin || f.client->reset; }));
  }
  // The newcomer relays.
  extra.client->queue("y");
  EXPECT_TRUE(run(extra, 1, 1, [&] { return extra.dest.in == "y"; }));
}

// Close with relays moving bytes: every destination sees its connection end,
// every flow slot is given back, and Close returns.
TEST_F(RelayHub, GatewayCloseEndsLiveFlows) {
  std::vector<flowPair> flows;
  for (uint16_t i = 0; i < 3; ++i) flows.push_back(open(static_cast<uint16_t>(45000 + i), "close.test"));
  for (auto& f : flows) {
    f.dest.out = pattern(1 << 20, 7);  // more than the pair and the stack hold
    f.client->queue(pattern(1 << 18, 8));
    ASSERT_TRUE(run(f, 0, 0, [&] { return !f.client->in.empty(); }));
  }
  EXPECT_EQ(gw->Counters().live, 3);
  EXPECT_TRUE(gw->Close());
  EXPECT_EQ(gw->Counters().live, 0);
  for (auto& f : flows) {
    for (int i = 0; i < 1000 && !f.dest.eof && !f.dest.failed; ++i) f.dest.step(1 << 16);
    EXPECT_TRUE(f.dest.eof || f.dest.failed);
  }
}

}  // namespace
}  // namespace q7::flow

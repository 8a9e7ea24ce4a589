// The kernel core's splice hub between pairs of TCP sockets on loopback:
// client app <-> (a | hub | b) <-> server app.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/socket.h"
#include "flow/conn.h"
#include "flow/splice_hub.h"

namespace q7::flow {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback TCP sockets: {connecting end, accepted end}.
std::pair<int, int> tcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(l, 1);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {c, s};
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::shared_ptr<socketConn> conn(int fd) { return std::make_shared<socketConn>(std::make_unique<Socket>(fd), true); }

struct hubRig {
  std::atomic<int64_t> clock{1};
  spliceHub hub{[this] { return clock.load(); }};
  hubRig() {
    EXPECT_TRUE(hub.open());
    hub.start();
  }
};

// One relayed flow of a hub: its two apps, its activity time, its end.
struct relayRig {
  spliceHub& hub;
  int clientApp, serverApp;
  uint64_t id = 0;
  std::shared_ptr<std::atomic<int64_t>> last = std::make_shared<std::atomic<int64_t>>(0);
  std::promise<void> endedP;
  std::future<void> done = endedP.get_future();
  explicit relayRig(spliceHub& h, std::pair<int, int> left = tcpPair(), std::pair<int, int> right = tcpPair())
      : hub(h), clientApp(left.first), serverApp(right.second) {
    EXPECT_TRUE(hub.adopt(conn(left.second), conn(right.first), last, [this] { endedP.set_value(); },
                          [this](uint64_t i) { id = i; }));
  }
  ~relayRig() {
    hub.requestClose(id);
    done.wait();
    ::close(clientApp);
    ::close(serverApp);
  }
  bool ended(std::chrono::seconds limit = 10s) { return done.wait_for(limit) == std::future_status::ready; }
};

// Megabytes both ways at once, each side writing before it reads: nothing
// lost, nothing reordered, and the relay ends once both sides closed.
TEST(SpliceHub, BulkBothWaysAtOnce) {
  hubRig h;
  relayRig r(h.hub);
  std::string up(3 << 20, 0), down(5 << 20, 0);
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13);
  auto side = [](int fd, const std::string& out) {
    std::jthread w([&] {
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(fd, out.data() + off, out.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    return readAll(fd);
  };
  auto gotDown = std::async(std::launch::async, side, r.clientApp, std::cref(up));
  std::string gotUp = side(r.serverApp, down);
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown.get() == down);
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(r.last->load(), 1);
}

// Either side half-closes first: the other sees the end of the stream and
// its answer still comes back.
TEST(SpliceHub, HalfCloseEitherWayFirst) {
  hubRig h;
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client first" : "server first");
    relayRig r(h.hub);
    int first = clientFirst ? r.clientApp : r.serverApp, second = clientFirst ? r.serverApp : r.clientApp;
    ASSERT_EQ(::write(first, "request", 7), 7);
    ::shutdown(first, SHUT_WR);
    EXPECT_EQ(readAll(second), "request");
    ASSERT_EQ(::write(second, "answer", 6), 6);
    ::shutdown(second, SHUT_WR);
    EXPECT_EQ(readAll(first), "answer");
    EXPECT_TRUE(r.ended());
  }
}

// A close from elsewhere (eviction, idle limit) ends an idle relay, and both
// apps see their connection end; stopping the hub ends the flows it has.
TEST(SpliceHub, CloseFromAnotherThreadEndsIt) {
  hubRig h;
  relayRig r(h.hub), other(h.hub);
  ASSERT_EQ(::write(r.clientApp, "x", 1), 1);
  char c;
  ASSERT_EQ(::read(r.serverApp, &c, 1), 1);
  h.clock = 42;
  EXPECT_FALSE(r.ended(0s));
  std::thread([&] { h.hub.requestClose(r.id); }).join();
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(readAll(r.serverApp), "");
  EXPECT_EQ(readAll(r.clientApp), "");
  EXPECT_EQ(r.last->load(), 1) << "only reads that move bytes count as activity";
  EXPECT_FALSE(other.ended(0s));
  EXPECT_EQ(h.hub.flowCount(), 1u);
  h.hub.stop();
  EXPECT_TRUE(other.ended());
  EXPECT_EQ(h.hub.flowCount(), 0u);
  EXPECT_FALSE(h.hub.adopt(conn(tcpPair().first), conn(tcpPair().first), other.last, [] {}));
}

// One thread relays every flow: a flow whose receiver reads nothing (its
// pipe and socket buffers full) holds up neither the others nor itself once
// the receiver reads again; a reset on one side ends only its own flow.
TEST(SpliceHub, AStalledFlowDoesNotHoldUpTheOthers) {
  hubRig h;
  relayRig stalled(h.hub), busy(h.hub), reset(h.hub);
  std::string big(8 << 20, 'z');
  std::jthread writer([&] {
    for (size_t off = 0; off < big.size();) {
      ssize_t n = ::write(stalled.clientApp, big.data() + off, big.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(stalled.clientApp, SHUT_WR);
  });
  std::this_thread::sleep_for(200ms);  // the stalled way fills up
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::write(busy.clientApp, "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(::recv(busy.serverApp, buf, 4, MSG_WAITALL), 4);
  }
  linger l{1, 0};
  ::setsockopt(reset.serverApp, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(reset.serverApp);
  reset.serverApp = ::socket(AF_INET, SOCK_STREAM, 0);  // for the rig's own close
  EXPECT_TRUE(reset.ended());
  EXPECT_EQ(readAll(reset.clientApp), "");
  EXPECT_FALSE(busy.ended(0s));
  EXPECT_EQ(readAll(stalled.serverApp).size(), big.size());
}

}  // namespace
}  // namespace q7::flow

// The kernel core's relay between two TCP sockets on loopback: client app
// <-> (a | relay | b) <-> server app.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "flow/kernel_tcp.h"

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

struct relayRig {
  int clientApp, serverApp;
  Socket a, b;
  std::atomic<int64_t> last{0};
  std::atomic<int64_t> clock{1};
  std::future<void> done;
  relayRig(std::pair<int, int> left = tcpPair(), std::pair<int, int> right = tcpPair())
      : clientApp(left.first), serverApp(right.second), a(left.second), b(right.first) {
    done = std::async(std::launch::async, [this] { spliceRelay(a, b, last, [this] { return clock.load(); }); });
  }
  ~relayRig() {
    a.close();
    b.close();
    done.wait();
    ::close(clientApp);
    ::close(serverApp);
  }
  bool ended(std::chrono::seconds limit = 10s) { return done.wait_for(limit) == std::future_status::ready; }
};

// Megabytes both ways at once, each side writing before it reads: nothing
// lost, nothing reordered, and the relay ends once both sides closed.
TEST(SpliceRelay, BulkBothWaysAtOnce) {
  relayRig r;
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
  EXPECT_EQ(r.last.load(), 1);
}

// Either side half-closes first: the other sees the end of the stream and
// its answer still comes back.
TEST(SpliceRelay, HalfCloseEitherWayFirst) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client first" : "server first");
    relayRig r;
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

// A close from elsewhere (eviction, idle limit, the gateway's Close) ends an
// idle relay, and both apps see their connection end.
TEST(SpliceRelay, CloseFromAnotherThreadEndsIt) {
  relayRig r;
  ASSERT_EQ(::write(r.clientApp, "x", 1), 1);
  char c;
  ASSERT_EQ(::read(r.serverApp, &c, 1), 1);
  r.clock = 42;
  EXPECT_FALSE(r.ended(0s));
  r.a.close();
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(readAll(r.serverApp), "");
  EXPECT_EQ(r.last.load(), 1) << "only reads that move bytes count as activity";
}

}  // namespace
}  // namespace q7::flow

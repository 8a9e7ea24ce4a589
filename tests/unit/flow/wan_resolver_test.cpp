// The WAN resolver against a name server of the test's own on loopback that
// answers badly in each of the ways a real one (or the path to it) can.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "flow/outbound.h"
#include "unit/flow/dns_builders.h"

namespace q7::flow {
namespace {

using namespace std::chrono_literals;
using testing::dnsQuery;
using datagrams = std::vector<std::vector<uint8_t>>;

size_t questionEnd(const std::vector<uint8_t>& q) {
  size_t i = 12;
  while (i < q.size() && q[i] != 0) i += 1 + q[i];
  return std::min(i + 5, q.size());
}

// A response to q: its header and question, then one A record per address
// whose name points back at the question.
std::vector<uint8_t> answer(const std::vector<uint8_t>& q, std::vector<IPv4> addrs, uint8_t flags1 = 0x81) {
  std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<long>(questionEnd(q)));
  r[2] = flags1;
  r[3] = 0x80;
  storeBE16(r.data() + 6, static_cast<uint16_t>(addrs.size()));
  storeBE16(r.data() + 8, 0);
  storeBE16(r.data() + 10, 0);
  for (const auto& a : addrs) {
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    r.insert(r.end(), a.begin(), a.end());
  }
  return r;
}

const IPv4 kLoopback{127, 0, 0, 1};

// UDP and TCP on one loopback port. Each UDP query gets what `udp` makes of
// it; each TCP query a whole answer with 127.0.0.1.
class fakeNameServer {
 public:
  explicit fakeNameServer(std::function<datagrams(const std::vector<uint8_t>&)> udp) : udp_(std::move(udp)) {
    for (int i = 0; i < 20 && tcpFd_ < 0; ++i) {
      udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      ::bind(udpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::getsockname(udpFd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(t, 4) == 0) {
        tcpFd_ = t;
      } else {
        ::close(t);
        ::close(udpFd_);
      }
    }
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~fakeNameServer() {
    thread_.request_stop();
    thread_.join();
    ::close(udpFd_);
    ::close(tcpFd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int tcpQueries() const { return tcpQueries_.load(); }
  bool busy() const { return busy_.load(); }
 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p[2] = {{udpFd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) onUDP();
      if (p[1].revents & POLLIN) onTCP();
    }
  }
  void onUDP() {
    std::vector<uint8_t> q(512);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(udpFd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) return;
    q.resize(static_cast<size_t>(n));
    for (const auto& d : udp_(q)) ::sendto(udpFd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
  void onTCP() {
    busy_ = true;
    int c = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint8_t lenBuf[2];
      if (::recv(c, lenBuf, 2, MSG_WAITALL) == 2) {
        std::vector<uint8_t> q(loadBE16(lenBuf));
        if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
          ++tcpQueries_;
          auto r = answer(q, {kLoopback});
          std::vector<uint8_t> framed;
          appendBE16(framed, static_cast<uint16_t>(r.size()));
          framed.insert(framed.end(), r.begin(), r.end());
          (void)::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
    busy_ = false;
  }

  std::function<datagrams(const std::vector<uint8_t>&)> udp_;
  int udpFd_ = -1, tcpFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> tcpQueries_{0};
  std::atomic<bool> busy_{false};
  std::jthread thread_;
};

std::set<int> openFds() {
  std::set<int> listed, out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) listed.insert(std::stoi(e.path().filename()));
  for (int fd : listed)  // not the listing's own descriptor, closed by now
    if (::fcntl(fd, F_GETFD) != -1) out.insert(fd);
  return out;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct badAnswer {
  const char* name;
  std::function<datagrams(const std::vector<uint8_t>&)> udp;
  bool resolves;  // to 127.0.0.1
  int tcpQueries;
};

const badAnswer kBadAnswers[] = {
    {"truncated, asked again over TCP",
     [](const auto& q) { return datagrams{answer(q, {}, 0x83)}; }, true, 1},
    {"wrong id",
     [](const auto& q) {
       auto r = answer(q, {kLoopback});
       r[0] ^= 0xFF;
       return datagrams{r};
     },
     false, 0},
    {"wrong question",
     [](const auto& q) {
       auto other = dnsQuery("other.example", 1, 1, 0x01, loadBE16(q.data()));
       return datagrams{answer(other, {kLoopback})};
     },
     false, 0},
    {"short", [](const auto& q) { return datagrams{{q.begin(), q.begin() + 5}}; }, false, 0},
    {"compression loop in the answer",
     [](const auto& q) {
       auto r = answer(q, {kLoopback});
       size_t rr = questionEnd(q);  // the record's name points at itself
       r[rr] = static_cast<uint8_t>(0xC0 | rr >> 8);
       r[rr + 1] = static_cast<uint8_t>(rr);
       return datagrams{r};
     },
     false, 0},
    {"ignored answers, then the right one",
     [](const auto& q) {
       auto wrong = answer(q, {IPv4{192, 0, 2, 1}});
       wrong[1] ^= 0xFF;
       return datagrams{{q.begin(), q.begin() + 3}, wrong, answer(q, {kLoopback})};
     },
     true, 0},
};

// Every odd answer ends the lookup within its limit (asked again over TCP
// when truncated), and leaves no socket and no thread behind.
TEST(WANResolver, BadAnswersNeitherHangNorLeak) {
  for (const auto& c : kBadAnswers) {
    SCOPED_TRACE(c.name);
    fakeNameServer ns(c.udp);
    auto r = std::make_shared<wanResolver>(std::vector<std::string>{ns.addr()}, "");
    auto fds = openFds();
    size_t threads = threadCount();
    auto lookup = std::async(std::launch::async, [&] { return r->LookupIPv4("big.dom.example", 1000ms); });
    if (lookup.wait_for(10s) != std::future_status::ready) {
      // A lookup stuck in a read cannot be called back: end the run here.
      std::fprintf(stderr, "%s: the lookup hung\n", c.name);
      std::_Exit(1);
    }
    auto got = lookup.get();
    if (c.resolves) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().str(), "127.0.0.1");
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_EQ(ns.tcpQueries(), c.tcpQueries);
    for (int i = 0; i < 100 && ns.busy(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openFds(), fds);
    // The lookup's own thread has handed its result over but may not have
    // exited yet (slowly so under an emulator): wait for it, not for a leak.
    // The count taken before may itself have held the previous case's
    // thread on its way out, so a leak is more threads, not a different
    // number.
    for (int i = 0; i < 200 && threadCount() > threads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(threadCount(), threads);
  }
}

// A name whose UDP answer is truncated: the dial resolves it over TCP and
// the connection carries bytes both ways.
TEST(DirectOutbound, TruncatedAnswerStillDials) {
  fakeNameServer ns(kBadAnswers[0].udp);
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(l, 1);
  directOutbound ob("", std::make_shared<wanResolver>(std::vector<std::string>{ns.addr()}, ""));
  Verdict v{RouteDirect, "big.dom.example", parseIP("198.18.0.7"), true};
  auto c = ob.DialTCP(DialContext{{}, std::chrono::steady_clock::now() + 5s}, v, ntohs(sa.sin_port));
  ASSERT_TRUE(c) << c.error().message();
  int peer = ::accept(l, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((*c)->Write(reinterpret_cast<const uint8_t*>("ping"), 4));
  char buf[8] = {};
  ASSERT_EQ(::recv(peer, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
  uint8_t back[8];
  auto n = (*c)->Read(back, sizeof back);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(back, back + *n), "pong");
  (*c)->Close();
  ::close(peer);
  ::close(l);
  EXPECT_EQ(ns.tcpQueries(), 1);
}

}  // namespace
}  // namespace q7::flow

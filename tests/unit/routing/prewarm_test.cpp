/*
 * Checks how direct host names are resolved ahead of use: which policy entries count as hosts,
 * which tunnel DNS server is asked, and how lookups feed the route hook. The first two are plain
 * functions tested on lists. The lookups run against HoldingDNS, a loopback server with its own
 * thread, whose port each test passes in PrewarmOptions. The server's counters are then compared
 * with what the hook received.
 */
#include "routing/prewarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace q7 {
namespace {

using namespace std::chrono_literals;

TEST(ConcreteDirectHosts, OnlyPlainNames) {
  // Entries are trimmed, lowercased and lose one trailing dot, so " Ya.RU. " becomes a duplicate
  // of "ya.ru" and "mail.ru.." keeps a dot. Results stay in order of first appearance.
  EXPECT_EQ(concreteDirectHosts({" Ya.RU. ", "ya.ru", ".ru", "*.example.ru", "domain:x.ru", "regexp:.*\\.ru",
                                 "full:a.ru", "a/b.ru", "1.2.3.4", "2001:db8::1", "localhost", "", ".", "mail.ru..",
                                 "gosuslugi.ru"}),
            (std::vector<std::string>{"ya.ru", "mail.ru.", "gosuslugi.ru"}));
  // The cap keeps the first names of the list: 200 go in, and the last one kept is number 127.
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("h" + std::to_string(i) + ".ru");
  auto hosts = concreteDirectHosts(many);
  ASSERT_EQ(hosts.size(), kPrewarmMaxHosts);
  EXPECT_EQ(hosts.back(), "h127.ru");
}

TEST(TunnelDNSAddr, FirstIPv4Entry) {
  EXPECT_EQ(tunnelDNSAddr({"dns.example", "2001:db8::53", " 10.8.0.1 ", "10.8.0.2"}), "10.8.0.1:53");
  // An IPv4-mapped address counts as IPv4 but keeps its IPv6 spelling, hence the brackets before
  // the port.
  EXPECT_EQ(tunnelDNSAddr({"::ffff:10.8.0.1"}), "[::ffff:10.8.0.1]:53");
  EXPECT_EQ(tunnelDNSAddr({"2001:db8::53", "dns.example"}), "");
  EXPECT_EQ(tunnelDNSAddr({}), "");
}

// A UDP name server on loopback that holds its answers back until six
// queries wait or the queries stop coming for a moment, and records the most
// it ever held at once. Each name answers with two addresses; "silent" names
// get no answer at all.
class HoldingDNS {
 public:
  HoldingDNS() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was bound as zero, so the kernel chose a free one; it is read back before the
    // thread starts.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  // The descriptor is closed only after the join, so the thread never polls a closed one. Joining
  // can take one poll timeout, 200 ms.
  ~HoldingDNS() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;
  std::atomic<size_t> maxHeld{0}, queries{0};
  std::mutex mu;
  std::set<std::string> names;

 private:
  struct held {
    std::vector<uint8_t> q;
    sockaddr_in from;
  };
  static std::string qname(const std::vector<uint8_t>& q) {
    std::string name;
    // Labels follow the 12-byte header, each after its length byte, up to a zero byte.
    for (size_t p = 12; p < q.size() && q[p] != 0; p += q[p] + 1) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[p + 1]), q[p]);
    }
    return name;
  }
  void answer(const held& h) {
    std::vector<uint8_t> r = h.q;
    std::string name = qname(h.q);
    if (name.rfind("silent", 0) == 0) return;
    // The reply is an edited copy of the query, so id and question match: flags 0x8180 mark a
    // successful response, and the answer count becomes 2.
    r[2] = 0x81;
    r[3] = 0x80;
    r[6] = 0;
    r[7] = 2;
    r[8] = r[9] = r[10] = r[11] = 0;  // no authority or additional records
    size_t end = 12;
    while (h.q[end] != 0) end += h.q[end] + 1;
    // Keeps the closing zero byte plus type and class, and cuts what follows. For host0.ru the
    // labels take 9 bytes, so end is 21 and 26 bytes remain.
    r.resize(end + 5);
    for (uint8_t last : {uint8_t(1), uint8_t(2)}) {
      // An A record whose name points back to offset 12. The third address byte is the name's
      // length, which lets a test tell groups of hosts apart.
      uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, static_cast<uint8_t>(name.size()), last};
      r.insert(r.end(), rr, rr + sizeof rr);
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&h.from), sizeof h.from);
  }
  void serve(std::stop_token st) {
    std::vector<held> waiting;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout serves twice: it releases a group smaller than six, and it lets the loop
      // notice a stop request.
      int n = ::poll(&p, 1, 200);
      if (n > 0) {
        held h{std::vector<uint8_t>(512), {}};
        socklen_t len = sizeof h.from;
        ssize_t got = ::recvfrom(fd_, h.q.data(), h.q.size(), 0, reinterpret_cast<sockaddr*>(&h.from), &len);
        // 17 bytes is the smallest question: header, empty name, type and class. A failed receive,
        // -1, is skipped here too.
        if (got < 17) continue;
        h.q.resize(static_cast<size_t>(got));
        ++queries;
        {
          std::lock_guard lk(mu);
          names.insert(qname(h.q));
        }
        waiting.push_back(std::move(h));
        maxHeld = std::max(maxHeld.load(), waiting.size());
        if (waiting.size() < kPrewarmInFlight) continue;
      }
      for (const auto& w : waiting) answer(w);
      waiting.clear();
    }
  }
  int fd_ = -1;
  std::jthread thread_;
};

TEST(Prewarm, AtMostSixLookupsInFlight) {
  HoldingDNS dns;
  std::vector<std::string> hosts;
  for (int i = 0; i < 20; ++i) hosts.push_back("host" + std::to_string(i) + ".ru");
  std::mutex mu;
  // A multiset, because ten hosts share each address and a set would hide the repeats.
  std::multiset<std::string> routes;
  DirectRouteHook hook = [&](const std::string& r) {
    std::lock_guard lk(mu);
    routes.insert(r);
  };
  size_t n = prewarmDirectDomains({}, hook, hosts, {"dns.example", "127.0.0.1"}, nullptr,
                                  PrewarmOptions{.port = dns.port, .lookupLimit = 10s});
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(routes.size(), 40u);
  EXPECT_EQ(routes.count("10.9.8.1/32"), 10u);  // host0.ru .. host9.ru: 8 bytes of name
  EXPECT_EQ(routes.count("10.9.9.2/32"), 10u);  // host10.ru .. host19.ru
  EXPECT_LE(dns.maxHeld.load(), kPrewarmInFlight);
  // Lookups made one after another would never leave two queries waiting together.
  EXPECT_GE(dns.maxHeld.load(), 2u);
  EXPECT_EQ(dns.names.size(), 20u);
}

// No answers: every lookup ends at its limit and contributes nothing; a
// cancelled context starts no lookups.
TEST(Prewarm, SilentServerAndCancelledContext) {
  HoldingDNS dns;
  std::atomic<int> calls{0};
  DirectRouteHook hook = [&](const std::string&) { ++calls; };
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) hosts.push_back("silent" + std::to_string(i) + ".ru");
  size_t n = prewarmDirectDomains({}, hook, hosts, {"127.0.0.1"}, nullptr,
                                  PrewarmOptions{.port = dns.port, .lookupLimit = 300ms});
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(calls, 0);
  // Eight names exceed the six slots, so the last two are asked only once earlier lookups have run
  // out of time.
  EXPECT_GE(dns.queries.load(), 8u);

  std::stop_source cancelled;
  cancelled.request_stop();
  // The server has already counted the first round, so the check is for no increase.
  size_t before = dns.queries;
  n = prewarmDirectDomains(cancelled.get_token(), hook, {"a.ru", "b.ru"}, {"127.0.0.1"}, nullptr,
                           PrewarmOptions{.port = dns.port});
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dns.queries.load(), before);
}

// The host is usable but neither server entry is IPv4, so the call must log one line and return
// without touching the hook.
TEST(Prewarm, NoIPv4ServerIsSkipped) {
  std::vector<std::string> log;
  size_t n = prewarmDirectDomains({}, [](const std::string&) { FAIL(); }, {"ya.ru"}, {"2001:db8::53", "dns.example"},
                                  [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"ru-direct: prewarm skipped — no tunnel DNS server in policy"}));
}

}  // namespace
}  // namespace q7

/*
 * Tests the pieces around the gateway: resolver lists read from files, the address chosen for a
 * dial, direct dialing, batched TUN writes and the start-up self-test. Most are plain calls on
 * small inputs, with files written to a temporary directory. The self-test cases share a fixture
 * that starts a real router but replaces the DNS lookup and the clock, so attempts that wait
 * seconds finish at once. They then compare the recorded lookups and log lines word for word.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "flow/outbound.h"
#include "flow/startup.h"
#include "unit/flow/dns_builders.h"
#include "unit/flow/gateway_fixture.h"

namespace q7::flow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch directory that lives as long as the object. The process id and a counter make its
// name, so parallel test processes and several objects in one process stay apart; paths from
// write() are gone once it is destroyed.
struct tempFiles {
  fs::path dir;
  tempFiles() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("q7-flow-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir);
  }
  ~tempFiles() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // its path is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

const std::vector<std::string> kFallbacks = {"77.88.8.8:53", "8.8.8.8:53"};

TEST(WANResolvers, FilesThenFallbacks) {
  tempFiles t;
  auto a = t.write("a", "nameserver 127.0.0.1\nnameserver ::1\nnameserver 192.0.2.53\n# nameserver 192.0.2.9\n"
                        "nameserver\nnameserver bogus\nsearch lan\n");
  // Extra spaces are accepted, the address already found in the first file is not listed twice,
  // and the IPv4-mapped IPv6 form turns into plain 192.0.2.54.
  auto b = t.write("b", "  nameserver   192.0.2.53 \nnameserver ::ffff:192.0.2.54\n");
  EXPECT_EQ(wanResolvers({a, b}, kFallbacks),
            (std::vector<std::string>{"192.0.2.53:53", "192.0.2.54:53", "77.88.8.8:53", "8.8.8.8:53"}));
  // A file that cannot be found is no error; it just adds nothing ahead of the fallbacks.
  EXPECT_EQ(wanResolvers({(t.dir / "missing").string()}, kFallbacks), kFallbacks);
}

TEST(WANResolver, ConnectionsRotate) {
  wanResolver r({"a:53", "b:53", "c:53"}, "");
  EXPECT_EQ(r.nextServer(), "a:53");
  EXPECT_EQ(r.nextServer(), "b:53");
  EXPECT_EQ(r.nextServer(), "c:53");
  EXPECT_EQ(r.nextServer(), "a:53");
}

TEST(Target, NameForFakeAddressForReal) {
  Verdict fake{RouteDirect, "example.com", parseIP("198.18.0.3"), true};
  EXPECT_EQ(*target(fake, 443), "example.com:443");
  // With a real address the name is ignored, even when one is known.
  Verdict real{RouteTunnel, "named.example", parseIP("203.0.113.9"), false};
  EXPECT_EQ(*target(real, 443), "203.0.113.9:443");
  Verdict gone{RouteTunnel, "", parseIP("198.18.0.4"), true};
  EXPECT_EQ(target(gone, 80).error().message(), "flow: fake destination without a domain");
  Verdict none{};
  EXPECT_EQ(target(none, 80).error().message(), "flow: invalid destination");
  // The brackets keep the address's own colons apart from the one before the port.
  Verdict v6{RouteTunnel, "", parseIP("2001:db8::1"), false};
  EXPECT_EQ(*target(v6, 443), "[2001:db8::1]:443");
}

// The target test above shows that such an address can be formatted, yet the direct outbound has
// to answer it with an error.
TEST(DirectOutbound, IPv6DestinationIsNotDialed) {
  directOutbound ob("");
  Verdict v6{RouteTunnel, "", parseIP("2001:db8::1"), false};
  auto c = ob.DialTCP(DialContext{{}, std::chrono::steady_clock::now() + 1s}, v6, 443);
  EXPECT_FALSE(c);
}

TEST(DirectOutbound, DialsAddressOnLoopback) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then stores it back
  // in sa for the dial below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(l, 1);
  directOutbound ob("");
  Verdict v{RouteDirect, "ignored.example", parseIP("127.0.0.1"), false};
  // Nobody calls accept: the kernel completes the connection from the listen backlog. The dial
  // must use the address, as the verdict is not marked fake.
  auto c = ob.DialTCP(DialContext{{}, std::chrono::steady_clock::now() + 5s}, v, ntohs(sa.sin_port));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->Close();
  ::close(l);
}

// A TUN device that records each write call: its packets, after the headroom.
class recordingTun final : public TunDevice {
 public:
  Result<std::string> Name() override { return std::string("q7"); }
  Result<int> MTU() override { return 1400; }
  // The three-packet batch below is still expected in a single Write, whatever this says.
  int BatchSize() override { return 1; }
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return fail("tun read: device closed", ErrorKind::Closed);
  }
  // Copies each packet without its headroom, because the writer may reuse its buffers for the next
  // batch. A refused write returns before anything is recorded.
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (refuse) return fail("write tun: refused");
    auto& call = calls.emplace_back();
    for (auto b : bufs) {
      EXPECT_EQ(offset, kTunHeadroom);
      call.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    }
    return bufs.size();
  }
  Status Close() override { return {}; }
  std::vector<std::vector<std::vector<uint8_t>>> calls;
  bool refuse = false;
};

// A batch is one device write, packets whole and in order, also when a
// later batch is smaller than the buffers it reuses; a device error comes back.
TEST(TUNPacketBatchWriter, OneWritePerBatchInOrder) {
  recordingTun tun;
  auto write = NewTUNPacketBatchWriter(tun);
  const std::vector<std::vector<uint8_t>> first = {std::vector<uint8_t>(1400, 0xA1), {0x45, 1, 2},
                                                   std::vector<uint8_t>(60, 0xC3)};
  const std::vector<std::vector<uint8_t>> second = {{0x45, 9}};
  ASSERT_TRUE(write(first));
  ASSERT_TRUE(write(second));
  ASSERT_TRUE(write({}));
  ASSERT_EQ(tun.calls.size(), 2u) << "an empty batch writes nothing";
  EXPECT_EQ(tun.calls[0], first);
  EXPECT_EQ(tun.calls[1], second);
  tun.refuse = true;
  auto st = write(second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write tun: refused");
}

TEST(SelfTestDomain, Choices) {
  // A bare zone is passed over when a later entry is a full name that can be looked up as it
  // stands.
  EXPECT_EQ(selfTestDomain({"ru", "example.org"}), "example.org");
  // Each spelling comes down to the zone ru, whatever its prefix, dots or case, and gets a test
  // label put in front.
  for (const char* e : {"ru", ".ru", "*.ru", "domain:ru", "suffix:ru", "RU."})
    EXPECT_EQ(selfTestDomain({e}), "q7-selftest.ru") << e;
  EXPECT_EQ(selfTestDomain({"regexp:.*", "10.0.0.1", "a/b"}), "");
}

TEST(SelfTestDNSServers, LoopbackFirstThenThreeMore) {
  tempFiles t;
  auto f = t.write("resolv.conf", "nameserver 127.0.0.1\nnameserver 10.0.0.1\nnameserver ::1\nnameserver 10.0.0.2\n"
                                  "nameserver 10.0.0.3\nnameserver 10.0.0.4\nnameserver 10.0.0.5\n");
  EXPECT_EQ(selfTestDNSServers(f),
            (std::vector<std::string>{"127.0.0.1:53", "10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53"}));
  EXPECT_EQ(selfTestDNSServers((t.dir / "none").string()), (std::vector<std::string>{"127.0.0.1:53"}));
}

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewFlowRouter({"ru"}, {}, std::make_shared<testing::pairOutbound>(),
                           [](std::span<const uint8_t>) { return Status{}; }, 1400, {});
    ASSERT_TRUE(r);
    router = std::move(*r);
    // Replaced before Start, so the router never runs with its normal injection.
    router->setInjectForTest([](std::span<const uint8_t>) {});
    router->Start();
  }
  // Runs the self-test against two servers with `answer` as the DNS reply, and returns its
  // verdict. Each lookup is noted as name@server@seconds, counted from the clock's start, so "@5"
  // means five virtual seconds went by first. Without a stop source from the caller, one that is
  // never triggered is used.
  bool run(std::function<Result<std::vector<IPv4>>(const std::string&, const std::string&)> answer,
           std::stop_source* stop = nullptr) {
    SelfTestOptions o;
    o.clock = &clock;
    o.servers = std::vector<std::string>{"127.0.0.1:53", "10.0.0.1:53"};
    o.lookup = [&, answer](const std::string& n, const std::string& s, std::stop_token) {
      std::lock_guard lk(mu);
      lookups.push_back(n + "@" + s + "@" + std::to_string(clock.now().time_since_epoch() / 1s - start));
      return answer(n, s);
    };
    std::stop_source own;
    auto& src = stop ? *stop : own;
    return flowSelfTest(src.get_token(), *router, {"ru"}, [&](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    }, o);
  }
  // Sleeping moves this clock at once: the attempts run in virtual time.
  struct jumpClock final : Clock {
    WallTime t{std::chrono::seconds(1700000000)};
    WallTime now() const override { return t; }
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token st) override {
      // A stop makes the sleep report false and leaves the time unchanged; otherwise the full wait
      // passes at once.
      if (st.stop_requested()) return false;
      t += std::chrono::duration_cast<WallTime::duration>(d);
      return true;
    }
  } clock;
  // Must stay below clock: members are initialized in order of declaration, and this one reads it.
  int64_t start = clock.now().time_since_epoch() / 1s;
  std::unique_ptr<FlowRouter> router;
  std::mutex mu;
  std::vector<std::string> logs, lookups;
};

TEST_F(SelfTest, FakeAnswerConfirms) {
  EXPECT_TRUE(run([](const std::string&, const std::string& s) -> Result<std::vector<IPv4>> {
    // An error from the first server does not end the attempt. The second is asked at the same
    // virtual second, and its fake address is enough, so no failure is logged.
    if (s == "127.0.0.1:53") return fail("lookup q7-selftest.ru: no such host");
    return std::vector<IPv4>{{198, 18, 0, 1}};
  }));
  EXPECT_EQ(lookups, (std::vector<std::string>{"q7-selftest.ru@127.0.0.1:53@5", "q7-selftest.ru@10.0.0.1:53@5"}));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "flow-router: self-test OK — q7-selftest.ru → 198.18.0.1 (перехват DNS подтверждён через 10.0.0.1:53)"}));
}

TEST_F(SelfTest, FiveRealAnswersFail) {
  EXPECT_FALSE(run([](const std::string&, const std::string&) -> Result<std::vector<IPv4>> {
    return std::vector<IPv4>{{10, 9, 9, 9}};
  }));
  // One line per attempt, not per lookup, although both servers answer each time.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0], "flow-router: self-test попытка 1/5: q7-selftest.ru ответил реальным адресом, не FakeIP");
  EXPECT_EQ(logs[4], "flow-router: self-test попытка 5/5: q7-selftest.ru ответил реальным адресом, не FakeIP");
  // Every attempt is preceded by a five-second wait, so the fifth happens at 5 × 5 = 25.
  EXPECT_EQ(lookups.back(), "q7-selftest.ru@10.0.0.1:53@25");
}

TEST_F(SelfTest, ErrorsAreReportedPerAttempt) {
  EXPECT_FALSE(run([](const std::string&, const std::string& s) -> Result<std::vector<IPv4>> {
    return fail("lookup q7-selftest.ru on " + s + ": timeout");
  }));
  ASSERT_EQ(logs.size(), 5u);
  // Both servers fail, but the line carries only the error of the last one asked.
  EXPECT_EQ(logs[2], "flow-router: self-test попытка 3/5: lookup q7-selftest.ru on 10.0.0.1:53: timeout");
}

TEST_F(SelfTest, LiveInterceptedQueryConfirms) {
  // A real query for a direct name seen before the first attempt.
  auto query = [] {
    // A 12-byte DNS header with id 1, recursion desired and one question, then the name as
    // length-prefixed labels ending in a zero, then type A and class IN.
    std::vector<uint8_t> m = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'v', 'k', 2, 'r', 'u', 0, 0, 1, 0, 1};
    return testing::ipv4Packet(17, {192, 168, 1, 2}, {1, 1, 1, 1}, 999, 53, m);
  }();
  // The router has to take this packet for itself; that is the one query the log line counts. It
  // confirms interception even though the lookups in run() would give a real address.
  ASSERT_TRUE(router->Consumes(query));
  EXPECT_TRUE(run([](const std::string&, const std::string&) -> Result<std::vector<IPv4>> {
    return std::vector<IPv4>{{10, 9, 9, 9}};
  }));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "flow-router: self-test OK — движок уже перехватил 1 DNS-запрос(ов) из живого трафика"}));
}

TEST_F(SelfTest, SkippedWithoutTestNameAndYesOnCancel) {
  std::vector<std::string> got;
  // With no name to probe, the test is skipped and counts as passed, so start-up is not held back
  // by a policy without domains.
  EXPECT_TRUE(flowSelfTest({}, *router, {"regexp:x"}, [&](const std::string& l) { got.push_back(l); }));
  EXPECT_EQ(got, (std::vector<std::string>{"flow-router: self-test пропущен — в политике нет доменного правила для пробы"}));
  std::stop_source stop;
  stop.request_stop();
  // A stop requested beforehand also gives true and leads to no lookup: being cancelled is not a
  // failed test.
  EXPECT_TRUE(run([](const std::string&, const std::string&) -> Result<std::vector<IPv4>> { return fail("x"); }, &stop));
  EXPECT_TRUE(lookups.empty());
}

}  // namespace
}  // namespace q7::flow

#include <gtest/gtest.h>

#include "flow/flow_router.h"
#include "flow/kernel_tcp.h"
#include "unit/flow/dns_builders.h"
#include "unit/flow/gateway_fixture.h"

namespace q7::flow {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One direct suffix and one proxy-listed name below it, so names ending in ru can be tested on
    // both sides.
    auto r = NewFlowRouter({"ru"}, {"proxy.ru"}, std::make_shared<pairOutbound>(),
                           [this](std::span<const uint8_t> p) {
                             std::lock_guard lk(mu);
                             // Copies the bytes, because a span does not own them and must not be
                             // kept after the callback returns.
                             written.emplace_back(p.begin(), p.end());
                             return Status{};
                           },
                           1400,
                           [this](const std::string& l) {
                             std::lock_guard lk(mu);
                             logs.push_back(l);
                           },
                           &clock);
    ASSERT_TRUE(r) << r.error().message();
    router = std::move(*r);
    // Packets bound for the engine end in a counter; the failure test swaps in a hook that throws.
    router->setInjectForTest([this](std::span<const uint8_t>) { ++injected; });
  }
  ManualClock clock;
  // Guards written and logs, which the router's callbacks fill.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> written;
  std::vector<std::string> logs;
  int injected = 0;
  std::unique_ptr<FlowRouter> router;  // last: its close still logs into `logs`
};

const IPv4 kLan{192, 168, 1, 10};

TEST_F(RouterTest, InactiveUntilStartAndAfterClose) {
  auto syn = ipv4Packet(6, kLan, {198, 18, 0, 7}, 50000, 443);
  // The same SYN is offered before, during and after the active period, so only the router's state
  // can change the verdict.
  EXPECT_FALSE(router->Consumes(syn));
  router->Start();
  EXPECT_TRUE(router->Active());
  EXPECT_TRUE(router->Consumes(syn));
  EXPECT_TRUE(router->Close());
  EXPECT_FALSE(router->Active());
  EXPECT_FALSE(router->Consumes(syn));
  EXPECT_TRUE(router->Close());  // twice is harmless
  EXPECT_EQ(router->FakeIPCIDR(), "198.18.0.0/15");
}

TEST_F(RouterTest, TakesDirectDNSAndFakeFlowsOnly) {
  router->Start();
  // The rows share one router and run in order; the flows they open are still remembered by the
  // checks after the loop.
  struct Case {
    std::string what;
    std::vector<uint8_t> pkt;
    bool taken;
  } cases[] = {
      {"A query for a direct name, any server", ipv4Packet(17, kLan, {8, 8, 8, 8}, 4000, 53, dnsQuery("mail.ru", 1)), true},
      {"AAAA for a direct name", ipv4Packet(17, kLan, {1, 1, 1, 1}, 4001, 53, dnsQuery("vk.ru", 28)), true},
      {"a non-direct name", ipv4Packet(17, kLan, {8, 8, 8, 8}, 4002, 53, dnsQuery("google.com", 1)), false},
      {"a proxy-listed name", ipv4Packet(17, kLan, {8, 8, 8, 8}, 4003, 53, dnsQuery("proxy.ru", 1)), false},
      {"TCP to port 53 of a fake address", ipv4Packet(6, kLan, {198, 18, 0, 1}, 4004, 53), false},
      {"SYN to a fake address never handed out", ipv4Packet(6, kLan, {198, 18, 0, 7}, 50000, 443), true},
      {"SYN to a real address", ipv4Packet(6, kLan, {93, 184, 216, 34}, 50001, 443), false},
      {"ICMP to a fake address", ipv4Packet(1, kLan, {198, 19, 1, 1}, 0, 0), true},
      {"19 bytes", std::vector<uint8_t>(19, 0x45), false},
  };
  for (const auto& c : cases) EXPECT_EQ(router->Consumes(c.pkt), c.taken) << c.what;
  // Only mail.ru and vk.ru count: the other two queries were refused, and the TCP and ICMP rows
  // are not DNS queries.
  EXPECT_EQ(router->ConsumedDNSQueries(), 2u);
  auto badIHL = ipv4Packet(6, kLan, {198, 18, 0, 7}, 1, 2);
  // Keeps version 4 but gives a header length of 4 words, 16 bytes, below the IPv4 minimum of 20.
  // The fake destination would otherwise be claimed.
  badIHL[0] = 0x44;
  EXPECT_FALSE(router->Consumes(badIHL));

  // Later packets of a flow follow its first packet.
  EXPECT_TRUE(router->Consumes(ipv4Packet(6, kLan, {198, 18, 0, 7}, 50000, 443, {1, 2, 3}, 0x18)));
  // Same addresses and ports as the refused SYN to a real address, so the refusal holds for its
  // data too.
  EXPECT_FALSE(router->Consumes(ipv4Packet(6, kLan, {93, 184, 216, 34}, 50001, 443, {1}, 0x18)));
}

TEST_F(RouterTest, EngineFailureSwitchesOffOnce) {
  router->Start();
  // The exception must not escape Consumes: the packet that set it off is refused and the router
  // turns itself off.
  router->setInjectForTest([](std::span<const uint8_t>) { throw std::runtime_error("boom"); });
  auto syn = ipv4Packet(6, kLan, {198, 18, 0, 9}, 1000, 80);
  EXPECT_FALSE(router->Consumes(syn));
  EXPECT_FALSE(router->Active());
  // Refused because the router is now inactive. The exact comparison of logs below proves that
  // this call adds no second line.
  EXPECT_FALSE(router->Consumes(syn));
  std::lock_guard lk(mu);
  EXPECT_EQ(logs, (std::vector<std::string>{"flow-router: сбой движка — весь трафик уходит в туннель: boom"}));
}

TEST(NewFlowRouter, Requirements) {
  auto w = [](std::span<const uint8_t>) { return Status{}; };
  auto ob = std::make_shared<pairOutbound>();
  EXPECT_EQ(NewFlowRouter({"ru"}, {}, nullptr, w, 0, {}).error().message(), "flow: Outbound is required");
  EXPECT_EQ(NewFlowRouter({"ru"}, {}, ob, nullptr, 0, {}).error().message(), "flow: WritePacket is required");
  EXPECT_EQ(NewFlowRouter({}, {"ru"}, ob, w, 0, {}).error().message(), "flow: no direct domains to route");
  auto r = NewFlowRouter({"ru"}, {}, ob, w, 0, {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->gateway().MTU(), 1500u);
  // The kernel core's alias is the range's last host address: once round
  // the whole pool, it was never handed out.
  FakeIP& pool = *(*r)->engine().fakeIP();
  for (uint32_t i = 0; i < pool.size(); ++i)
    ASSERT_NE(pool.Allocate("h" + std::to_string(i) + ".ru"), kKernelAlias) << i;
}

TEST(SplitterSweep, OnlyFromTheThresholdOn) {
  ManualClock clock;
  auto pool = *NewFakeIP("198.18.0.0/15", 24h, &clock);
  auto engine = NewEngine(NewClassifier({"ru"}, {}), pool);
  Splitter s(nullptr, engine, nullptr, &clock);
  // Source ports 1000 to 3046 make 2047 separate flows, one short of the threshold.
  for (uint16_t i = 0; i < 2047; ++i) s.Classify(ipv4Packet(17, kLan, {1, 2, 3, 4}, static_cast<uint16_t>(1000 + i), 9));
  clock.advance(6min);
  s.Classify(ipv4Packet(17, kLan, {1, 2, 3, 4}, 9000, 9));
  EXPECT_EQ(s.flowCount(), 2048u);  // added without a sweep
  // The table holds 2048 flows when this packet arrives, so it sets off the sweep. The 2047 idle
  // ones go, the flow from port 9000 is fresh and stays, and this one makes two.
  s.Classify(ipv4Packet(17, kLan, {1, 2, 3, 4}, 9001, 9));
  EXPECT_EQ(s.flowCount(), 2u);  // the old ones were idle for more than 5 minutes
}

TEST(ParseFlowKey, IPv6MappedAddressesAndPorts) {
  std::vector<uint8_t> p(60, 0);
  // The source address fills bytes 8 to 23 and the destination 24 to 39. Ten zero bytes followed
  // by two of 0xff make each an IPv4-mapped address, which the key must hold as plain IPv4.
  p[0] = 0x60;
  p[6] = 6;
  p[18] = p[19] = 0xff;
  p[20] = 10, p[23] = 1;
  p[34] = p[35] = 0xff;
  p[36] = 198, p[37] = 18, p[39] = 1;
  // Ports are in network byte order: 0x01bb is 1 * 256 + 187 = 443.
  p[40] = 0x12, p[41] = 0x34, p[42] = 0x01, p[43] = 0xbb;
  auto k = parseFlowKey(p);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->dst.is6);
  EXPECT_EQ(k->dst.str(), "198.18.0.1");
  EXPECT_EQ(k->srcPort, 0x1234);
  EXPECT_EQ(k->dstPort, 443);
  // 43 bytes cut the destination port in half, so no key can be formed.
  p.resize(43);
  EXPECT_FALSE(parseFlowKey(p));
}

}  // namespace
}  // namespace q7::flow

#include "netcfg/kill_switch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "unit/netcfg/netns_fork.h"

namespace q7 {
namespace {

IPAddr ip(const char* s) { return *parseIP(s); }

class Recorder : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions& opts) override {
    calls.push_back(argv);
    inputs.push_back(opts.input);
    if (argv.size() > 1 && argv[1] == "route") return {true, "default via 10.9.0.2 dev wan0 proto static\n", "", Error()};
    if (argv.size() > 1 && argv[1] == "-o")
      return {true,
              "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
              "2: wan0    inet 10.9.0.1/24 brd 10.9.0.255 scope global wan0\\       valid_lft forever\n"
              "3: br-lan    inet 192.168.1.1/24 brd 192.168.1.255 scope global br-lan\\       valid_lft forever\n"
              "3: br-lan    inet 192.168.1.7/24 scope global secondary br-lan\n"
              "3: br-lan    inet6 fd00:1:2:3::1/64 scope global \\       valid_lft forever\n"
              "3: br-lan    inet6 fe80::1/64 scope link \\       valid_lft forever\n"
              "4: lan2@if9    inet 10.20.30.40/16 scope global lan2\n"
              "5: q7    inet 10.8.0.2/32 scope global q7\n",
              "", Error()};
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> inputs;
  CommandResult result{true, "", "", Error()};
};

TEST(KillSwitch, Parsers) {
  Recorder r;
  EXPECT_EQ(localNetworks(r.run({"ip", "-o", "addr", "show"}).stdoutText, {"wan0", "q7"}),
            (std::vector<std::string>{"192.168.1.0/24", "fd00:1:2:3::/64", "10.20.0.0/16"}));

  auto servers = resolvConfServers("# comment\nnameserver 127.0.0.1\nnameserver 10.9.0.53\nsearch lan\n"
                                   "nameserver ::1\nnameserver 2001:db8::53\nnameserver 10.9.0.53\nnameserver x\n");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].str(), "10.9.0.53");
  EXPECT_EQ(servers[1].str(), "2001:db8::53");

  struct Case {
    const char* url;
    std::optional<std::pair<std::string, uint16_t>> want;
  } cases[] = {
      {"https://auth.q7vpn.net", std::pair<std::string, uint16_t>{"auth.q7vpn.net", 443}},
      {"HTTP://authority.q7.test:8480/base", std::pair<std::string, uint16_t>{"authority.q7.test", 8480}},
      {"http://u@[2001:db8::1]/", std::pair<std::string, uint16_t>{"2001:db8::1", 80}},
      {"https://[2001:db8::1]:8443/x", std::pair<std::string, uint16_t>{"2001:db8::1", 8443}},
      {"ftp://host/", std::nullopt},
      {"https://", std::nullopt},
      {"https://host:0/", std::nullopt},
      {"https://host:99999/", std::nullopt},
      {"host:443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHostPort(c.url), c.want) << c.url;
}

TEST(KillSwitch, PlanAndCommands) {
  Recorder r;
  KillSwitchSources src;
  src.linkHost = "ctl.q7.test";
  src.panelPort = 911;
  src.lookup = [](const std::string& host) -> Result<std::vector<IPAddr>> {
    if (host == "ctl.q7.test") return std::vector<IPAddr>{ip("10.77.0.2"), ip("2001:db8:77::2")};
    return fail(Error("no such host"));
  };
  src.resolverFiles = {"/nonexistent/resolv.conf"};
  KillSwitchPlan plan = gatherKillSwitchPlan(r, src);
  EXPECT_EQ(plan.localNets, (std::vector<std::string>{"192.168.1.0/24", "fd00:1:2:3::/64", "10.20.0.0/16"}));
  plan.webHosts = {{ip("10.77.0.2"), 8480}, {ip("::ffff:10.1.1.1"), 443}};
  plan.resolvers = {ip("10.9.0.53")};
  std::string rs = killSwitchRuleset(plan);
  for (const char* want : {
           "table inet q7_killswitch\ndelete table inet q7_killswitch\ntable inet q7_killswitch {\n",
           "\tset service4 {\n\t\ttype ipv4_addr\n\t\telements = { 10.77.0.2 }\n\t}\n",
           "\tset service6 {\n\t\ttype ipv6_addr\n\t\telements = { 2001:db8:77::2 }\n\t}\n",
           "\tset web4 {\n\t\ttype ipv4_addr . inet_service\n\t\telements = { 10.77.0.2 . 8480, 10.1.1.1 . 443 }\n\t}\n",
           "\tset web6 {\n\t\ttype ipv6_addr . inet_service\n\t}\n",
           "\tset local4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = { 192.168.1.0/24, 10.20.0.0/16 }\n",
           "\t\ttcp sport 911 accept\n\t\tmeta l4proto tcp reject with tcp reset\n\t\treject with icmpx admin-prohibited\n",
       })
    EXPECT_NE(rs.find(want), std::string::npos) << want << "\n--- in ---\n" << rs;
  // Judged by interface and address alone: no connection tracking.
  EXPECT_EQ(rs.find("\tct "), std::string::npos);
  EXPECT_EQ(rs.find(" ct "), std::string::npos);

  r.calls.clear();
  r.inputs.clear();
  ASSERT_TRUE(installKillSwitch(r, plan));
  removeKillSwitch(r);
  admitKillSwitchHosts(r, {ip("10.77.0.3"), ip("2001:db8::3"), ip("10.77.0.3")});
  admitKillSwitchHosts(r, {});
  admitKillSwitchDirect(r, "93.184.216.0/24");
  EXPECT_EQ(r.calls, (std::vector<std::vector<std::string>>{
                         {"nft", "-f", "-"},
                         {"nft", "delete", "table", "inet", "q7_killswitch"},
                         {"nft", "-f", "-"},
                         {"nft", "add", "element", "inet", "q7_killswitch", "direct4", "{", "93.184.216.0/24", "}"}}));
  EXPECT_EQ(r.inputs[0], rs);
  EXPECT_EQ(r.inputs[2],
            "add element inet q7_killswitch service4 { 10.77.0.3 }\n"
            "add element inet q7_killswitch service6 { 2001:db8::3 }\n");

  r.result = CommandResult{false, "", "Error: syntax error\n", Error("exit status 1")};
  auto st = installKillSwitch(r, plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nft -f -: exit status 1: Error: syntax error");
}

// A non-blocking TCP connect: "refused" when a reset comes back at once,
// "pending" when the SYN left and nothing answered within 300 ms.
std::string tcpOutcome(const char* addr, int port, uint32_t mark = 0) {
  const bool v6 = std::strchr(addr, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (mark && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    std::string out = std::string("mark refused: ") + std::strerror(errno);
    ::close(fd);
    return out;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr, &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sa->sin_addr);
    len = sizeof *sa;
  }
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    out = "connected";
  } else if (errno != EINPROGRESS) {
    out = std::string("error ") + std::strerror(errno);
  } else {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) {
      out = "pending";
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      out = err == ECONNREFUSED ? "refused" : err == 0 ? "connected" : std::string("error ") + std::strerror(err);
    }
  }
  ::close(fd);
  return out;
}

// The real nft takes the ruleset; with it, a connection out of the WAN is
// refused at once, while one to a service host or into the tunnel leaves;
// a table left behind is replaced whole, and the removal leaves nothing.
TEST(KillSwitch, RealNftRefusesWhatLeavesOutsideTheTunnel) {
  Q7_RUN_IN_NETNS([] {
    auto& nft = systemRunner();
    if (!nft.run({"nft", "list", "tables"}).ok) {
      std::printf("nft unavailable; skipped\n");
      return;
    }
    // Each device's peer is up without an address: what is sent there is never answered.
    for (const char* cmd : {"ip link add wan0 type veth peer name wan0p", "ip link set wan0p up", "ip link set wan0 up",
                            "ip addr add 10.9.0.1/24 dev wan0", "ip route add default via 10.9.0.2",
                            "ip link add q7 type veth peer name q7p", "ip link set q7p up", "ip link set q7 up",
                            "ip route add 10.60.0.0/24 dev q7", "ip link add lan0 type veth peer name lan0p",
                            "ip link set lan0p up", "ip link set lan0 up", "ip addr add 192.168.1.1/24 dev lan0",
                            "ip addr add 2001:db8:9::1/64 dev wan0 nodad", "ip -6 route add default via 2001:db8:9::2",
                            "ip addr add fd00:1::1/64 dev lan0 nodad",
                            // Neighbours that never answer but never fail either.
                            "ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev wan0 nud permanent",
                            "ip -6 neigh add 2001:db8:9::2 lladdr 02:00:00:00:00:02 dev wan0 nud permanent",
                            "ip neigh add 10.60.0.1 lladdr 02:00:00:00:00:03 dev q7 nud permanent",
                            "ip neigh add 192.168.1.20 lladdr 02:00:00:00:00:04 dev lan0 nud permanent",
                            "ip -6 neigh add fd00:1::20 lladdr 02:00:00:00:00:04 dev lan0 nud permanent"})
      ASSERT_EQ(std::system(cmd), 0) << cmd;
    // Without the switch every SYN stays pending.
    EXPECT_EQ(tcpOutcome("10.50.0.1", 80), "pending");
    EXPECT_EQ(tcpOutcome("2001:db8:50::1", 80), "pending");

    ASSERT_TRUE(nft.run({"nft", "add", "table", "inet", "q7_killswitch"}).ok);
    ASSERT_TRUE(nft.run({"nft", "add", "chain", "inet", "q7_killswitch", "stale"}).ok);
    KillSwitchSources src;
    src.linkHost = "10.50.0.7";
    src.lookup = [](const std::string&) -> Result<std::vector<IPAddr>> { return fail(Error("no such host")); };
    src.resolverFiles = {};
    KillSwitchPlan plan = gatherKillSwitchPlan(nft, src);
    EXPECT_EQ(plan.localNets, (std::vector<std::string>{"192.168.1.0/24", "fd00:1::/64"}));
    plan.serviceHosts.push_back(*parseIP("2001:db8:50::7"));
    auto st = installKillSwitch(nft, plan);
    ASSERT_TRUE(st) << st.error().message();
    auto listed = nft.run({"nft", "list", "table", "inet", "q7_killswitch"});
    EXPECT_EQ(listed.stdoutText.find("stale"), std::string::npos);

    EXPECT_EQ(tcpOutcome("10.50.0.1", 80), "refused");
    EXPECT_EQ(tcpOutcome("2001:db8:50::1", 80), "refused");
    EXPECT_EQ(tcpOutcome("2001:db8:50::7", 8603), "pending");  // a service host on IPv6
    EXPECT_EQ(tcpOutcome("fd00:1::20", 80), "pending");        // the LAN on IPv6
    EXPECT_EQ(tcpOutcome("10.50.0.7", 8603), "pending");  // the control host
    EXPECT_EQ(tcpOutcome("10.60.0.1", 80), "pending");    // into the tunnel
    EXPECT_EQ(tcpOutcome("192.168.1.20", 80), "pending"); // the LAN
    admitKillSwitchHosts(nft, {ip("10.50.0.8")});
    EXPECT_EQ(tcpOutcome("10.50.0.8", 8700), "pending");  // a node admitted later
    admitKillSwitchDirect(nft, "10.51.0.0/16");
    EXPECT_EQ(tcpOutcome("10.51.3.4", 443), "pending");   // a direct destination
    // The flow router's own dials out of the WAN, by their mark. qemu-user
    // does not know SO_MARK ("Unsupported setsockopt level=1 optname=36")
    // and answers ENOPROTOOPT; the kernel itself always knows it.
    std::string marked = tcpOutcome("10.52.0.1", 443, kKillSwitchPassMark);
    if (marked == std::string("mark refused: ") + std::strerror(ENOPROTOOPT)) {
      std::printf("NOT RUN - the marked-socket checks: SO_MARK is unknown to this emulator\n");
    } else {
      EXPECT_EQ(marked, "pending");
      EXPECT_EQ(tcpOutcome("10.52.0.1", 443, kKillSwitchPassMark + 1), "refused");
    }

    // UDP: the refusal comes back as an ICMP error on the socket.
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, "10.50.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ssize_t sent = ::send(u, "x", 1, 0);
    int sendErr = errno;
    char b;
    ssize_t got = ::recv(u, &b, 1, MSG_DONTWAIT);
    int recvErr = errno;
    ::close(u);
    EXPECT_TRUE(sent < 0 || (got < 0 && recvErr != EAGAIN)) << "send " << sent << " " << std::strerror(sendErr)
                                                            << ", recv " << std::strerror(recvErr);

    removeKillSwitch(nft);
    EXPECT_FALSE(killSwitchPresent(nft));
    EXPECT_EQ(tcpOutcome("10.50.0.1", 80), "pending");
  });
}

}  // namespace
}  // namespace q7

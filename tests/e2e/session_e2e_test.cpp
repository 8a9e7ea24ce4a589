// The data session against the reference service over loopback: the real
// control exchange, the UDP data node and its fault switches. The test
// process moves into a network namespace of its own first, so the fixed
// control port is private to it and nothing leaves the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/inet_checksum.h"
#include "protocol/session.h"
#include "protocol/udp_transport.h"
#include "protocol/session_log.h"

extern char** environ;

namespace q7 {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSecret = "e2e-access-key";
constexpr int kDataPort = 8701;

bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// q7-testserver with a scenario written by the test, stopped on destruction.
class TestServer {
 public:
  explicit TestServer(const json& scenario) {
    dir_ = std::filesystem::temp_directory_path() / ("q7-session-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string path = (dir_ / "scenario.json").string();
    std::ofstream(path) << scenario.dump(2);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = Q7_TESTSERVER_PATH;
    char* argv[] = {bin.data(), const_cast<char*>("--scenario"), path.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = fdopen(out[0], "r");
    // Wait for the ready line (the server exits on a bad scenario).
    char line[512];
    while (pid_ > 0 && fgets(line, sizeof line, out_)) {
      log_ += line;
      if (std::string(line).starts_with("q7-testserver: ready")) {
        ready_ = true;
        break;
      }
    }
    // Keep draining, so the server never blocks on a full pipe.
    drain_ = std::thread([this] {
      char buf[512];
      while (out_ && fgets(buf, sizeof buf, out_)) {
        std::lock_guard lk(logMu_);
        log_ += buf;
      }
    });
  }
  ~TestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (::testing::Test::HasFailure()) std::cerr << "q7-testserver output:\n" << log_;
    if (out_) fclose(out_);
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
  std::thread drain_;
  std::mutex logMu_;
  std::string log_;
};

json scenario(const std::string& cipher, json data = json::object()) {
  data["listen"] = "127.0.0.1";
  data["port"] = kDataPort;
  return {
      {"control",
       {{"listen", "127.0.0.1"},
        {"secret", kSecret},
        {"open",
         {{"transport", "udp"},
          {"cipher", cipher},
          {"tunnel_ip", "10.8.0.2"},
          {"tunnel_mtu", 1400},
          {"username", "e2e"},
          {"routing", {{"direct_domains", {".ru"}}, {"direct_ips", {"10.0.0.0/8"}}}}}}}},
      {"data", data},
  };
}

Config config(const std::string& pref) {
  Config c;
  c.Host = "127.0.0.1";
  c.ControlPort = 8603;
  c.Secret = kSecret;
  c.DeviceID = "q7d-00000000000000e2";
  c.ClientVersion = "q7d/0.5.63";
  c.TransportPreference = pref;
  return c;
}

// An ICMP echo request from the tunnel address with `payload` bytes of data.
Bytes echoRequest(uint16_t seqNo, size_t payload) {
  Bytes p(20 + 8 + payload, 0xA5);
  size_t total = p.size();
  const uint8_t head[] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 1, 0, 0,
                          10, 8, 0, 2, 10, 8, 0, 1};
  std::copy(std::begin(head), std::end(head), p.begin());
  setIPv4HeaderChecksum(p.data());
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;
  icmp[1] = 0;
  icmp[2] = icmp[3] = 0;
  icmp[4] = 0x12;
  icmp[5] = 0x34;
  icmp[6] = uint8_t(seqNo >> 8);
  icmp[7] = uint8_t(seqNo);
  uint16_t cs = uint16_t(~checksumFold(checksumAdd(0, icmp, total - 20)));
  icmp[2] = uint8_t(cs >> 8);
  icmp[3] = uint8_t(cs);
  return p;
}

// Checks an echo reply to echoRequest(seqNo, n).
void expectEchoReply(std::span<const uint8_t> p, uint16_t seqNo, size_t payload) {
  ASSERT_EQ(p.size(), 28 + payload);
  EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{10, 8, 0, 1, 10, 8, 0, 2}));
  EXPECT_EQ(p[20], 0);  // echo reply
  EXPECT_EQ((p[26] << 8) | p[27], seqNo);
  EXPECT_EQ(checksumFold(checksumAdd(0, p.data() + 20, p.size() - 20)), 0xFFFF);
}

Result<Frame> readDataFrame(Session& s) {
  s.setDataDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto f = s.ReadFrame();
  s.setDataDeadline(SteadyTime{});
  return f;
}

class SessionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !enterPrivateNetwork()) skip_ = true;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "needs root for a private network namespace";
  }
  static inline bool skip_ = false;
};

TEST_F(SessionE2E, OpenPingAndEchoForBothCiphers) {
  for (const char* cipher : {"aes-128-gcm", "chacha20-poly1305"}) {
    SCOPED_TRACE(cipher);
    TestServer server(scenario(cipher));
    ASSERT_TRUE(server.ready());
    auto opened = Open(config("udp"));
    ASSERT_TRUE(opened) << opened.error().message();
    Session& s = **opened;
    EXPECT_EQ(s.CipherName, cipher);
    EXPECT_EQ(s.Username, "e2e");
    EXPECT_EQ(s.TunnelIP, (IPv4{10, 8, 0, 2}));
    EXPECT_EQ(s.TunnelMTU, 1400);
    EXPECT_EQ(s.DataPort, kDataPort);
    EXPECT_TRUE(s.Routing.MatchesDirectDomain("mail.ru"));
    EXPECT_EQ(s.Routing.DirectIPRoutes(), std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(s.PingWait(std::chrono::milliseconds(1500)));

    // One packet goes out as 0x02 and comes back as 0x82...
    Bytes one = echoRequest(1, 56);
    std::vector<std::span<const uint8_t>> single = {one};
    ASSERT_TRUE(s.SendIPv4Batch(single));
    auto f = readDataFrame(s);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->type, frameIPv4Reply);
    expectEchoReply(f->payload, 1, 56);

    // ...two go out as one 0x03 batch and come back as one 0x83 batch.
    Bytes a = echoRequest(2, 10), b = echoRequest(3, 1000);
    std::vector<std::span<const uint8_t>> two = {a, b};
    ASSERT_TRUE(s.SendIPv4Batch(two));
    f = readDataFrame(s);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->type, frameIPv4ReplyBatch);
    int n = 0;
    ASSERT_TRUE(ForEachIPv4BatchPacket(f->payload, [&](std::span<const uint8_t> p) {
      if (n == 0) expectEchoReply(p, 2, 10);
      if (n == 1) expectEchoReply(p, 3, 1000);
      ++n;
      return Status{};
    }));
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(s.Close());
  }
}

TEST_F(SessionE2E, LargeRepliesArriveAsSuperframes) {
  TestServer server(scenario("chacha20-poly1305",
                             {{"replies", "jumbo"}, {"superframe_over", 1400}, {"superframe_fragment", 1000}}));
  ASSERT_TRUE(server.ready());
  auto opened = Open(config("udp"));
  ASSERT_TRUE(opened) << opened.error().message();
  Session& s = **opened;
  Bytes big = echoRequest(9, 20000);
  std::vector<std::span<const uint8_t>> one = {big};
  ASSERT_TRUE(s.SendIPv4Batch(one));
  auto f = readDataFrame(s);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->type, frameIPv4Reply);
  expectEchoReply(f->payload, 9, 20000);
  auto& udp = static_cast<UDPTransport&>(*s.transport);
  EXPECT_TRUE(udp.superframes.hasTable() && udp.superframes.openCount() == 0);  // reassembly used and finished
}

// How the service frames the replies to one batch of echo requests: with
// "mtu" replies no datagram exceeds the sealed frame of one tunnel-MTU packet
// (1400 + 1 + 28 bytes), so a batch holds packets only while 3 + (2 + length)
// each stays within 1401 bytes, and a packet larger than the tunnel MTU
// travels as superframe fragments; "jumbo" replies send whatever they have
// as one datagram. (The client caps its own frames the same way, so the
// requests of one case arrive in the frames the replies mirror.)
TEST_F(SessionE2E, RepliesAreFramedToFitTheTunnelMtu) {
  struct Case {
    const char* replies;
    size_t count, payload;               // echo requests sent in one batch
    std::vector<size_t> frames;          // packets per reply frame, in order (1: 0x82)
    bool superframes;                    // the replies needed reassembly
  };
  const Case cases[] = {
      {"mtu", 2, 669, {2}, false},           // 3 + 2 x (2 + 697) = 1401: one full batch
      {"mtu", 2, 670, {1, 1}, false},        // one byte too many: two single frames
      {"mtu", 20, 40, {19, 1}, false},       // 3 + 19 x 70 = 1333; a 20th would need 1403
      {"mtu", 1, 1372, {1}, false},          // a 1400-byte packet fills a datagram alone
      {"mtu", 1, 20000, {1}, true},          // larger than the tunnel MTU
      {"jumbo", 1, 20000, {1}, false},       // one 20 KB datagram, no superframe
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.replies << " " << c.count << " x " << c.payload);
    TestServer server(scenario("chacha20-poly1305", {{"replies", c.replies}}));
    ASSERT_TRUE(server.ready());
    auto opened = Open(config("udp"));
    ASSERT_TRUE(opened) << opened.error().message();
    Session& s = **opened;
    std::vector<Bytes> reqs;
    for (size_t i = 0; i < c.count; ++i) reqs.push_back(echoRequest(uint16_t(100 + i), c.payload));
    std::vector<std::span<const uint8_t>> views(reqs.begin(), reqs.end());
    ASSERT_TRUE(s.SendIPv4Batch(views));
    uint16_t next = 100;
    for (size_t want : c.frames) {
      auto f = readDataFrame(s);
      ASSERT_TRUE(f) << f.error().message();
      if (want == 1) {
        ASSERT_EQ(f->type, frameIPv4Reply);
        expectEchoReply(f->payload, next++, c.payload);
        continue;
      }
      ASSERT_EQ(f->type, frameIPv4ReplyBatch);
      size_t n = 0;
      ASSERT_TRUE(ForEachIPv4BatchPacket(f->payload, [&](std::span<const uint8_t> p) {
        expectEchoReply(p, next++, c.payload);
        ++n;
        return Status{};
      }));
      EXPECT_EQ(n, want);
    }
    EXPECT_EQ(static_cast<UDPTransport&>(*s.transport).superframes.hasTable(), c.superframes);
    EXPECT_TRUE(s.Close());
  }
}

// Bursts of single-packet datagrams spread over the service's receive
// workers (one per CPU this test may use, up to four): every reply still
// comes back, each once and in the order the requests went out.
TEST_F(SessionE2E, RepliesKeepTheRequestOrderAcrossReceiveWorkers) {
  TestServer server(scenario("aes-128-gcm"));
  ASSERT_TRUE(server.ready());
  auto opened = Open(config("udp"));
  ASSERT_TRUE(opened) << opened.error().message();
  Session& s = **opened;
  constexpr uint16_t kBursts = 20, kPerBurst = 100;
  for (uint16_t burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE(::testing::Message() << "burst " << burst);
    const uint16_t first = uint16_t(burst * kPerBurst);
    std::vector<Bytes> reqs;
    for (uint16_t i = 0; i < kPerBurst; ++i) reqs.push_back(echoRequest(uint16_t(first + i), 64));
    for (const Bytes& r : reqs) {
      std::vector<std::span<const uint8_t>> one = {r};
      ASSERT_TRUE(s.SendIPv4Batch(one));
    }
    // A receive batch's requests come back together, as one 0x83 frame.
    uint16_t next = first;
    while (next < first + kPerBurst) {
      auto f = readDataFrame(s);
      ASSERT_TRUE(f) << f.error().message() << " after " << (next - first) << " replies";
      if (f->type == frameIPv4Reply) {
        ASSERT_NO_FATAL_FAILURE(expectEchoReply(f->payload, next++, 64));
        continue;
      }
      ASSERT_EQ(f->type, frameIPv4ReplyBatch);
      ASSERT_TRUE(ForEachIPv4BatchPacket(f->payload, [&](std::span<const uint8_t> p) {
        expectEchoReply(p, next++, 64);
        return Status{};
      }));
      ASSERT_FALSE(HasFailure());
    }
    ASSERT_EQ(next, first + kPerBurst);
  }
  EXPECT_TRUE(s.Close());
}

TEST_F(SessionE2E, WrongPongFailsThePingButNotTheProbe) {
  TestServer server(scenario("chacha20-poly1305", {{"fault", "wrong_pong"}}));
  ASSERT_TRUE(server.ready());
  auto opened = Open(config("udp"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto st = (*opened)->PingWait(std::chrono::milliseconds(1500));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected ping response frame 0x82");
}

TEST_F(SessionE2E, SilentDataPathFallsBackAndReturnsTheFirstError) {
  std::mutex mu;
  std::vector<std::string> lines;
  setSessionLog([&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  TestServer server(scenario("chacha20-poly1305", {{"fault", "silent"}}));
  ASSERT_TRUE(server.ready());
  auto opened = Open(config("auto"));  // real probe timing: three 1.5 s pings per attempt
  setSessionLog(nullptr);
  ASSERT_FALSE(opened);
  const std::string first = "udp data path did not answer ping: i/o timeout";
  EXPECT_EQ(opened.error().message(), first);
  EXPECT_TRUE(isDataOpenError(opened.error()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "q7: авто: транспорт udp не прошёл пробу данных (" + first + ") — перебираю остальные");
  // This server answers every preference with "udp", so both candidates
  // meet the same silent path.
  EXPECT_TRUE(lines[1].starts_with("q7: авто: quic тоже не прошёл (")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("q7: авто: tcp тоже не прошёл (")) << lines[2];
}

}  // namespace
}  // namespace q7

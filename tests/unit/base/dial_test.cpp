#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/resolve.h"
#include "base/socket.h"

using namespace std::chrono_literals;

namespace q7 {
namespace {

// Dereferences the result unchecked, so the text must be a valid address literal.
IPAddr ip(const char* text) { return *parseIP(text); }

HostLookup answers(std::vector<IPAddr> addrs) {
  // The list is captured by value, so the lookup stays usable after the caller's arguments are
  // gone. The name is ignored: every host gets the same answer.
  return [addrs](const std::string&) -> Result<std::vector<IPAddr>> { return addrs; };
}

// Owns one descriptor. It is handed around by unique_ptr and not copied, since a copy would close
// the same number a second time.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP listener on addr:port (port 0: any).
std::unique_ptr<Fd> listenOn(const char* addr, int port, int backlog) {
  auto s = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  // On failure the unique_ptr closes the socket on the way out, and callers test for nullptr.
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s->fd, backlog) != 0) return nullptr;
  return s;
}

// After a bind to port 0 only the kernel knows the number, so it is read back here and turned from
// network to host byte order.
int portOf(const Fd& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// An address that takes SYNs and never answers: a listener whose accept
// queue is full drops every further SYN, so a connect to it hangs.
struct BlackHole {
  std::unique_ptr<Fd> listener;
  std::vector<std::unique_ptr<Fd>> fillers;
  // Linux still queues one connection with a backlog of 0, so three fillers are more than enough
  // to fill the queue, which nobody empties with accept.
  BlackHole(const char* addr, int port) : listener(listenOn(addr, port, 0)) {
    if (!listener) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because the later connects hang by design. Their results do not matter, but
      // the sockets must stay open as long as the hole is in use.
      fillers.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
      (void)!::connect(fillers.back()->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
};

TEST(DialTCP, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  auto good = listenOn("127.0.0.1", 0, 16);
  ASSERT_TRUE(good);
  const int port = portOf(*good);
  BlackHole hole("127.0.0.2", port);
  ASSERT_TRUE(hole.listener);

  DialOptions opts;
  opts.timeout = 2s;
  opts.minAddrShare = 500ms;
  opts.lookup = answers({ip("127.0.0.2"), ip("127.0.0.1")});
  auto conn = dialTCP("ctl.example", port, opts);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->remoteIP()->str(), "127.0.0.1");
}

TEST(DialTCP, FailureTexts) {
  int closedPort = 0;
  {
    // The listener closes at the end of this block, which leaves a port number that refuses
    // connections.
    auto gone = listenOn("127.0.0.1", 0, 1);
    ASSERT_TRUE(gone);
    closedPort = portOf(*gone);
  }
  auto holeOwner = listenOn("127.0.0.1", 0, 1);  // keeps the black holes' port free of others
  ASSERT_TRUE(holeOwner);
  const int holePort = portOf(*holeOwner);
  BlackHole hole2("127.0.0.2", holePort), hole3("127.0.0.3", holePort);
  ASSERT_TRUE(hole2.listener && hole3.listener);

  DialOptions refused;
  refused.timeout = 10s;
  refused.lookup = answers({ip("127.0.0.1")});
  auto r = dialTCP("ctl.example", closedPort, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused");

  // Every address silent: the first address's error comes back.
  DialOptions silent;
  silent.timeout = 600ms;
  silent.minAddrShare = 100ms;
  silent.lookup = answers({ip("127.0.0.2"), ip("127.0.0.3")});
  auto s = dialTCP("ctl.example", holePort, silent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "dial tcp 127.0.0.2:" + std::to_string(holePort) + ": i/o timeout");
  EXPECT_TRUE(hasKind(s.error(), ErrorKind::Timeout));

  DialOptions unknown;
  // An empty list without an error must read the same as a name that does not exist.
  unknown.lookup = answers({});
  auto u = dialTCP("nowhere.example", 8603, unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "dial tcp: lookup nowhere.example: no such host");
}

TEST(DialTCP, ALookupThatHangsEndsAtTheDeadline) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  DialOptions opts;
  opts.timeout = 100ms;
  // The lookup can outlive dialTCP, so the lambda holds its own copy of the shared future and
  // refers to nothing on this stack.
  opts.lookup = [released](const std::string&) -> Result<std::vector<IPAddr>> {
    released.wait();
    return std::vector<IPAddr>{*parseIP("127.0.0.1")};
  };
  auto conn = dialTCP("slow.example", 8603, opts);
  release->set_value();  // the abandoned lookup thread finishes on its own
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp: lookup slow.example: i/o timeout");
  EXPECT_TRUE(hasKind(conn.error(), ErrorKind::Timeout));
}

TEST(ResolveHost, OrderFamilyAndLiterals) {
  ResolveOptions o;
  o.lookup = answers({ip("2001:db8::1"), ip("192.0.2.1"), ip("2001:db8::1"), ip("192.0.2.2")});
  auto all = resolveHost("h.example", o);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);  // duplicates removed, answer order kept
  EXPECT_EQ((*all)[0].str(), "2001:db8::1");

  // The preference reorders but drops nothing: both IPv4 addresses move to the front in their own
  // order and the IPv6 one comes last.
  o.preferIPv4 = true;
  auto v4first = resolveHost("h.example", o);
  ASSERT_TRUE(v4first);
  EXPECT_EQ((*v4first)[0].str(), "192.0.2.1");
  EXPECT_EQ((*v4first)[1].str(), "192.0.2.2");
  EXPECT_EQ((*v4first)[2].str(), "2001:db8::1");

  ResolveOptions only4;
  only4.family = AddrFamily::IPv4;
  only4.lookup = answers({ip("2001:db8::1")});
  // An answer that the family filter empties is reported as an unknown host.
  auto none = resolveHost("v6only.example", only4);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lookup v6only.example: no such host");

  // Literals answer themselves; the IPv4-mapped form counts as IPv4.
  only4.lookup = [](const std::string&) -> Result<std::vector<IPAddr>> { return fail("literal was looked up"); };
  // The lookup set above fails, so success shows that it was not used. The address also has to
  // pass the IPv4-only filter, which it does as plain 10.1.2.3.
  auto mapped = resolveHost("::ffff:10.1.2.3", only4);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_FALSE((*mapped)[0].is6);
  EXPECT_EQ((*mapped)[0].str(), "10.1.2.3");
  // A true IPv6 literal needs no lookup either, but the family filter still refuses it.
  EXPECT_FALSE(resolveHost("2001:db8::5", only4));
}

}  // namespace
}  // namespace q7

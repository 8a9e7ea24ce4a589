#include "flow/outbound.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/gotext.h"
#include "netcfg/kill_switch.h"
#include "settings/settings.h"

namespace q7::flow {
namespace {

const std::vector<std::string> kWANResolverFiles = {"/tmp/resolv.conf.auto", "/tmp/resolv.conf.d/resolv.conf.auto"};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> fallbackResolvers() {
  std::vector<std::string> out;
  for (auto r : settings().fallbackResolvers) out.emplace_back(r);
  return out;
}

struct hostPort4 {
  sockaddr_in sa{};
};
std::optional<hostPort4> parseServer(const std::string& s) {
  auto hp = splitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = parseIP(hp->host);
  if (!ip || !ip->v4()) return std::nullopt;
  hostPort4 r;
  r.sa.sin_family = AF_INET;
  r.sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  auto v4 = *ip->v4();
  std::memcpy(&r.sa.sin_addr, v4.data(), 4);
  return r;
}

// The c-ares socket hooks: every connection goes to the rotation's next
// server, bound to the WAN device.
struct socketHooks {
  wanResolver* r;
  std::string device;
  int placeholderPort;
};

// c-ares leaves sockets it did not open as they are, and it reads a UDP
// socket until the read would block: a blocking one hangs the lookup on the
// first answer it ignores (wrong id, wrong question, truncated).
ares_socket_t hookSocket(int domain, int type, int protocol, void* user) {
  auto* h = static_cast<socketHooks*>(user);
  int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return ARES_SOCKET_BAD;
  if (!bindToDevice(fd, h->device)) {
    ::close(fd);
    return ARES_SOCKET_BAD;
  }
  return fd;
}
int hookClose(ares_socket_t fd, void*) { return ::close(fd); }
int hookConnect(ares_socket_t fd, const struct sockaddr*, ares_socklen_t, void* user) {
  auto* h = static_cast<socketHooks*>(user);
  auto srv = parseServer(h->r->nextServer());
  if (!srv) {
    errno = EINVAL;
    return -1;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&srv->sa), sizeof srv->sa);
}
// The answer comes from the server the socket is connected to; c-ares
// checks it against the server it configured, so that one is reported.
ares_ssize_t hookRecvfrom(ares_socket_t fd, void* buf, size_t len, int flags, struct sockaddr* from,
                          ares_socklen_t* fromLen, void* user) {
  auto* h = static_cast<socketHooks*>(user);
  ssize_t n = ::recv(fd, buf, len, flags);
  if (n >= 0 && from && fromLen && *fromLen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(h->placeholderPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(from, &sa, sizeof sa);
    *fromLen = sizeof sa;
  }
  return n;
}
ares_ssize_t hookSendv(ares_socket_t fd, const struct iovec* data, int len, void*) { return ::writev(fd, data, len); }

// Positional: socket, close, connect, recvfrom, sendv. The table is static because the channel
// keeps its address.
const ares_socket_functions kHooks = {hookSocket, hookClose, hookConnect, hookRecvfrom, hookSendv};

struct aresAnswer {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<IPAddr> addrs;
};

}  // namespace

Status bindToDevice(int fd, const std::string& device) {
  if (device.empty()) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), static_cast<socklen_t>(device.size())) != 0)
    return fail(sysError("setsockopt", errno));
  // Sent out of the WAN on purpose: a kill switch that holds lets it pass.
  // Without the right to mark (a test run as a user) nothing else changes.
  uint32_t mark = kKillSwitchPassMark;
  ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return {};
}

// Lists the IPv4 servers of the files in file order, without duplicates, then the fallbacks as
// given, even one already listed. Files that can't be opened are skipped.
std::vector<std::string> wanResolvers(const std::vector<std::string>& files, const std::vector<std::string>& fallbacks) {
  std::vector<std::string> out;
  for (const auto& path : files) {
    auto text = readFile(path);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto f = fields(line);
      if (f.size() < 2 || f[0] != "nameserver") continue;
      auto ip = parseIP(trimSpace(f[1]));
      if (!ip || !ip->v4()) continue;
      auto v4 = *ip->v4();
      // A socket bound to the WAN device would not reach a resolver on loopback.
      if (v4[0] == 127) continue;
      std::string s = ipv4String(v4) + ":53";
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  out.insert(out.end(), fallbacks.begin(), fallbacks.end());
  return out;
}

std::vector<std::string> wanResolvers() { return wanResolvers(kWANResolverFiles, fallbackResolvers()); }

Result<std::string> target(const Verdict& v, uint16_t port) {
  std::string host;
  // A fake verdict is dialled by its domain and its dst is not looked at; the others are dialled
  // by address and need no lookup.
  if (v.fake) {
    if (v.domain.empty()) return fail("flow: fake destination without a domain");
    host = v.domain;
  } else {
    if (!v.dst) return fail("flow: invalid destination");
    host = v.dst->str();
  }
  return joinHostPort(host, port);
}

std::string wanResolver::nextServer() {
  std::lock_guard lk(mu_);
  if (servers_.empty()) return "";
  // With three servers and the counter at 4, this returns index 1 and leaves 5 for the next
  // caller.
  return servers_[rotation_++ % servers_.size()];
}

Result<std::vector<IPAddr>> wanResolver::LookupIPv4(const std::string& host, std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  socketHooks hooks{this, device_, 53};
  ares_channel ch = nullptr;
  ares_options o{};
  o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  o.timeout = static_cast<int>(std::max<int64_t>(limit.count() / 2, 1));
  o.tries = 2;
  if (int rc = ares_init_options(&ch, &o, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS)
    return fail(std::string("lookup ") + host + ": " + ares_strerror(rc));
  ares_addr_port_node node{};  // replaced by the rotation at every connect
  node.family = AF_INET;
  node.addr.addr4.s_addr = htonl(INADDR_LOOPBACK);
  node.udp_port = node.tcp_port = 53;
  ares_set_servers_ports(ch, &node);
  ares_set_socket_functions(ch, &kHooks, &hooks);
  aresAnswer ans;
  ares_query(
      ch, host.c_str(), 1, 1,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* a = static_cast<aresAnswer*>(arg);
        a->done = true;
        a->status = status;
        if (status != ARES_SUCCESS) return;
        struct ares_addrttl ttls[64];
        int n = 64;
        if (ares_parse_a_reply(abuf, alen, nullptr, ttls, &n) != ARES_SUCCESS) {
          a->status = ARES_EBADRESP;
          return;
        }
        for (int i = 0; i < n; ++i) {
          IPAddr ip;
          std::memcpy(ip.bytes.data(), &ttls[i].ipaddr, 4);
          a->addrs.push_back(ip);
        }
      },
      &ans);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ans.done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> pfds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds.push_back({socks[i], ev, 0});
    }
    timeval tv{}, maxtv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval* t = ares_timeout(ch, &maxtv, &tv);
    int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1);
    if (n < 0 && errno != EINTR) break;
    bool any = false;
    for (auto& p : pfds) {
      if (!p.revents) continue;
      any = true;
      ares_process_fd(ch, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (!ans.done) ares_cancel(ch);
  ares_destroy(ch);
  if (!ans.done) return fail(Error("lookup " + host + ": i/o timeout", ErrorKind::Timeout));
  if (ans.status == ARES_ENOTFOUND || ans.status == ARES_ENODATA) return fail("lookup " + host + ": no such host");
  if (ans.status != ARES_SUCCESS) return fail(std::string("lookup ") + host + ": " + ares_strerror(ans.status));
  if (ans.addrs.empty()) return fail("lookup " + host + ": no such host");
  return ans.addrs;
}

directOutbound::directOutbound(std::string wanDevice, std::vector<std::string> resolverFiles)
    : wanDevice_(std::move(wanDevice)),
      resolverFiles_(resolverFiles.empty() ? kWANResolverFiles : std::move(resolverFiles)) {}

std::shared_ptr<wanResolver> directOutbound::directResolver() {
  std::call_once(resolverOnce_, [&] {
    if (!resolver_) resolver_ = std::make_shared<wanResolver>(wanResolvers(resolverFiles_, fallbackResolvers()), wanDevice_);
  });
  return resolver_;
}

DialOptions directOutbound::dialer(const DialContext* ctx) {
  DialOptions o;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDirectDialTimeout);
  if (ctx && ctx->deadline != SteadyTime{}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->deadline - std::chrono::steady_clock::now());
    // The nearer of the dial timeout and the deadline, but at least 1 ms: a deadline 20 ms past
    // gives -20 and so 1.
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  o.timeout = limit;
  o.family = AddrFamily::IPv4;
  o.control = [dev = wanDevice_](int fd) { return bindToDevice(fd, dev); };
  auto r = directResolver();
  o.lookup = [r, limit](const std::string& host) { return r->LookupIPv4(host, limit); };
  return o;
}

namespace {
Result<std::unique_ptr<Conn>> dialWith(const std::string& hostport, bool udp, const DialOptions& o) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  int port = std::stoi(hp->port);
  auto ip = parseIP(hp->host);
  // A name gives no IP here and goes on to the dial; a literal IPv6 address stops at this point.
  if (ip && !ip->v4())  // dialed as IPv4 only
    return fail(std::string("dial ") + (udp ? "udp4 " : "tcp4 ") + hostport + ": no suitable address found");
  auto s = udp ? dialUDP(hp->host, port, o) : dialTCP(hp->host, port, o);
  if (!s) return fail(s.error());
  return std::unique_ptr<Conn>(new socketConn(std::move(*s), !udp));
}
}  // namespace

Result<std::unique_ptr<Conn>> directOutbound::DialTCP(const DialContext& ctx, const Verdict& v, uint16_t port) {
  auto t = target(v, port);
  if (!t) return fail(t.error());
  // The stop token is looked at once, before the dial, and is not passed on; from then on the time
  // limit bounds it.
  if (ctx.stop.stop_requested()) return fail(Error("context canceled"));
  return dialWith(*t, false, dialer(&ctx));
}

Result<std::unique_ptr<Conn>> directOutbound::DialUDP(const DialContext& ctx, const Verdict& v, uint16_t port) {
  auto t = target(v, port);
  if (!t) return fail(t.error());
  if (ctx.stop.stop_requested()) return fail(Error("context canceled"));
  return dialWith(*t, true, dialer(&ctx));
}

Status directOutbound::Probe(const std::string& host, uint16_t port) {
  DialContext ctx{{}, std::chrono::steady_clock::now() + kProbeTimeout};
  // Success means a TCP connection was made and closed again; nothing is written to it, and no
  // verdict is involved.
  auto c = dialWith(joinHostPort(host, port), false, dialer(&ctx));
  if (!c) return fail(c.error());
  return (*c)->Close();
}

std::shared_ptr<directOutbound> NewDirectOutbound(const std::string& wanDevice) {
  return std::make_shared<directOutbound>(wanDevice);
}

}  // namespace q7::flow

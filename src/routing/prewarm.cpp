#include "routing/prewarm.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/gotext.h"

namespace q7 {
namespace {

std::optional<IPv4> firstIPv4Server(const std::vector<std::string>& dnsServers, std::string* text) {
  for (const auto& s : dnsServers) {
    std::string_view t = trimSpace(s);
    auto ip = parseIP(t);
    if (!ip) continue;
    if (auto v4 = ip->v4()) {
      if (text) *text = std::string(t);
      return v4;
    }
  }
  return std::nullopt;
}

// Lookup threads can arrive here together, and c-ares library initialisation is not meant to run
// concurrently, hence the once flag.
void initAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct lookupResult {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<IPv4> addrs;
};

void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<lookupResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS) return;
  struct ares_addrttl ttls[64];
  // Carries the array's capacity in and the number of filled entries out, so addresses beyond 64
  // are not reported.
  int n = 64;
  if (ares_parse_a_reply(abuf, alen, nullptr, ttls, &n) != ARES_SUCCESS) {
    r->status = ARES_EBADRESP;
    return;
  }
  for (int i = 0; i < n; ++i) {
    IPv4 a;
    std::memcpy(a.data(), &ttls[i].ipaddr, 4);
    r->addrs.push_back(a);
  }
}

// One channel per lookup, driven here until the answer, the time limit or
// the context.
class aresChannel {
 public:
  ~aresChannel() {
    if (ch_) ares_destroy(ch_);
  }
  Status init(const IPv4& server, uint16_t port, std::chrono::milliseconds limit) {
    initAres();
    ares_options o{};
    o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    // Two tries within the limit: one lost datagram does not lose the name.
    o.timeout = static_cast<int>(std::max<int64_t>(limit.count() / 2, 1));
    // With a limit of 2000 ms the timeout is set to 1000 ms; the deadline in lookupIPv4At still
    // ends the whole lookup, whatever the second try has left.
    o.tries = 2;
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (int rc = ares_init_options(&ch_, &o, mask); rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return fail(std::string("dns client: ") + ares_strerror(rc));
    }
    ares_addr_port_node node{};
    node.family = AF_INET;
    std::memcpy(&node.addr.addr4, server.data(), 4);
    node.udp_port = port;
    node.tcp_port = port;
    // Replaces the servers the channel took from the system configuration. c-ares copies the list,
    // so the local node need not outlive the call.
    if (int rc = ares_set_servers_ports(ch_, &node); rc != ARES_SUCCESS)
      return fail(std::string("dns client: ") + ares_strerror(rc));
    return {};
  }
  ares_channel get() { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

}  // namespace

std::vector<std::string> concreteDirectHosts(const std::vector<std::string>& directDomains) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : directDomains) {
    std::string h = toLowerASCII(trimSpace(d));
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty() || h[0] == '.' || h.find_first_of(":*/") != std::string::npos || parseIP(h) ||
        h.find('.') == std::string::npos)
      continue;
    if (!seen.insert(h).second) continue;
    out.push_back(std::move(h));
    if (out.size() >= kPrewarmMaxHosts) break;
  }
  return out;
}

std::string tunnelDNSAddr(const std::vector<std::string>& dnsServers) {
  std::string text;
  if (!firstIPv4Server(dnsServers, &text)) return "";
  // The text is kept as configured, so a form containing colons needs brackets to keep the port
  // apart.
  if (text.find(':') != std::string::npos) return "[" + text + "]:53";
  return text + ":53";
}

Result<std::vector<IPv4>> lookupIPv4At(const std::string& host, const IPv4& server, uint16_t port,
                                       std::chrono::milliseconds limit, std::stop_token ctx) {
  aresChannel ch;
  if (auto st = ch.init(server, port, limit); !st) return fail(st.error());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(sysError("eventfd", errno));
  std::stop_callback cb(ctx, [wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  lookupResult r;
  ares_query(ch.get(), host.c_str(), 1 /* IN */, 1 /* A */, onAnswer, &r);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!r.done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.stop_requested()) {
      ares_cancel(ch.get());
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> pfds;
    pfds.push_back({wake, POLLIN, 0});
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds.push_back({socks[i], ev, 0});
    }
    timeval tv{}, maxtv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval* t = ares_timeout(ch.get(), &maxtv, &tv);
    int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
    int n = ::poll(pfds.data(), pfds.size(), ms);
    if (n < 0 && errno != EINTR) break;
    bool any = false;
    for (size_t i = 1; i < pfds.size() && n > 0; ++i) {
      if (!pfds[i].revents) continue;
      any = true;
      bool rd = pfds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = pfds[i].revents & POLLOUT;
      ares_process_fd(ch.get(), rd ? pfds[i].fd : ARES_SOCKET_BAD, wr ? pfds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
  }
  if (!r.done) ares_cancel(ch.get());
  ::close(wake);
  if (r.status != ARES_SUCCESS) return fail(std::string("lookup ") + host + ": " + ares_strerror(r.status));
  return r.addrs;
}

size_t prewarmDirectDomains(std::stop_token ctx, const DirectRouteHook& hook, const std::vector<std::string>& hosts,
                            const std::vector<std::string>& dnsServers, const EventFunc& log,
                            const PrewarmOptions& opts) {
  auto server = firstIPv4Server(dnsServers, nullptr);
  if (!server) {
    emit(log, "ru-direct: prewarm skipped — no tunnel DNS server in policy");
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t inFlight = 0, count = 0;
  std::vector<std::jthread> lookups;
  {
    std::stop_callback wakeOnStop(ctx, [&] {
      // Taking the mutex keeps the notification from falling between the waiter's test of the stop
      // request and its sleep, where it would be lost.
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    for (const auto& host : hosts) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return inFlight < kPrewarmInFlight || ctx.stop_requested(); });
        if (ctx.stop_requested()) break;
        // The slot is taken here, before the thread starts, and given back by the thread when its
        // lookup ends, so the limit also covers threads not yet running.
        ++inFlight;
      }
      lookups.emplace_back([&, host] {
        auto addrs = lookupIPv4At(host, *server, opts.port, opts.lookupLimit, ctx);
        if (addrs) {
          for (const auto& a : *addrs) {
            // Called without the mutex, so a slow hook does not block other lookups from finishing
            // or freeing their slots.
            if (hook) hook(ipv4String(a) + "/32");
            std::lock_guard lk(mu);
            ++count;
          }
        }
        std::lock_guard lk(mu);
        --inFlight;
        cv.notify_all();
      });
    }
  }
  // The threads hold references to this function's locals, so they must end before it returns,
  // also after a stop. Once joined, none can change count, which is then read without the mutex.
  for (auto& t : lookups) t.join();
  return count;
}

}  // namespace q7

// systemHostLookup without NSS, for the static build: c-ares reads
// /etc/hosts first and then asks the name servers of /etc/resolv.conf (on a
// router, its own dnsmasq), which is what the C library does on a host whose
// NSS configuration says "files dns".
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/resolve.h"

namespace q7 {
namespace {

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (!res) return;
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    IPAddr a;
    if (n->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, 4);
    } else if (n->ai_family == AF_INET6) {
      a.is6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    st->addrs.push_back(a);
  }
  ares_freeaddrinfo(res);
}

// Drives one channel until its queries are answered or have given up (c-ares
// bounds each query by its own time-outs and retries).
void runChannel(ares_channel ch, const LookupState& st) {
  while (!st.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds[n++] = pollfd{socks[i], ev, 0};
    }
    timeval tv{};
    timeval* tvp = ares_timeout(ch, nullptr, &tv);
    int ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
    int rc = poll(pfds, n, ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_socket_t r = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
    }
  }
}

}  // namespace

HostLookup systemHostLookup() {
  return [](const std::string& host) -> Result<std::vector<IPAddr>> {
    static std::once_flag once;
    static int initStatus = ARES_SUCCESS;
    std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS) return fail(Error("lookup " + host + ": " + ares_strerror(initStatus)));

    // A fresh channel per lookup reads /etc/hosts and /etc/resolv.conf as
    // they are now: a router rewrites its resolv.conf when the WAN changes.
    ares_channel ch = nullptr;
    ares_options opts{};
    if (int rc = ares_init_options(&ch, &opts, 0); rc != ARES_SUCCESS)
      return fail(Error("lookup " + host + ": " + ares_strerror(rc)));
    LookupState st;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAnswer, &st);
    runChannel(ch, st);
    if (!st.done) ares_cancel(ch);  // calls onAnswer with ARES_ECANCELLED
    ares_destroy(ch);
    if (st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA || st.status == ARES_ENONAME)
      return fail(noSuchHost(host));
    if (st.status != ARES_SUCCESS) return fail(Error("lookup " + host + ": " + ares_strerror(st.status)));
    if (st.addrs.empty()) return fail(noSuchHost(host));
    return std::move(st.addrs);
  };
}

}  // namespace q7

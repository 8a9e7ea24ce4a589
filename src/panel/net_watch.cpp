/*
 * A thread owned by the watcher waits on a non-blocking routing netlink socket, drains it and
 * hands what it reads to a parser that looks at new-link and new-route messages. One call of onUp
 * covers whatever a drain found, and an error reporting lost events counts as a find. The parser
 * touches no socket and gets interface names through a callback. start() opens and binds the
 * socket before the thread exists, so those failures come back in its Result.
 */
#include "panel/net_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace q7 {

namespace {

constexpr const char* kTunnelIface = "q7";

// The attribute of the given type in a message's attribute area, or empty.
std::span<const uint8_t> attribute(std::span<const uint8_t> attrs, uint16_t type) {
  while (attrs.size() >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, attrs.data(), sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size()) break;
    if (a.rta_type == type) return attrs.subspan(RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    // Lengths exclude the padding but the next attribute starts after it. For the name "q7",
    // rta_len is 7 (4 header bytes, two letters and a NUL), so 3 bytes are data and the step is 8.
    size_t step = RTA_ALIGN(a.rta_len);
    if (step >= attrs.size()) break;
    attrs = attrs.subspan(step);
  }
  return {};
}

}  // namespace

bool netlinkSaysNetworkUp(std::span<const uint8_t> msgs, const std::function<std::string(int)>& nameOf) {
  while (msgs.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, msgs.data(), sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > msgs.size()) break;
    auto body = msgs.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    if (h.nlmsg_type == RTM_NEWLINK && body.size() >= sizeof(ifinfomsg)) {
      ifinfomsg ifi;
      std::memcpy(&ifi, body.data(), sizeof ifi);
      auto name = attribute(body.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), IFLA_IFNAME);
      std::string n(reinterpret_cast<const char*>(name.data()), name.size());
      n = n.c_str();  // the attribute ends with a NUL
      const unsigned up = IFF_UP | IFF_RUNNING;
      // Both flags are required, since an interface can be set up while it has no carrier and is
      // not running. A message without a name is passed over, as it cannot be told from the
      // tunnel's own.
      if ((ifi.ifi_flags & up) == up && !(ifi.ifi_flags & IFF_LOOPBACK) && !n.empty() && n != kTunnelIface)
        return true;
    } else if (h.nlmsg_type == RTM_NEWROUTE && body.size() >= sizeof(rtmsg)) {
      rtmsg rt;
      std::memcpy(&rt, body.data(), sizeof rt);
      if (rt.rtm_family == AF_INET && rt.rtm_dst_len == 0 && rt.rtm_type == RTN_UNICAST) {
        auto oif = attribute(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), RTA_OIF);
        int index = 0;
        if (oif.size() >= sizeof index) std::memcpy(&index, oif.data(), sizeof index);
        // A route without RTA_OIF leaves index at 0 and counts as outside the tunnel.
        if (index == 0 || nameOf(index) != kTunnelIface) return true;
      }
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= msgs.size()) break;
    msgs = msgs.subspan(step);
  }
  return false;
}

Result<std::unique_ptr<netChangeWatcher>> netChangeWatcher::start(std::function<void()> onUp) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return fail(sysError("netlink socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("netlink bind", e));
  }
  return std::unique_ptr<netChangeWatcher>(new netChangeWatcher(fd, std::move(onUp)));
}

// thread_ is declared last in the class, so fd_ and onUp_ are ready before run() starts.
netChangeWatcher::netChangeWatcher(int fd, std::function<void()> onUp)
    : fd_(fd), onUp_(std::move(onUp)), thread_([this](std::stop_token st) { run(st); }) {}

netChangeWatcher::~netChangeWatcher() {
  thread_.request_stop();
  // Joined before the close, so run() never polls a closed descriptor. onUp must not destroy the
  // watcher, because the thread would then join itself.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void netChangeWatcher::run(std::stop_token st) {
  std::vector<uint8_t> buf(32768);
  auto nameOf = [](int index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(static_cast<unsigned>(index), name) ? std::string(name) : std::string();
  };
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms timeout bounds how long an idle thread takes to notice the destructor's stop
    // request.
    if (::poll(&p, 1, 200) <= 0) continue;
    bool up = false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == ENOBUFS) {
        up = true;  // events were lost: one of them may have been the one
        continue;
      }
      if (n <= 0) break;  // drained
      up = up || netlinkSaysNetworkUp(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), nameOf);
    }
    if (up) onUp_();
  }
}

}  // namespace q7

#include "flow/kernel_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/socket.h"
#include "flow/fakeip.h"
#include "flow/gateway_core.h"

namespace q7::flow {

kernelTCP::kernelTCP(gatewayCore& gw, IPv4 local)
    : gw_(gw), local_(local), hub_([core = &gw] { return core->nowNanos(); }) {}

kernelTCP::~kernelTCP() { stop(); }

Status kernelTCP::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, local_.data(), 4);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("tun: kernel listener", e));
  }
  listen_ = fd;
  if (auto st = hub_.open(); !st) return fail("tun: splice hub: " + st.error().message());
  kept_.reserve(64);
  nat_ = std::make_unique<natTable>(local_, kKernelAlias, gw_.clock(), ntohs(sa.sin_port));
  nat_->setOnAbandoned([this] { gw_.releaseFlow(); });
  return {};
}

void kernelTCP::start() {
  hub_.start();
  accept_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
}

void kernelTCP::stop() {
  if (accept_.joinable()) {
    accept_.request_stop();
    accept_.join();
  }
  if (listen_ >= 0) {
    ::close(listen_);
    listen_ = -1;
  }
  hub_.stop();  // every relayed flow ends, its slot given back
}

bool kernelTCP::inject(std::span<const uint8_t> pkt) {
  if (!nat_ || pkt.size() < 20 || pkt[9] != 6) return false;
  auto b = gw_.linkBuffer();
  b.assign(pkt.begin(), pkt.end());
  if (std::memcmp(b.data() + 12, local_.data(), 4) == 0 && std::memcmp(b.data() + 16, kKernelAlias.data(), 4) == 0) {
    if (nat_->translateOut(b.data(), b.size())) gw_.toLink(std::move(b));
    return true;
  }
  switch (nat_->translateIn(b.data(), b.size(), [this] { return gw_.acquireFlow(); })) {
    case natResult::Inject:
      gw_.toLink(std::move(b));
      break;
    case natResult::Refused:
      gw_.refuse(pkt);
      break;
    case natResult::Drop:
      break;
  }
  return true;
}

bool kernelTCP::take(std::span<uint8_t> slot, size_t offset) {
  auto pkt = slot.subspan(offset);
  if (!nat_ || pkt.size() < 20 || pkt[9] != 6) return false;
  if (!kept_.empty() && offset != keptOffset_) flush();
  if (kept_.empty()) {
    batchNow_ = gw_.clock().now();  // one clock reading per device read
    keptOffset_ = offset;
  }
  uint8_t* b = pkt.data();
  if (std::memcmp(b + 12, local_.data(), 4) == 0 && std::memcmp(b + 16, kKernelAlias.data(), 4) == 0) {
    if (nat_->translateOut(b, pkt.size())) kept_.push_back(slot);
    return true;
  }
  switch (nat_->translateIn(b, pkt.size(), [this] { return gw_.acquireFlow(); }, batchNow_)) {
    case natResult::Inject:
      kept_.push_back(slot);
      break;
    case natResult::Refused:
      gw_.refuse(pkt);  // refused before any rewrite: still the client's SYN
      break;
    case natResult::Drop:
      break;
  }
  return true;
}

void kernelTCP::flush() {
  if (kept_.empty()) return;
  if (!gw_.ctx.stop_requested()) {
    if (auto st = gw_.cfg.link->WriteSlots(kept_, keptOffset_); !st) {
      gw_.logf(fmt::format("tun: link write stopped: {}", st.error().message()));
      gw_.ctx.request_stop();
    }
  }
  kept_.clear();
}

void kernelTCP::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto f = std::memcmp(&peer.sin_addr, kKernelAlias.data(), 4) == 0 ? nat_->byStackPort(6, ntohs(peer.sin_port))
                                                                     : nullptr;
    if (!f || !nat_->bindFlow(f)) {
      linger l{1, 0};  // a reset: nothing of ours stands behind it
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
      continue;
    }
    runFlow(fd, std::move(f));
  }
}

void kernelTCP::runFlow(int fd, std::shared_ptr<natFlow> f) {
  auto client = std::make_shared<socketConn>(std::make_unique<Socket>(fd), true);
  uint64_t task = gw_.beginFlowTask();
  if (!task) {
    client->Close();
    gw_.releaseFlow();
    nat_->release(f);
    return;
  }
  gw_.holdConn(task, client);
  gw_.runFlowTask(task, [self = gw_.shared_from_this(), this, task, client, f] {
    int one = 1, idle = 120, intvl = 30, cnt = 4;
    int cfd = client->socket().fd();
    ::setsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    uint16_t port = f->dstPort;
    std::vector<uint8_t> prefix;
    Verdict v = routeTCPFlow(*self->cfg.engine, *client, f->dst, port, prefix);
    auto up = self->cfg.outbound->DialTCP(self->dialContext(), v, port);
    std::shared_ptr<socketConn> upstream;
    if (!up) {
      self->logf(fmt::format("tun: dial tcp {}:{} ({}) failed: {}",
                             v.fake && !v.domain.empty() ? v.domain : (v.dst ? v.dst->str() : "invalid IP"), port,
                             String(v.route), up.error().message()));
    } else if (auto s = std::dynamic_pointer_cast<socketConn>(std::shared_ptr<Conn>(std::move(*up))); s && s->stream()) {
      upstream = s;
    }
    if (upstream) {
      self->holdConn(task, upstream);
      int ufd = upstream->socket().fd(), period = 120;
      ::setsockopt(ufd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(ufd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      ::setsockopt(ufd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
      if (prefix.empty() || upstream->Write(prefix.data(), prefix.size())) {
        // From here on the hub owns both sockets and ends the flow; the
        // watchdog and eviction close it through the hub.
        auto last = std::make_shared<std::atomic<int64_t>>(self->nowNanos());
        auto reg = std::make_shared<uint64_t>(0);
        auto onEnd = [core = self.get(), this, f, reg] {
          core->unregisterFlow(*reg);
          core->releaseFlow();
          nat_->release(f);
        };
        if (hub_.adopt(client, upstream, last, onEnd, [&](uint64_t id) {
              *reg = self->registerFlow(last, [this, id] { hub_.requestClose(id); });
            })) {
          self->releaseConns(task);
          return;
        }
      }
      upstream->Close();
    }
    client->Close();
    self->releaseFlow();
    nat_->release(f);
  });
}

}  // namespace q7::flow

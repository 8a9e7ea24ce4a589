#include "flow/relay_hub.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "flow/gateway_core.h"
#include "flow/stack_conn.h"

namespace q7::flow {
namespace {

constexpr size_t kCopyBuffer = 16384;
// Buffers moved in one go per direction before the other flows get a turn.
constexpr int kBurst = 8;
// How soon a flow the stack had no memory for is tried again.
constexpr auto kStarvedRetry = std::chrono::milliseconds(100);
constexpr int kMaxEvents = 64;

using Buf = std::unique_ptr<std::array<uint8_t, kCopyBuffer>>;

// Reusable 16 KiB copy buffers shared by every relay. A direction holds one
// only while it has bytes to move, so the free list stays short.
class bufferPool {
 public:
  Buf get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Buf b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<std::array<uint8_t, kCopyBuffer>>();
  }
  void put(Buf b) {
    std::lock_guard lk(mu_);
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Buf> free_;
};
bufferPool& copyBuffers() {
  static bufferPool p;
  return p;
}

}  // namespace

// One way of a flow: bytes read from its source that its destination has not
// taken yet ([off, len) of buf), and how far the way has come to its end.
struct relayHub::direction {
  Buf buf;
  size_t off = 0, len = 0;
  bool eof = false;   // the source has ended
  bool shut = false;  // ... and the destination's write side is closed
};

struct relayHub::flow {
  uint64_t id = 0, reg = 0;
  std::shared_ptr<tcpStackConn> client;
  std::shared_ptr<socketConn> upstream;
  int fd = -1;
  std::function<void()> onEnd;
  std::shared_ptr<std::atomic<int64_t>> last;
  direction up, down;  // client -> upstream, upstream -> client
  std::atomic<bool> queued{false};
  bool starved = false;
  // The socket may have bytes or room: set by its epoll events, cleared when
  // a call would block (the next edge sets them again).
  bool sockReadable = true, sockWritable = true;
};

relayHub::relayHub(gatewayCore& gw) : gw_(gw) {}

relayHub::~relayHub() {
  stop();
  if (epfd_ >= 0) ::close(epfd_);
  if (evfd_ >= 0) ::close(evfd_);
}

Status relayHub::open() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return fail(sysError("epoll_create1", errno));
  evfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (evfd_ < 0) return fail(sysError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // flow ids start at 1
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) != 0) return fail(sysError("epoll_ctl", errno));
  return {};
}

void relayHub::start() {
  std::lock_guard lk(mu_);
  if (started_ || stopping_ || epfd_ < 0) return;
  started_ = true;
  thread_ = std::jthread([this] { run(); });
}

void relayHub::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    wakeLocked();
  }
  if (thread_.joinable()) thread_.join();
}

bool relayHub::adopt(std::shared_ptr<tcpStackConn> client, std::shared_ptr<socketConn> upstream,
                     std::function<void()> onEnd) {
  auto f = std::make_unique<flow>();
  flow* fp = f.get();
  f->id = seq_.fetch_add(1) + 1;
  f->client = std::move(client);
  f->upstream = std::move(upstream);
  f->fd = f->upstream->socket().fd();
  f->onEnd = std::move(onEnd);
  f->last = std::make_shared<std::atomic<int64_t>>(gw_.nowNanos());
  // The watchdog and eviction close a flow through the hub thread, which
  // alone touches its sockets.
  f->reg = gw_.registerFlow(f->last, [this, id = f->id] { requestClose(id); });
  f->client->setNotify([this, fp] { markReady(fp); });
  uint64_t id = f->id;
  {
    std::lock_guard lk(mu_);
    if (started_ && !stopping_) {
      incoming_.push_back(std::move(f));
      wakeLocked();
    }
  }
  if (f) {  // refused: the caller still owns both sides
    f->client->setNotify(nullptr);
    gw_.unregisterFlow(f->reg);
    return false;
  }
  // A gateway that stopped before the registration will not close it.
  if (gw_.ctx.stop_requested()) requestClose(id);
  return true;
}

void relayHub::requestClose(uint64_t id) {
  std::lock_guard lk(mu_);
  closing_.push_back(id);
  wakeLocked();
}

void relayHub::markReady(flow* f) {
  if (f->queued.exchange(true)) return;
  std::lock_guard lk(mu_);
  ready_.push_back(f->id);
  wakeLocked();
}

void relayHub::wakeLocked() {
  if (!sleeping_ || signaled_) return;
  signaled_ = true;
  uint64_t one = 1;
  (void)!::write(evfd_, &one, sizeof one);
}

void relayHub::releaseBuffer(direction& d) {
  if (d.buf) copyBuffers().put(std::move(d.buf));
  d.off = d.len = 0;
}

void relayHub::run() {
  std::array<epoll_event, kMaxEvents> evs;
  std::vector<uint64_t> ready, closing, starved;
  std::vector<std::unique_ptr<flow>> incoming;
  auto pumpId = [&](uint64_t id, uint32_t events) {
    auto it = flows_.find(id);
    if (it == flows_.end()) return;  // ended meanwhile
    flow& f = *it->second;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) f.sockReadable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) f.sockWritable = true;
    if (events == 0) f.queued.store(false);
    pump(f);
  };
  for (;;) {
    bool stop, idle;
    {
      std::lock_guard lk(mu_);
      ready.swap(ready_);
      closing.swap(closing_);
      incoming.swap(incoming_);
      stop = stopping_;
      idle = ready.empty() && closing.empty() && incoming.empty();
      sleeping_ = idle && !stop;
    }
    for (auto& f : incoming) {
      uint64_t id = f->id;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = id;
      bool watched = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, f->fd, &ev) == 0;
      if (!watched) gw_.logf(fmt::format("tun: relay: epoll_ctl: {}", sysError("add", errno).message()));
      flows_.emplace(id, std::move(f));
      if (watched) {
        ready.push_back(id);  // bytes may have arrived during the dial
      } else {
        closing.push_back(id);
      }
    }
    incoming.clear();
    if (stop) {
      std::vector<uint64_t> all;
      for (auto& [id, f] : flows_) all.push_back(id);
      for (uint64_t id : all) endFlow(id);
      return;
    }
    for (uint64_t id : closing) endFlow(id);
    closing.clear();
    for (uint64_t id : ready) pumpId(id, 0);
    ready.clear();

    int timeout = 0;
    if (idle) {
      timeout = -1;
      if (!starved_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(starvedSince_ + kStarvedRetry -
                                                                 std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
    }
    int n = ::epoll_wait(epfd_, evs.data(), kMaxEvents, timeout);
    {
      std::lock_guard lk(mu_);
      sleeping_ = false;
      if (signaled_) {
        uint64_t v;
        (void)!::read(evfd_, &v, sizeof v);
        signaled_ = false;
      }
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = evs[static_cast<size_t>(i)];
      if (ev.data.u64 != 0) pumpId(ev.data.u64, ev.events);
    }

    if (!starved_.empty() && std::chrono::steady_clock::now() - starvedSince_ >= kStarvedRetry) {
      starved.swap(starved_);
      for (uint64_t id : starved) {
        auto it = flows_.find(id);
        if (it == flows_.end()) continue;
        it->second->starved = false;
        pump(*it->second);
      }
      starved.clear();
    }
  }
}

void relayHub::pump(flow& f) {
  // A reset ends the flow even when neither way has bytes to move.
  if (f.client->wasReset()) {
    endFlow(f.id);
    return;
  }
  bool up = true, down = true;
  for (int round = 0; up || down; ++round) {
    bool failed = false;
    up = pumpUp(f, failed);
    if (!failed) down = pumpDown(f, failed);
    if (failed || (f.up.shut && f.down.shut)) {
      endFlow(f.id);
      return;
    }
    if (round == 1 && (up || down)) {  // still moving: the other flows first
      markReady(&f);
      return;
    }
  }
}

// Client -> upstream: the stack's receive buffer into the socket.
bool relayHub::pumpUp(flow& f, bool& failed) {
  direction& d = f.up;
  bool moved = false;
  for (int i = 0; i < kBurst; ++i) {
    if (d.off < d.len) {
      if (!f.sockWritable) return moved;
      ssize_t n = ::send(f.fd, d.buf->data() + d.off, d.len - d.off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          f.sockWritable = false;  // EPOLLOUT resumes it
        } else {
          failed = true;
        }
        return moved;
      }
      moved = true;
      d.off += static_cast<size_t>(n);
      if (d.off < d.len) continue;
      d.off = d.len = 0;
    }
    if (d.eof) {
      if (!d.shut) {
        releaseBuffer(d);
        f.upstream->CloseWrite();
        d.shut = true;
        moved = true;
      }
      return moved;
    }
    if (!d.buf) d.buf = copyBuffers().get();
    auto r = f.client->tryRead(d.buf->data(), d.buf->size());
    if (!r) {
      if (r.error().kind() != ErrorKind::EndOfStream) {
        failed = true;
        return moved;
      }
      d.eof = true;
      moved = true;
      continue;
    }
    if (*r == 0) {  // nothing more for now: the stack's callback resumes it
      releaseBuffer(d);
      return moved;
    }
    f.last->store(gw_.nowNanos());
    d.len = *r;
    moved = true;
  }
  return moved;
}

// Upstream -> client: the socket into the stack's send buffer.
bool relayHub::pumpDown(flow& f, bool& failed) {
  direction& d = f.down;
  bool moved = false;
  for (int i = 0; i < kBurst; ++i) {
    if (d.off < d.len) {
      bool memoryShort = false;
      auto w = f.client->tryWrite(d.buf->data() + d.off, d.len - d.off, memoryShort);
      if (!w) {
        failed = true;
        return moved;
      }
      if (*w == 0) {  // the sent-callback resumes it
        if (memoryShort && !f.starved) {
          f.starved = true;
          if (starved_.empty()) starvedSince_ = std::chrono::steady_clock::now();
          starved_.push_back(f.id);
        }
        return moved;
      }
      moved = true;
      d.off += *w;
      if (d.off < d.len) continue;
      d.off = d.len = 0;
    }
    if (d.eof) {
      if (!d.shut) {
        releaseBuffer(d);
        f.client->CloseWrite();
        d.shut = true;
        moved = true;
      }
      return moved;
    }
    if (!f.sockReadable) return moved;
    if (!d.buf) d.buf = copyBuffers().get();
    ssize_t n = ::recv(f.fd, d.buf->data(), d.buf->size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // EPOLLIN resumes it
        f.sockReadable = false;
        releaseBuffer(d);
      } else {
        failed = true;
      }
      return moved;
    }
    moved = true;
    if (n == 0) {
      d.eof = true;
      continue;
    }
    f.last->store(gw_.nowNanos());
    d.len = static_cast<size_t>(n);
  }
  return moved;
}

void relayHub::endFlow(uint64_t id) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  std::unique_ptr<flow> f = std::move(it->second);
  flows_.erase(it);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, f->fd, nullptr);
  f->client->setNotify(nullptr);
  f->upstream->Close();
  f->client->Close();
  gw_.unregisterFlow(f->reg);
  releaseBuffer(f->up);
  releaseBuffer(f->down);
  if (f->onEnd) f->onEnd();
}

}  // namespace q7::flow

#include "flow/splice_hub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/socket.h"
#include "flow/conn.h"

namespace q7::flow {
namespace {

constexpr size_t kPipeRoom = 1 << 16;  // a pipe's default capacity
constexpr int kTurn = 8;               // steps of one flow before the others get a turn
constexpr int kMaxEvents = 64;

// One way of a flow: src to dst through a pipe.
struct spliceWay {
  int src = -1, dst = -1;
  int pipe[2] = {-1, -1};
  size_t inPipe = 0;
  bool srcDone = false, done = false;
  // Ends this way: dst sees the end of the stream, src is read no more.
  void finish() {
    if (done) return;
    done = true;
    inPipe = 0;
    ::shutdown(dst, SHUT_WR);
    ::shutdown(src, SHUT_RD);
  }
  void closePipe() {
    for (int& fd : pipe)
      if (fd >= 0) ::close(fd), fd = -1;
  }
};

// Moves what can move without blocking; true when anything moved.
bool step(spliceWay& w, std::atomic<int64_t>& last, const std::function<int64_t()>& now) {
  if (w.done) return false;
  bool moved = false;
  if (!w.srcDone && w.inPipe < kPipeRoom) {
    ssize_t n = ::splice(w.src, nullptr, w.pipe[1], nullptr, kPipeRoom - w.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      w.inPipe += static_cast<size_t>(n);
      last.store(now(), std::memory_order_relaxed);
      moved = true;
    } else if (n == 0 || errno != EAGAIN) {
      w.srcDone = true;  // the end of the stream, or a reset
    }
  }
  if (w.inPipe > 0) {
    ssize_t m = ::splice(w.pipe[0], nullptr, w.dst, nullptr, w.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      w.inPipe -= static_cast<size_t>(m);
      moved = true;
    } else if (m == 0 || errno != EAGAIN) {
      w.finish();  // dst is gone: what is left is lost with it
      return true;
    }
  }
  if (w.srcDone && w.inPipe == 0) {
    w.finish();
    moved = true;
  }
  return moved;
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

struct spliceHub::flow {
  uint64_t id = 0;
  std::shared_ptr<socketConn> a, b;
  spliceWay ways[2];  // a -> b, b -> a
  std::shared_ptr<std::atomic<int64_t>> last;
  std::function<void()> onEnd;
  bool over() const { return ways[0].done && ways[1].done; }
};

spliceHub::spliceHub(std::function<int64_t()> now) : now_(std::move(now)) {}

spliceHub::~spliceHub() {
  stop();
  if (epfd_ >= 0) ::close(epfd_);
  if (evfd_ >= 0) ::close(evfd_);
}

Status spliceHub::open() {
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

void spliceHub::start() {
  std::lock_guard lk(mu_);
  if (started_ || stopping_ || epfd_ < 0) return;
  started_ = true;
  thread_ = std::jthread([this] { run(); });
}

void spliceHub::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void spliceHub::wake() {
  uint64_t one = 1;
  if (evfd_ >= 0) (void)!::write(evfd_, &one, sizeof one);
}

bool spliceHub::adopt(std::shared_ptr<socketConn> a, std::shared_ptr<socketConn> b,
                      std::shared_ptr<std::atomic<int64_t>> last, std::function<void()> onEnd,
                      const std::function<void(uint64_t)>& beforeStart) {
  auto f = std::make_unique<flow>();
  int fa = a->socket().fd(), fb = b->socket().fd();
  f->ways[0].src = f->ways[1].dst = fa;
  f->ways[0].dst = f->ways[1].src = fb;
  for (auto& w : f->ways)
    if (::pipe2(w.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      for (auto& v : f->ways) v.closePipe();
      return false;
    }
  setNonBlocking(fa);
  setNonBlocking(fb);
  f->a = std::move(a);
  f->b = std::move(b);
  f->last = std::move(last);
  f->onEnd = std::move(onEnd);
  std::lock_guard lk(mu_);
  if (!started_ || stopping_) {
    for (auto& w : f->ways) w.closePipe();
    return false;
  }
  f->id = seq_.fetch_add(1) + 1;
  if (beforeStart) beforeStart(f->id);
  incoming_.push_back(std::move(f));
  live_.fetch_add(1);
  wake();
  return true;
}

void spliceHub::requestClose(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    closing_.push_back(id);
  }
  wake();
}

bool spliceHub::pump(flow& f) {
  for (int i = 0; i < kTurn; ++i) {
    bool moved = step(f.ways[0], *f.last, now_);
    moved = step(f.ways[1], *f.last, now_) || moved;
    if (!moved || f.over()) return false;
  }
  return true;
}

void spliceHub::endFlow(uint64_t id) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  std::unique_ptr<flow> f = std::move(it->second);
  flows_.erase(it);
  for (auto& w : f->ways) {
    w.finish();
    w.closePipe();
  }
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, f->a->socket().fd(), nullptr);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, f->b->socket().fd(), nullptr);
  (void)f->a->Close();
  (void)f->b->Close();
  live_.fetch_sub(1);
  if (f->onEnd) f->onEnd();
}

void spliceHub::run() {
  // splice into a socket whose peer is gone raises SIGPIPE (there is no
  // MSG_NOSIGNAL for it): kept blocked on this thread, it stays an EPIPE.
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
  epoll_event evs[kMaxEvents];
  std::vector<std::unique_ptr<flow>> incoming;
  std::vector<uint64_t> closing, again;
  for (;;) {
    int n = ::epoll_wait(epfd_, evs, kMaxEvents, again_.empty() ? -1 : 0);
    if (n < 0 && errno != EINTR) break;
    again.swap(again_);
    again_.clear();
    for (int i = 0; i < n; ++i) {
      uint64_t key = evs[i].data.u64;
      if (key == 0) {
        uint64_t v;
        (void)!::read(evfd_, &v, sizeof v);
        continue;
      }
      auto it = flows_.find(key >> 1);
      if (it == flows_.end()) continue;
      flow& f = *it->second;
      // The socket was shut both ways (a reset, or its peer closed after we
      // ended our writing): the way that writes to it is over. What can
      // still be read from it is left to the way that reads it.
      if (evs[i].events & (EPOLLHUP | EPOLLERR)) f.ways[1 - (key & 1)].finish();
      if (pump(f)) again_.push_back(f.id);
      if (f.over()) endFlow(f.id);
    }
    for (uint64_t id : again) {
      auto it = flows_.find(id);
      if (it == flows_.end()) continue;
      if (pump(*it->second)) again_.push_back(id);
      if (it->second->over()) endFlow(id);
    }
    again.clear();
    bool stopping;
    {
      std::lock_guard lk(mu_);
      incoming.swap(incoming_);
      closing.swap(closing_);
      stopping = stopping_;
    }
    for (auto& f : incoming) {
      uint64_t id = f->id;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = id << 1;
      bool ok = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, f->a->socket().fd(), &ev) == 0;
      ev.data.u64 = id << 1 | 1;
      ok = ok && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, f->b->socket().fd(), &ev) == 0;
      flows_.emplace(id, std::move(f));
      if (!ok) {
        endFlow(id);
        continue;
      }
      // Bytes that came before the registration raise no edge.
      if (pump(*flows_[id])) again_.push_back(id);
      if (flows_[id]->over()) endFlow(id);
    }
    incoming.clear();
    for (uint64_t id : closing) endFlow(id);
    closing.clear();
    if (stopping) break;
  }
  {
    std::lock_guard lk(mu_);
    stopping_ = true;  // already, unless the wait itself failed
    incoming.swap(incoming_);
  }
  for (auto& f : incoming) flows_.emplace(f->id, std::move(f));
  std::vector<uint64_t> ids;
  for (auto& [id, f] : flows_) ids.push_back(id);
  for (uint64_t id : ids) endFlow(id);
}

}  // namespace q7::flow

/*
 * Gives the stack's callback-driven TCP connections, and UDP datagram queues, a blocking read and
 * write interface, plus non-blocking TCP calls for the relay hub. Stack callbacks copy incoming
 * data into a buffer, then wake waiting threads and run the notify hook; reads drain that buffer
 * and return window credit to the stack. The core lock guards the stack's connection and the mutex
 * guards buffers and flags. Where both are needed the core lock comes first, because callbacks
 * already run inside the stack when they take the mutex.
 */
#include "flow/stack_conn.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "flow/gateway_core.h"
#include "flow/lwip_core.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

namespace q7::flow {
namespace {

constexpr size_t kUDPQueue = 64;
// Upper bound on one wait of a blocked Write. When the stack is out of memory with nothing queued,
// no acknowledgement will come to wake it.
constexpr auto kWriteRecheck = std::chrono::milliseconds(100);
// Send buffer and slow-start threshold of each accepted connection, above
// the build's 64 KiB defaults so that a fast client is not held to one
// 64 KiB flight per round trip. The segment queue limit still applies.
constexpr uint32_t kSendBuffer = 192 * 1024;
constexpr uint32_t kSlowStartThreshold = 1u << 30;
// Consumed bytes are given back to the receive window in steps of this much,
// one core-lock round per step instead of one per read.
constexpr size_t kRecvedStep = 16 * 1024;

// pred must turn true once the deadline has passed.
template <typename Pred>
void waitUntilDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const SteadyTime& deadline,
                       Pred pred) {
  // The deadline is a reference read again on each pass, so a waiter woken by SetReadDeadline goes
  // on with the new value. A default-constructed time means no deadline.
  while (!pred()) {
    if (deadline == SteadyTime{}) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, deadline);
    }
  }
}

}  // namespace

std::shared_ptr<tcpStackConn> tcpStackConn::attach(tcp_pcb* pcb) {
  std::shared_ptr<tcpStackConn> c(new tcpStackConn());
  c->pcb_ = pcb;
  // The stack keeps only a raw pointer, so the object owns itself until onErr or Close drops this
  // reference.
  c->self_ = c;
  pcb->snd_buf = kSendBuffer;
  pcb->ssthresh = kSlowStartThreshold;
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, [](void* a, tcp_pcb* p, pbuf* b, err_t e) -> err_t { return onRecv(a, p, b, e); });
  tcp_sent(pcb, [](void* a, tcp_pcb* p, u16_t l) -> err_t { return onSent(a, p, l); });
  tcp_err(pcb, [](void* a, err_t e) { onErr(a, e); });
  return c;
}

tcpStackConn::~tcpStackConn() = default;

// A null buffer means the peer has finished sending. Data is copied without opening the receive
// window again; that happens once a reader takes it, so a slow reader holds the sender back. After
// Close, bytes are credited at once and dropped. The notify hook runs under the mutex and must not
// call back into this connection.
int8_t tcpStackConn::onRecv(void* arg, tcp_pcb* pcb, void* pv, int8_t) {
  auto* c = static_cast<tcpStackConn*>(arg);
  auto* p = static_cast<pbuf*>(pv);
  std::lock_guard lk(c->mu_);
  if (!p) {
    c->eof_ = true;
  } else if (c->closed_) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  } else {
    // Storage is reused only when fully read: with 4096 bytes held and 3000 read, new data is
    // appended at 4096.
    if (c->rxHead_ > 0 && c->rxHead_ == c->rx_.size()) {
      c->rx_.clear();
      c->rxHead_ = 0;
    }
    size_t at = c->rx_.size();
    c->rx_.resize(at + p->tot_len);
    pbuf_copy_partial(p, c->rx_.data() + at, p->tot_len, 0);
    pbuf_free(p);
  }
  c->cv_.notify_all();
  if (c->notify_) c->notify_();
  return ERR_OK;
}

int8_t tcpStackConn::onSent(void* arg, tcp_pcb*, uint16_t) {
  auto* c = static_cast<tcpStackConn*>(arg);
  std::lock_guard lk(c->mu_);
  ++c->sentGen_;
  c->cv_.notify_all();
  if (c->notify_) c->notify_();
  return ERR_OK;
}

void tcpStackConn::onErr(void* arg, int8_t) {
  auto* c = static_cast<tcpStackConn*>(arg);
  // Declared before the lock guard, so the mutex is unlocked before the last reference can go.
  auto keep = std::move(c->self_);  // the stack has freed the connection
  c->pcb_ = nullptr;
  std::lock_guard lk(c->mu_);
  c->reset_ = true;
  c->cv_.notify_all();
  if (c->notify_) c->notify_();
}

// Needs the core lock. Callbacks are cleared first so that tcp_abort cannot call onErr on an
// object being closed; the abort covers a tcp_close that fails for want of memory.
void tcpStackConn::detachLocked() {
  if (!pcb_) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
}

// Under mu_: bytes from the receive buffer, or the end the connection has
// come to; nothing while it is open and empty.
std::optional<Result<size_t>> tcpStackConn::takeLocked(uint8_t* buf, size_t n) {
  // The order matters: a local close wins at once, but bytes received before the peer's end or a
  // reset are still handed out before that end is reported.
  if (closed_) return Result<size_t>(fail(closedError()));
  if (rxHead_ < rx_.size()) {
    size_t k = std::min(n, rx_.size() - rxHead_);
    std::memcpy(buf, rx_.data() + rxHead_, k);
    rxHead_ += k;
    return Result<size_t>(k);
  }
  if (eof_) return Result<size_t>(fail(endOfStream()));
  if (reset_) return Result<size_t>(fail(Error("connection reset by peer")));
  return std::nullopt;
}

Result<size_t> tcpStackConn::Read(uint8_t* buf, size_t n) {
  std::optional<Result<size_t>> r;
  {
    std::unique_lock lk(mu_);
    waitUntilDeadline(cv_, lk, deadline_, [&] {
      return closed_ || rxHead_ < rx_.size() || eof_ || reset_ ||
             (deadline_ != SteadyTime{} && std::chrono::steady_clock::now() >= deadline_);
    });
    r = takeLocked(buf, n);
  }
  // Still nothing after the wait means that the deadline passed.
  if (!r) return fail(timeoutError());
  if (*r) giveBack(**r);
  return std::move(*r);
}

// Called without the mutex, as it may take the core lock. Reads of 10000 and 7000 bytes return
// nothing and then 17000. With the hub's 16384-byte reads the sum stays at or below 32767, which
// fits the 16-bit argument.
void tcpStackConn::giveBack(size_t k) {
  recvPending_ += k;
  if (recvPending_ >= kRecvedStep) {
    coreLock lock;
    if (pcb_) tcp_recved(pcb_, static_cast<u16_t>(recvPending_));
    recvPending_ = 0;
  }
}

Result<size_t> tcpStackConn::tryRead(uint8_t* buf, size_t n) {
  std::optional<Result<size_t>> r;
  {
    std::lock_guard lk(mu_);
    r = takeLocked(buf, n);
  }
  // Zero means open but empty; the end of the stream and a reset arrive as errors.
  if (!r) return size_t{0};
  if (*r) giveBack(**r);
  return std::move(*r);
}

Result<size_t> tcpStackConn::tryWrite(const uint8_t* buf, size_t n, bool& memoryShort) {
  memoryShort = false;
  // Held to the end, so onErr cannot drop the connection between the check and the writes.
  coreLock lock;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(closedError());
    if (reset_ || !pcb_) return fail(Error("connection reset by peer"));
  }
  size_t off = 0;
  while (off < n) {
    // One tcp_write takes a 16-bit length: 70000 bytes with enough room go as 65535 and then 4465.
    size_t room = std::min<size_t>({tcp_sndbuf(pcb_), n - off, 0xFFFF});
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
    err_t e = tcp_write(pcb_, buf + off, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      // With segments queued, their acknowledgement calls the sent-callback.
      memoryShort = !pcb_->unsent && !pcb_->unacked;
      break;
    }
    if (e != ERR_OK) return fail(Error("write: stack error " + std::to_string(e)));
    off += room;
  }
  tcp_output(pcb_);
  return off;
}

bool tcpStackConn::wasReset() {
  std::lock_guard lk(mu_);
  return reset_;
}

// Callbacks run the hook under this mutex, so once this returns the old hook is neither running
// nor called again, and its captures may be freed.
void tcpStackConn::setNotify(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  notify_ = std::move(fn);
}

// Returns once the stack has copied all the bytes, not once they are acknowledged. On an error,
// part of the data may already be queued.
Status tcpStackConn::Write(const uint8_t* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    uint64_t gen;
    {
      coreLock lock;
      {
        std::lock_guard lk(mu_);
        if (closed_) return fail(closedError());
        if (reset_ || !pcb_) return fail(Error("connection reset by peer"));
        // Taken before the core lock is released, so an acknowledgement that arrives before the
        // wait below changes the count and is not missed.
        gen = sentGen_;
      }
      size_t room = std::min<size_t>({tcp_sndbuf(pcb_), n - off, 0xFFFF});
      if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
        err_t e = tcp_write(pcb_, buf + off, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
        if (e == ERR_OK) {
          off += room;
          tcp_output(pcb_);
          continue;
        }
        if (e != ERR_MEM) return fail(Error("write: stack error " + std::to_string(e)));
      }
      tcp_output(pcb_);
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWriteRecheck, [&] { return sentGen_ != gen || closed_ || reset_; });
  }
  return {};
}

void tcpStackConn::SetReadDeadline(SteadyTime t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  cv_.notify_all();
}

Status tcpStackConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    notify_ = nullptr;
    cv_.notify_all();
  }
  // The mutex is released before the core lock is taken; nesting them this way round could
  // deadlock with a callback.
  std::shared_ptr<tcpStackConn> keep;
  {
    coreLock lock;
    keep = std::move(self_);
    detachLocked();
  }
  return {};
}

bool tcpStackConn::CloseWrite() {
  coreLock lock;
  // Closes only the sending side, so reads continue.
  if (pcb_) tcp_shutdown(pcb_, 0, 1);
  return true;
}

void tcpStackConn::enableKeepalive() {
  coreLock lock;
  if (!pcb_) return;
  ip_set_option(pcb_, SOF_KEEPALIVE);
  // Times are in milliseconds: a silent peer is given up after about 120 + 4 × 30 = 240 seconds.
  pcb_->keep_idle = 120000;
  pcb_->keep_intvl = 30000;
  pcb_->keep_cnt = 4;
}

Result<size_t> udpStackConn::Read(uint8_t* buf, size_t n) {
  std::unique_lock lk(mu_);
  waitUntilDeadline(cv_, lk, deadline_, [&] {
    return closed_ || !q_.empty() || (deadline_ != SteadyTime{} && std::chrono::steady_clock::now() >= deadline_);
  });
  if (closed_) return fail(closedError());
  if (q_.empty()) return fail(timeoutError());
  auto d = std::move(q_.front());
  q_.pop_front();
  // One read takes one datagram; what does not fit in the caller's buffer is lost.
  size_t k = std::min(n, d.size());
  std::memcpy(buf, d.data(), k);
  return k;
}

Status udpStackConn::Write(const uint8_t* buf, size_t n) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(closedError());
  }
  auto gw = gw_.lock();
  if (!gw) return fail(closedError());
  return gw->sendUDP(port_, buf, n);
}

void udpStackConn::SetReadDeadline(SteadyTime t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  cv_.notify_all();
}

Status udpStackConn::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  q_.clear();
  cv_.notify_all();
  return {};
}

void udpStackConn::deliver(const void* pv) {
  auto* p = static_cast<const pbuf*>(pv);
  std::lock_guard lk(mu_);
  // A full queue drops the new datagram and keeps the older ones.
  if (closed_ || q_.size() >= kUDPQueue) return;
  std::vector<uint8_t> d(p->tot_len);
  pbuf_copy_partial(p, d.data(), p->tot_len, 0);
  q_.push_back(std::move(d));
  cv_.notify_all();
}

}  // namespace q7::flow

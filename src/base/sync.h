#pragma once
// Concurrency building blocks: a bounded channel with cancellation, a
// closeable signal, a once-guard and a wait group. std::stop_token is the
// context: a stop request is a cancellation.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace q7 {

// Bounded FIFO queue shared by producers and consumers: a fixed ring
// allocated once, so a warm channel moves values without allocating. A
// side is only woken when someone waits on it, which keeps a busy channel
// with a running consumer free of system calls.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity), ring_(capacity > 0 ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel was closed or the token stopped.
  bool send(T v, std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    if (!waitRoom(lk, st)) return false;
    push(std::move(v));
    notifyConsumers();
    return true;
  }

  // Sends the values in order, waiting while the channel is full. A waiting
  // bulk sender is woken only once `batchRoom` slots are free (or as many as
  // it still has to send), so that a consumer taking a few values at a time
  // does not wake it for every slot. One lock per run of free slots, not per
  // value. Returns how many were sent: fewer than all once the channel is
  // closed or the token stopped; the values not sent are left in place.
  size_t sendMany(std::span<T> vs, std::stop_token st = {}, size_t batchRoom = 1) {
    if (vs.empty()) return 0;
    std::stop_callback cb(st, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    size_t sent = 0;
    while (sent < vs.size()) {
      size_t need = std::min(vs.size() - sent, std::max<size_t>(batchRoom, 1));
      if (!waitRoom(lk, st, need)) break;
      while (sent < vs.size() && n_ < cap_) push(std::move(vs[sent++]));
      notifyConsumers();
    }
    return sent;
  }

  // Never blocks. False when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || n_ >= cap_) return false;
    push(std::move(v));
    notifyConsumers();
    return true;
  }

  // Blocks until a value arrives; nullopt when closed and drained, or stopped.
  std::optional<T> recv(std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    if (n_ == 0 && !closed_ && !st.stop_requested()) {
      ++recvWaiters_;
      notEmpty_.wait(lk, [&] { return n_ > 0 || closed_ || st.stop_requested(); });
      --recvWaiters_;
    }
    if (n_ == 0 || st.stop_requested()) return std::nullopt;
    T v = pop();
    notifyProducers();
    return v;
  }

  // Like recv but gives up at the deadline.
  template <typename Clock, typename Dur>
  std::optional<T> recvUntil(std::chrono::time_point<Clock, Dur> deadline, std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    if (n_ == 0 && !closed_ && !st.stop_requested()) {
      ++recvWaiters_;
      notEmpty_.wait_until(lk, deadline, [&] { return n_ > 0 || closed_ || st.stop_requested(); });
      --recvWaiters_;
    }
    if (n_ == 0 || st.stop_requested()) return std::nullopt;
    T v = pop();
    notifyProducers();
    return v;
  }

  // Blocks until a value is there, without taking it: true then (also on a
  // closed channel that still holds values), false once closed and empty or
  // stopped. For a single consumer that must take its values under a lock
  // of its own.
  bool waitReady(std::stop_token st = {}) {
    std::stop_callback cb(st, [this] { wakeAll(); });
    std::unique_lock lk(mu_);
    if (n_ == 0 && !closed_ && !st.stop_requested()) {
      ++recvWaiters_;
      notEmpty_.wait(lk, [&] { return n_ > 0 || closed_ || st.stop_requested(); });
      --recvWaiters_;
    }
    return n_ > 0 && !st.stop_requested();
  }

  bool empty() const {
    std::lock_guard lk(mu_);
    return n_ == 0;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (n_ == 0) return std::nullopt;
    T v = pop();
    notifyProducers();
    return v;
  }

  // Never blocks: moves values from the front into out for as long as
  // take(front value) answers true, under one lock. take must be quick and
  // must not touch the channel. Returns how many were moved.
  template <typename Take>
  size_t tryRecvWhile(std::vector<T>& out, Take&& take) {
    std::lock_guard lk(mu_);
    size_t moved = 0;
    while (n_ > 0 && take(static_cast<const T&>(*ring_[head_]))) {
      out.push_back(pop());
      ++moved;
    }
    notifyProducers();
    return moved;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return n_;
  }
  size_t capacity() const { return cap_; }

 private:
  // With the lock held: waits until `need` slots are free (need 1 for a
  // single send; 1 also once the channel can never hold more). False when
  // closed or stopped.
  bool waitRoom(std::unique_lock<std::mutex>& lk, const std::stop_token& st, size_t need = 1) {
    need = std::min(need, std::max<size_t>(cap_, 1));
    if (cap_ - std::min(n_, cap_) < need && !closed_ && !st.stop_requested()) {
      if (need == 1) {
        ++sendWaiters_;
      } else {
        ++bulkWaiters_;
        bulkNeed_ = std::min(bulkNeed_, need);
      }
      notFull_.wait(lk, [&] { return closed_ || cap_ - std::min(n_, cap_) >= need || st.stop_requested(); });
      if (need == 1) {
        --sendWaiters_;
      } else if (--bulkWaiters_ == 0) {
        bulkNeed_ = SIZE_MAX;
      }
    }
    return !closed_ && !st.stop_requested();
  }
  void push(T&& v) {
    ring_[(head_ + n_) % ring_.size()].emplace(std::move(v));
    ++n_;
  }
  T pop() {
    std::optional<T>& slot = ring_[head_];
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    --n_;
    return v;
  }
  // With the lock held, after values came or went: wake the other side only
  // when someone waits there (and, for bulk senders, only once enough room).
  void notifyConsumers() {
    if (recvWaiters_ > 0) notEmpty_.notify_all();
  }
  void notifyProducers() {
    if (sendWaiters_ > 0 || (bulkWaiters_ > 0 && cap_ - n_ >= bulkNeed_)) notFull_.notify_all();
  }
  void wakeAll() {
    std::lock_guard g(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;  // oldest value
  size_t n_ = 0;     // values held
  int recvWaiters_ = 0, sendWaiters_ = 0, bulkWaiters_ = 0;
  size_t bulkNeed_ = SIZE_MAX;  // smallest room a waiting bulk sender asks for
  bool closed_ = false;
};

// A one-shot signal: raised once, observed by any number of waiters.
class Signal {
 public:
  void raise() {
    std::lock_guard lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard lk(mu_);
    return raised_;
  }
  // True when raised before the timeout or the stop token.
  template <typename Rep, typename Per>
  bool waitFor(std::chrono::duration<Rep, Per> d, std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return raised_ || st.stop_requested(); });
    return raised_;
  }
  void wait(std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return raised_ || st.stop_requested(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Runs a function at most once, even when several threads race to it.
class Once {
 public:
  template <typename F>
  void run(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // True when wait() would return at once.
  bool idle() const {
    std::lock_guard lk(mu_);
    return count_ <= 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Tells the CPU this is a spin-wait loop (fewer wasted cycles, and the
// sibling hyperthread runs meanwhile). No system call: a waiter that called
// sched_yield on every turn spent more time in the scheduler than it saved.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// Spins (cpuRelax) until ready() holds, for at most about `limit`; true
// when it held. The clock is read once every 64 spins: the cost of a pause
// differs tenfold between CPUs, a time limit does not.
template <typename Ready>
bool spinFor(std::chrono::nanoseconds limit, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// How long a thread waiting for a turn spins before it sleeps. Under load a
// turn passes every few tens of microseconds, and a sleeper takes longer
// than that to wake: the turn would stand idle meanwhile. An idle loop pays
// it once, before its threads sleep.
inline constexpr std::chrono::microseconds kTurnSpin{50};

// Futex calls on a 32-bit word (private to the process).
void futexWaitWord(std::atomic<uint32_t>& w, uint32_t seen);
void futexWakeWord(std::atomic<uint32_t>& w, int count);

// A mutex whose lock spins a little before it sleeps: for a turn that
// passes between threads many thousand times a second, where the next
// holder is usually ready within microseconds and sleeping would leave the
// turn idle for a whole wake-up. Meets Lockable (std::unique_lock).
class SpinThenSleepMutex {
 public:
  void lock() {
    if (spinFor(kTurnSpin, [this] {
          uint32_t expected = 0;
          return state_.load(std::memory_order_relaxed) == 0 &&
                 state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
        }))
      return;
    // 2: locked, and somebody may sleep on it.
    uint32_t s = state_.exchange(2, std::memory_order_acquire);
    while (s != 0) {
      futexWaitWord(state_, 2);
      s = state_.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) futexWakeWord(state_, 1);
  }

 private:
  std::atomic<uint32_t> state_{0};
};

// Hands out turns in ticket order: several threads finish work out of
// order, and each does its ordered part (a device write) only when every
// earlier ticket has passed. close() releases every waiter with false.
// A turn usually comes within microseconds (the write before it), so a
// waiter spins for kTurnSpin (no system call) before it sleeps. A sleeper waits on
// its own ticket's word, so pass() wakes the one thread whose turn it is,
// never all of them, and makes no system call when that thread is awake.
class TurnGate {
 public:
  // Blocks until it is `ticket`'s turn (true) or the gate is closed (false).
  bool wait(uint64_t ticket) {
    if (spinFor(kTurnSpin, [&] {
          return closed_.load(std::memory_order_acquire) || next_.load(std::memory_order_acquire) == ticket;
        }))
      return !closed_.load(std::memory_order_acquire);
    slot& s = slots_[ticket % kSlots];
    // Registered before the last check, so a pass() that moves past that
    // check sees the sleeper; the word read before it makes the sleep return
    // at once when the wake-up came in between.
    s.sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      uint32_t word = s.word.load(std::memory_order_seq_cst);
      if (next_.load(std::memory_order_seq_cst) == ticket || closed_.load(std::memory_order_seq_cst)) break;
      futexWaitWord(s.word, word);
    }
    s.sleepers.fetch_sub(1, std::memory_order_relaxed);
    return !closed_.load(std::memory_order_acquire);
  }
  // True when `ticket` would be let through at once.
  bool isTurn(uint64_t ticket) const {
    return next_.load(std::memory_order_acquire) == ticket && !closed_.load(std::memory_order_acquire);
  }
  // Ends `ticket`'s turn: the next ticket may go. Only the holder calls it.
  void pass(uint64_t ticket) {
    uint64_t expected = ticket;
    if (!next_.compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) return;
    wake(slots_[(ticket + 1) % kSlots], false);
  }
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    for (slot& s : slots_) wake(s, true);
  }

 private:
  // Tickets sharing a slot (more than kSlots waiting at once) still work:
  // every sleeper of the slot wakes and the wrong ones sleep again.
  static constexpr size_t kSlots = 16;
  struct alignas(64) slot {
    std::atomic<uint32_t> word{0};  // bumped at every wake-up
    std::atomic<uint32_t> sleepers{0};
  };
  static void wake(slot& s, bool always) {
    if (!always && s.sleepers.load(std::memory_order_seq_cst) == 0) return;
    s.word.fetch_add(1, std::memory_order_seq_cst);
    futexWakeWord(s.word, INT32_MAX);
  }

  std::atomic<uint64_t> next_{0};
  std::atomic<bool> closed_{false};
  slot slots_[kSlots];
};

}  // namespace q7

#pragma once
// Concurrency building blocks: a bounded channel with cancellation, a
// closeable signal, a once-guard and a wait group. std::stop_token is the
// context: a stop request is a cancellation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace q7 {

// Bounded FIFO queue shared by producers and consumers.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel was closed or the token stopped.
  bool send(T v, std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || st.stop_requested(); });
    if (closed_ || st.stop_requested()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Never blocks. False when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt when closed and drained, or stopped.
  std::optional<T> recv(std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || st.stop_requested(); });
    if (q_.empty() || st.stop_requested()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Like recv but gives up at the deadline.
  template <typename Clock, typename Dur>
  std::optional<T> recvUntil(std::chrono::time_point<Clock, Dur> deadline, std::stop_token st = {}) {
    // The callback first: when the token is already stopped it runs at once,
    // and it must not find our lock held.
    std::stop_callback cb(st, [this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_ || st.stop_requested(); });
    if (q_.empty() || st.stop_requested()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace q7

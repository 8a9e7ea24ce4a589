#include "base/clock.h"

namespace q7 {

bool SystemClock::sleepFor(std::chrono::nanoseconds d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

Clock& systemClock() {
  static SystemClock c;
  return c;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds d, std::stop_token st) {
  // The callback first: when the token is already stopped it runs at once,
  // and it must not find our lock held.
  std::stop_callback cb(st, [this] { std::lock_guard g(mu_); cv_.notify_all(); });
  std::unique_lock lk(mu_);
  WallTime until = now_ + std::chrono::duration_cast<WallTime::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= until || st.stop_requested(); });
  --sleepers_;
  cv_.notify_all();
  return !st.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

}  // namespace q7

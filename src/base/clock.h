#pragma once
// Clocks that tests can drive. Components with timers take a Clock&.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace q7 {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // Sleeps for d (in this clock's time); false when the token stopped first.
  virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token st) = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token st) override;
};
Clock& systemClock();

// Time moves only when the test calls advance(); sleepers wake when their
// deadline has been reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1700000000))) : now_(start) {}
  WallTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token st) override;
  void advance(std::chrono::nanoseconds d);
  // Number of threads currently sleeping on this clock.
  int sleepers() const {
    std::lock_guard lk(mu_);
    return sleepers_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime now_;
  int sleepers_ = 0;
};

}  // namespace q7

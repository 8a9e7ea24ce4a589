#pragma once
// Monotonic time for the QUIC client and its congestion controllers. The
// connection itself never reads a clock: every call takes `now`. Components
// that need to read time on their own (a controller created by the transport)
// take a MonotonicClock so tests can drive them.
#include <chrono>
#include <cstdint>

namespace q7::quic {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Time now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }
};
// The process-wide steady clock.
MonotonicClock& steadyClock();

// Time moves only when the test says so.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(Time start = Time(std::chrono::seconds(1000))) : now_(start) {}
  Time now() const override { return now_; }
  void advance(Duration d) { now_ += d; }
  void set(Time t) { now_ = t; }

 private:
  Time now_;
};

}  // namespace q7::quic

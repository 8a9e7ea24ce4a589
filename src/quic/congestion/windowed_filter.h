#pragma once
// Windowed maximum over round-trip counts. Keeps the best, second-best and
// third-best samples so that when the best one ages out of the window a
// recent, slightly smaller sample takes over at once.
#include <array>
#include <cstdint>

namespace q7::quic {

// Cmp is a callable int(const T& a, const T& b): 1 when a is greater, 0 when
// equal, -1 when smaller. T{} is the zero sample.
template <class T, class Cmp>
class WindowedFilter {
 public:
  struct Estimate {
    T sample{};
    uint64_t round = 0;
  };

  explicit WindowedFilter(uint64_t windowLength, Cmp cmp = Cmp{}) : windowLength_(windowLength), cmp_(cmp) {}

  void Update(const T& x, uint64_t r) {
    auto& e = estimates_;
    if (cmp_(e[0].sample, T{}) == 0 || cmp_(x, e[0].sample) >= 0 || r - e[2].round > windowLength_) {
      Reset(x, r);
      return;
    }
    if (cmp_(x, e[1].sample) >= 0) {
      e[1] = e[2] = {x, r};
    } else if (cmp_(x, e[2].sample) >= 0) {
      e[2] = {x, r};
    }
    if (r - e[0].round > windowLength_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {x, r};
      if (r - e[0].round > windowLength_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (cmp_(e[1].sample, e[0].sample) == 0 && r - e[1].round > windowLength_ / 4) {
      e[1] = e[2] = {x, r};
      return;
    }
    if (cmp_(e[2].sample, e[1].sample) == 0 && r - e[2].round > windowLength_ / 2) e[2] = {x, r};
  }

  void Reset(const T& x, uint64_t r) { estimates_[0] = estimates_[1] = estimates_[2] = {x, r}; }

  const T& GetBest() const { return estimates_[0].sample; }
  const T& GetSecondBest() const { return estimates_[1].sample; }
  const T& GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Estimate, 3>& estimates() const { return estimates_; }

 private:
  uint64_t windowLength_;
  Cmp cmp_;
  std::array<Estimate, 3> estimates_{};
};

struct CompareValue {
  template <class T>
  int operator()(const T& a, const T& b) const {
    return a > b ? 1 : (a < b ? -1 : 0);
  }
};

}  // namespace q7::quic

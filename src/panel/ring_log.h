#pragma once
// The tunnel's log as the panel shows it: the newest `max` lines, each
// stamped with the local time of day.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

class ringLog {
 public:
  using TimeOfDay = std::function<std::string()>;  // "HH:MM:SS"
  explicit ringLog(size_t max, TimeOfDay now = localTimeOfDay);

  // Splits one write into lines on its own (trailing newlines dropped; an
  // empty write is one empty line) and keeps the newest `max`.
  size_t Write(std::string_view bytes);
  std::vector<std::string> snapshot() const;
  void reset();

  static std::string localTimeOfDay();

 private:
  const size_t max_;
  const TimeOfDay now_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace q7

/*
 * Turns each write into stamped lines at the back of a deque and drops the oldest from the front
 * past the limit. One mutex guards the deque, and snapshot returns a copy, so a reader holds no
 * lock while using it.
 */
#include "panel/ring_log.h"

#include <cstdio>
#include <ctime>

namespace q7 {

ringLog::ringLog(size_t max, TimeOfDay now) : max_(max), now_(std::move(now)) {}

std::string ringLog::localTimeOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

size_t ringLog::Write(std::string_view bytes) {
  std::string_view text = bytes;
  while (text.ends_with('\n')) text.remove_suffix(1);
  // Taken before the lock, so the clock callback runs without mu_ held; the lines of one write
  // share this stamp.
  std::string stamp = now_();
  std::lock_guard lk(mu_);
  for (;;) {
    auto nl = text.find('\n');
    std::string line = stamp;
    line += ' ';
    line += text.substr(0, nl);
    lines_.push_back(std::move(line));
    if (lines_.size() > max_) lines_.pop_front();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return bytes.size();
}

std::vector<std::string> ringLog::snapshot() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

void ringLog::reset() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace q7

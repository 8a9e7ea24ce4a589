/*
 * Tallies the outcome of write calls and decides when refusals mean a dead device. A streak starts
 * with a call in which nothing was taken and ends as soon as a packet is; its age decides whether
 * record fails. Logging is throttled separately from the streak.
 */
#include "tunnel/tun_write_refusals.h"

#include <fmt/format.h>

#include <string>

namespace q7 {

tunWriteRefusals::tunWriteRefusals(Clock& clock, EventFunc log, std::function<void(uint64_t)> onCount)
    : clock_(clock), log_(std::move(log)), onCount_(std::move(onCount)) {}

Status tunWriteRefusals::record(size_t taken, size_t refused, const Error* why) {
  // A clean write still has to go on while a streak is open, in order to end it.
  if (refused == 0 && !streak_.load(std::memory_order_relaxed)) return {};
  uint64_t total = 0;
  bool dead = false;
  std::string line;  // logged after the lock is released
  {
    std::lock_guard lk(mu_);
    const WallTime now = clock_.now();
    if (taken > 0) streak_.store(false, std::memory_order_relaxed);
    if (refused == 0) return {};
    total = total_.fetch_add(refused, std::memory_order_relaxed) + refused;
    if (taken == 0) {
      // A quiet spell longer than the window is not "every write refused":
      // the next refusal starts counting afresh.
      if (!streak_.load(std::memory_order_relaxed) || now - lastRefusal_ > kTunRefusalWindow) {
        streakStart_ = now;
        streak_.store(true, std::memory_order_relaxed);
      }
      lastRefusal_ = now;
      // Refusals at 0, 6 and 12 s fail at 12 s. With just 0 and 12 s the gap exceeds the window,
      // so the streak restarts at 12 s.
      dead = now - streakStart_ >= kTunRefusalWindow;
    }
    if (!lastLog_) {
      line = fmt::format("tun: the kernel refused a packet written to the device ({}); refused packets are "
                         "dropped and counted",
                         why ? why->message() : "malformed");
    } else if (total > logged_ && now - *lastLog_ >= kTunRefusalWindow) {
      line = fmt::format("tun: {} written packets refused so far", total);
    }
    if (!line.empty()) {
      lastLog_ = now;
      logged_ = total;
    }
  }
  // Called without mu_, so neither callback holds up other writers; concurrent totals may
  // therefore arrive out of order.
  if (!line.empty()) emit(log_, line);
  if (onCount_) onCount_(total);
  if (dead) return fail(fmt::format("tun device refused every write for {}s", kTunRefusalWindow.count()));
  return {};
}

}  // namespace q7

#pragma once
// Packets the kernel refuses when they are written to the TUN device
// (malformed: EINVAL, EMSGSIZE). One bad packet from the peer must not end
// the tunnel, so each is dropped and counted; but a device that takes
// nothing at all is a dead tunnel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"

namespace q7 {

inline constexpr std::chrono::seconds kTunRefusalWindow{10};

class tunWriteRefusals {
 public:
  explicit tunWriteRefusals(Clock& clock = systemClock(), EventFunc log = nullptr,
                            std::function<void(uint64_t)> onCount = nullptr);

  // One write call's outcome: packets the kernel took and packets it refused
  // (why: the first refusal's error, for the log). The first refusal is
  // logged; after that the running count at most once per 10 s. onCount gets
  // the new total after every call that saw a refusal. Fails with "tun device
  // refused every write for 10s" once refusals have gone on for 10 s with no
  // packet taken and no quiet gap longer than 10 s between them.
  Status record(size_t taken, size_t refused, const Error* why = nullptr);

  uint64_t count() const { return total_.load(std::memory_order_relaxed); }

 private:
  Clock& clock_;
  const EventFunc log_;
  const std::function<void(uint64_t)> onCount_;
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> streak_{false};  // lets writes without refusals skip the lock
  std::mutex mu_;
  WallTime streakStart_{};
  WallTime lastRefusal_{};
  std::optional<WallTime> lastLog_;
  uint64_t logged_ = 0;
};

}  // namespace q7

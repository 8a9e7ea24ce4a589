#include "base/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace q7 {

// std::atomic<T>::wait would do here too, but libstdc++ routes it through a
// shared table of waiters and yields on the way; the gate wants one private
// futex word per slot and nothing else.
void TurnGate::futexWait(std::atomic<uint32_t>& w, uint32_t seen) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  // EAGAIN (the word moved on) and EINTR both mean: look again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void TurnGate::futexWakeAll(std::atomic<uint32_t>& w) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace q7

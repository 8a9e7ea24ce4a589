#include "base/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace q7 {

// std::atomic<T>::wait would do here too, but libstdc++ routes it through a
// shared table of waiters and yields on the way; the gate and the mutex want
// one private futex word each and nothing else.
void futexWaitWord(std::atomic<uint32_t>& w, uint32_t seen) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  // EAGAIN (the word moved on) and EINTR both mean: look again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futexWakeWord(std::atomic<uint32_t>& w, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace q7

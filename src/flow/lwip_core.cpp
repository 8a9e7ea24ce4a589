/*
 * Brings up lwIP's thread once per process and gives the core lock scoped ownership.
 */
#include "flow/lwip_core.h"

#include <future>
#include <mutex>

extern "C" {
#include "lwip/tcpip.h"
}

namespace q7::flow {

void ensureStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    // The callback runs on the new thread; returning before it would leave it a dangling `ready`.
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

coreLock::coreLock() { LOCK_TCPIP_CORE(); }
coreLock::~coreLock() { UNLOCK_TCPIP_CORE(); }

}  // namespace q7::flow

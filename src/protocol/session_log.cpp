#include "protocol/session_log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace q7 {
namespace {

std::mutex hookMu;
std::shared_ptr<const EventFunc> hook;  // guarded by hookMu
std::atomic<bool> hookSet{false};

}  // namespace

void setSessionLog(EventFunc f) {
  std::shared_ptr<const EventFunc> next;
  if (f) next = std::make_shared<const EventFunc>(std::move(f));
  std::lock_guard lk(hookMu);
  hook = std::move(next);
  hookSet.store(hook != nullptr, std::memory_order_release);
}

bool sessionLogActive() { return hookSet.load(std::memory_order_acquire); }

void sessionLogLine(const std::string& line) {
  std::shared_ptr<const EventFunc> h;
  {
    std::lock_guard lk(hookMu);
    h = hook;
  }
  // Called outside the lock: the hook may log through other components.
  if (h) (*h)(line);
}

}  // namespace q7

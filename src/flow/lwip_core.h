#pragma once
// The process's one lwIP stack (Debian's build: its own thread for timers,
// every raw-API call made under the core lock).
namespace q7::flow {

// Starts the stack's thread on first use.
void ensureStack();

// Holds the stack's core lock. Not recursive: stack callbacks already run
// under it and must not take it again.
class coreLock {
 public:
  coreLock();
  ~coreLock();
  coreLock(const coreLock&) = delete;
  coreLock& operator=(const coreLock&) = delete;
};

}  // namespace q7::flow

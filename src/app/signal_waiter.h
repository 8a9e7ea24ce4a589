#pragma once
// Turns the first SIGINT or SIGTERM into a stop request while it exists.
//
// Its destruction ends the catching but leaves both signals ignored:
// teardown must not be cut short by a second signal (a service manager's
// SIGTERM after a Ctrl-C, say), or routes and a "connected" status file
// would outlive the process. restoreDefaultSignals() ends that once the
// teardown is complete. Children started by the process runner get default
// dispositions regardless.
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace q7 {

class SignalWaiter {
 public:
  virtual ~SignalWaiter() = default;
};

// Starts catching. Fails when the wake-up descriptor or the watcher thread
// cannot be made (descriptors or threads exhausted); nothing is caught then.
Result<std::unique_ptr<SignalWaiter>> catchStopSignals(std::stop_source& stop);

// SIGINT and SIGTERM back to their default dispositions.
void restoreDefaultSignals();

}  // namespace q7

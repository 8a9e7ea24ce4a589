#pragma once
// The direct-route worker: the one task that installs learned direct routes
// (from DNS answers, the prewarm and the BitTorrent detector) through the
// WAN, keeps a bounded record of them and saves it for the next run.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/event.h"
#include "base/sync.h"
#include "netcfg/netcfg.h"
#include "routing/direct_routes_file.h"
#include "tunnel/data_loop.h"

namespace q7 {

inline constexpr size_t kDirectRouteQueue = 512;
inline constexpr std::chrono::seconds kDirectSaveEvery{180};
inline constexpr std::chrono::seconds kDirectReassertEvery{30};

struct DirectWorkerOptions {
  Netcfg* net = nullptr;
  WaitGroup* tasks = nullptr;  // counts the worker until it has ended
  EventFunc log;
  std::optional<LearnedRoutes> restored;
  std::string suffix;  // the file name's suffix: a policy fingerprint or "torrent-bypass"
  Clock* clock = &systemClock();
  std::string dir = kDirectRoutesDir;
};

struct DirectWorker {
  // Offers a route without waiting; dropped when the queue is full or the
  // worker stopped. Safe from any task, also after the worker ended.
  DirectRouteHook hook;
  // Stops the worker, which saves its record once more when it changed.
  // Further calls do nothing.
  std::function<void()> stop;
};

DirectWorker startDirectWorker(DirectWorkerOptions opts);

}  // namespace q7

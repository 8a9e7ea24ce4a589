#pragma once
// Liveness watchdog of the data path: keep-alive pings on an idle tunnel,
// and the end of the tunnel when the server stays silent while we send.
#include <chrono>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "base/sync.h"
#include "protocol/data_session.h"

namespace q7 {

inline constexpr std::chrono::seconds kWatchdogTick{3};
inline constexpr std::chrono::seconds kWatchdogPingAfter{12};
inline constexpr std::chrono::seconds kWatchdogDeadAfter{30};

struct watchdogState {
  std::optional<WallTime> lastPing;      // never when unset
  std::optional<WallTime> silenceStart;  // unset while receiving is current
};

struct watchdogVerdict {
  bool ping = false;
  bool dead = false;
  std::chrono::nanoseconds silence{0};  // set when dead
};

// One tick: decides from the activity times and the current time whether to
// ping and whether the data path is dead, and advances the state.
watchdogVerdict watchdogTick(watchdogState& st, const DataActivityTimes& act, WallTime now);

// "31s" / "1m5s": the silence rounded to whole seconds.
std::string silenceText(std::chrono::nanoseconds silence);

// Ticks every 3 s of `clock` until `stop`. On a dead data path it logs,
// posts "data path silent for ... with active upload" to `errors` without
// waiting, closes the session and returns.
void tunnelLivenessWatchdog(std::stop_token stop, DataSession& session, const EventFunc& log,
                            Channel<Error>& errors, Clock& clock = systemClock());

}  // namespace q7

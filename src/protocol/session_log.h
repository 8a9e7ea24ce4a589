#pragma once
// The session layer's process-wide log hook. The packet loop installs its log
// function when it starts; until then (for example during the first Open of a
// run) the session layer's messages are dropped.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/event.h"

namespace q7 {

// Installs (or, with an empty function, removes) the hook. Safe from any thread.
void setSessionLog(EventFunc f);

// True when a hook is installed; lets callers skip formatting otherwise.
bool sessionLogActive();

// Hands one line to the hook, if any.
void sessionLogLine(const std::string& line);

// Formats and logs one line through the hook; nothing happens while unset.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (!sessionLogActive()) return;
  sessionLogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace q7

#pragma once
// The kill switch of a tunnel that procd runs straight from /etc/config/q7
// (an empty `web` option, `option kill_switch '1'`): no panel holds the
// table there, so the run does. It installs (or replaces) the table before
// its bring-up, leaves it in place when it fails (procd starts the next run
// after a few seconds, and nothing leaks meanwhile), and removes it when it
// is stopped (the service's stop, disable or reload). The init script
// removes one that a run stopped in its bring-up (before it catches signals)
// left behind.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "base/process.h"

namespace q7 {

struct ProcdKillSwitch {
  bool standalone = false;  // the file exists and names no panel: procd runs the tunnel
  bool enabled = false;     // option kill_switch is true
};
// Reads /etc/config/q7 (or another path): option web and option kill_switch.
ProcdKillSwitch procdKillSwitchFromUCIText(std::string_view text);
ProcdKillSwitch procdKillSwitchFromUCI(const std::string& path = "/etc/config/q7");

// Before the bring-up: with the switch on and the route covering all of
// IPv4, the table for the link's host; otherwise a table an earlier run
// left is removed. Nothing for a tunnel that is not procd's own. True when
// the run holds the table.
bool procdKillSwitchBegin(const ProcdKillSwitch& ks, const std::string& route, const std::string& linkHost,
                          ProcessRunner& runner, const EventFunc& log);
// After a run that holds the table: one stopped by a signal (result
// success) takes it away.
void procdKillSwitchEnd(bool held, const Status& result, ProcessRunner& runner);

}  // namespace q7

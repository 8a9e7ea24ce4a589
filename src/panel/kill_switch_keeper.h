#pragma once
// The panel's hold on the kill switch table (netcfg/kill_switch.h): taken
// when the user connects, before the first child starts, and kept through
// every back-off and restart; let go on /api/disconnect, on the panel's
// shutdown and when the settings no longer ask for it. The table outlives a
// killed panel; the next panel replaces it, or removes it when the settings
// are off.
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "netcfg/kill_switch.h"
#include "panel/web_config.h"

namespace q7 {

class killSwitchKeeper {
 public:
  // What the table lets through for a link's host, gathered at each install.
  using Gather = std::function<KillSwitchPlan(const std::string& linkHost)>;
  killSwitchKeeper(ProcessRunner& runner, Gather gather);

  // The settings ask for the table while the tunnel is wanted: the switch is
  // on and everything is routed into the tunnel.
  static bool asked(const webConfig& c);

  // The user connects: installs (or replaces) the table when the settings
  // ask for it, removes one that is held otherwise.
  Status engage(const webConfig& c);
  // The user disconnects, or the panel stops.
  void release();
  // The settings were saved; tunnelWanted tells whether the user keeps the
  // tunnel up. Switching off lets go at once; switching on while the tunnel
  // is wanted takes hold at once.
  void settingsChanged(const webConfig& c, bool tunnelWanted);
  // At the panel's start: a table left behind is replaced when the settings
  // ask for one, removed otherwise.
  void adoptLeftover(const webConfig& c);

  bool active() const;

 private:
  Status installLocked(const webConfig& c);

  ProcessRunner& runner_;
  const Gather gather_;
  mutable std::mutex mu_;  // serialises the table's commands; guards active_
  bool active_ = false;
};

}  // namespace q7

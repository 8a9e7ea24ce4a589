#include "panel/kill_switch_keeper.h"

#include "protocol/config.h"

namespace q7 {

killSwitchKeeper::killSwitchKeeper(ProcessRunner& runner, Gather gather) : runner_(runner), gather_(std::move(gather)) {}

bool killSwitchKeeper::asked(const webConfig& c) { return c.KillSwitch && c.RouteMode == "full"; }

Status killSwitchKeeper::installLocked(const webConfig& c) {
  auto link = ParseConfig(normalizeLink(c.Link));
  auto st = installKillSwitch(runner_, gather_(link ? link->Host : std::string()));
  // A failed install leaves whatever was there; it is not ours to count on.
  active_ = static_cast<bool>(st);
  if (!st) removeKillSwitch(runner_);
  return st;
}

Status killSwitchKeeper::engage(const webConfig& c) {
  std::lock_guard lk(mu_);
  if (asked(c)) return installLocked(c);
  if (active_) removeKillSwitch(runner_);
  active_ = false;
  return {};
}

void killSwitchKeeper::release() {
  std::lock_guard lk(mu_);
  if (!active_) return;
  removeKillSwitch(runner_);
  active_ = false;
}

void killSwitchKeeper::settingsChanged(const webConfig& c, bool tunnelWanted) {
  std::lock_guard lk(mu_);
  if (active_ && !asked(c)) {
    removeKillSwitch(runner_);
    active_ = false;
  } else if (!active_ && tunnelWanted && asked(c)) {
    (void)installLocked(c);
  }
}

void killSwitchKeeper::adoptLeftover(const webConfig& c) {
  std::lock_guard lk(mu_);
  if (!killSwitchPresent(runner_)) return;
  if (asked(c))
    (void)installLocked(c);
  else
    removeKillSwitch(runner_);
}

bool killSwitchKeeper::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

}  // namespace q7

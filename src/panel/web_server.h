#pragma once
// The panel mode: the HTTP server with the page and the JSON API, the tunnel
// supervisor behind it, and the shutdown on SIGINT or SIGTERM.
#include <functional>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "protocol/config.h"
#include "protocol/profile.h"

namespace q7 {

struct WebOptions {
  std::string deviceID;
  std::string configPath;   // "/etc/q7d/config.json" when empty
  std::string statusPath;   // "/var/run/q7d.status" when empty
  std::string sysClassNet;  // "/sys/class/net" when empty
  std::string exe;          // this program when empty
  // The real authority and control channel when unset.
  std::function<Status(const std::string& host)> authorize;
  std::function<Result<Profile>(const Config&)> fetchProfile;
  ProcessRunner* runner = nullptr;  // nft for the kill switch; the system's when null
};

// Serves on addr until a signal stops it; errors as the command line prints them.
Status runWebPanel(const std::string& addr, const std::string& tokenFlag, const WebOptions& opts);

}  // namespace q7

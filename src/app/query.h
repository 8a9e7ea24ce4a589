#pragma once
// Query and tunnel modes: parse the link, authorize its host, complete the
// configuration, then either hand it to the tunnel or fetch and print the
// account profile.
#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "protocol/config.h"
#include "protocol/profile.h"

namespace q7 {

struct RunOptions {
  std::string link;
  std::string transport;
  bool connect = false;
  bool listNodes = false;
  std::string route;
  bool ruDirect = false;
  std::string node;
  bool torrentBypass = false;
};

// What run talks to; the defaults are the real authority, control channel,
// tunnel, device identity and standard output.
struct RunDeps {
  std::function<Status(const std::string& host)> authorize;
  std::function<Result<Profile>(const Config&)> fetchProfile;
  std::function<Status(const std::string& route, bool ruDirect, bool torrentBypass, const Config&)> connect;
  std::function<std::string()> deviceID;
  std::ostream* out = nullptr;
};
RunDeps defaultRunDeps();

Status run(const RunOptions& opts);
Status runWith(const RunOptions& opts, const RunDeps& deps);

void printProfile(std::ostream& out, const Config& cfg, const Profile& p);
void printNodesTSV(std::ostream& out, const Profile& p);

// The number of characters (UTF-8 code points; each invalid byte counts as
// one) in s: what padding of printed columns counts.
size_t runeCount(std::string_view s);

}  // namespace q7

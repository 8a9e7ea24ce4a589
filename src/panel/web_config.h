#pragma once
// The panel's settings file, "/etc/q7d/config.json": read afresh by every
// request, written whole through a temporary file and a rename.
#include <string>
#include <string_view>

#include "base/error.h"

namespace q7 {

inline constexpr const char* kWebConfigPath = "/etc/q7d/config.json";

struct webConfig {
  std::string Link;
  std::string Transport = "udp";
  std::string Node;
  std::string RouteMode = "full";
  std::string RouteCIDR;
  bool RuDirect = false;
  bool TorrentBypass = true;
  bool TorrentBypassSet = true;
  bool AutoUpdate = true;
  bool AutoUpdateSet = true;
  std::string Token;
  // Refuse traffic outside the tunnel while the user wants it up (full route
  // mode only); see netcfg/kill_switch.h.
  bool KillSwitch = false;
};

// The JSON object with keys in the file's order, indented by two blanks;
// the two *_set keys are left out when false.
std::string encodeWebConfig(const webConfig& c);

// The keys present in text over an all-empty record (missing keys stay empty
// or false); fails when text is not a JSON object of these keys' types.
// firstValueOnly reads one JSON value and ignores what follows it (a posted
// body); otherwise the whole text must be one value (the file).
Result<webConfig> decodeWebConfig(std::string_view text, bool firstValueOnly = false);

// A file's content with the defaults for what it leaves empty or undecided.
void applyStoredDefaults(webConfig& c);

// What the page shows in place of the access key: the link stays editable
// without the key ever being on screen.
inline constexpr std::string_view kLinkKeyMask = "••••••••";

// The posted link, normalised, with a key part that is still the page's mask
// replaced by the stored link's key, so that editing the host or port of a
// masked link keeps the key; any other link comes back as posted.
std::string keepMaskedKey(const std::string& postedLink, const std::string& storedLink);

// What /api/config stores from a posted record: trimmed and lowered names,
// defaults for empty ones, both decisions marked as made, the stored token
// kept, and the stored key kept under a masked link.
webConfig normalizePostedConfig(const webConfig& posted, const webConfig& stored);

// A missing file yields the defaults.
Result<webConfig> loadWebConfig(const std::string& path = kWebConfigPath);
// Creates the directory with mode 0700 when needed; the file has mode 0600
// and is flushed to disk before it replaces the old one.
Status saveWebConfig(const webConfig& c, const std::string& path = kWebConfigPath);

}  // namespace q7

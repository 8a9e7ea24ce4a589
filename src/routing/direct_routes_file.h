#pragma once
// Learned direct routes kept across runs: one file per direct policy
// ("direct-routes-" + fingerprint, or "-torrent-bypass"), so that the next
// run with the same policy installs them before its first DNS answer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q7 {

inline constexpr const char* kDirectRoutesDir = "/etc/q7d";
inline constexpr size_t kLearnedRouteLimit = 4096;
inline constexpr int64_t kLearnedRouteMaxAge = 7 * 24 * 3600;  // seconds

// Route text (as learned: "a.b.c.d", "a.b.c.d/32", a prefix) -> Unix time in
// seconds it was last learned.
using LearnedRoutes = std::map<std::string, int64_t>;

// First 8 bytes of SHA-256 over the policy's direct domains (trimmed,
// lower-cased, one per line), "|", and its static routes (trimmed, one per
// line), as 16 hex digits.
std::string directPolicyFingerprint(const std::vector<std::string>& directDomains,
                                    const std::vector<std::string>& staticRoutes);

// "<dir>/direct-routes-<suffix>".
std::string directRoutesPath(const std::string& dir, const std::string& suffix);

// Adds one line of a saved file to `into`: blank lines, comments, lines
// whose route is not an address or prefix and entries older than seven days
// are skipped. A missing or unreadable time counts as `now`. False once the
// record is full (nothing more should be read).
bool addPersistedLine(LearnedRoutes& into, std::string_view line, int64_t now);

// The routes of a whole saved file's content.
LearnedRoutes parsePersistedDirectRoutes(std::string_view content, int64_t now);

// The policy's saved routes, or, when that file cannot be read, those of the
// unsuffixed "direct-routes" file; nullopt when neither can be read.
std::optional<LearnedRoutes> loadPersistedDirectRoutes(const std::string& fingerprint, int64_t now,
                                                       const std::string& dir = kDirectRoutesDir);

// The file's text: "# policy <suffix>" then "<route> <time>" per entry.
std::string formatPersistedDirectRoutes(const LearnedRoutes& routes, const std::string& suffix);

// Replaces the file whole (written to "<path>.tmp", flushed to disk,
// renamed over it), creating the directory when missing.
Status persistDirectRoutes(const LearnedRoutes& routes, const std::string& suffix,
                           const std::string& dir = kDirectRoutesDir);

}  // namespace q7

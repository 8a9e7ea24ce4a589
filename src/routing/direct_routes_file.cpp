/*
 * Keeps learned routes on disk between runs, one "route time" line each, in a file whose name
 * carries a suffix. Loading is forgiving: lines that are unusable or too old are skipped, and both
 * the file reader and the in-memory parser pass each line through addPersistedLine, which also
 * enforces the size limit. Saving writes a temporary file and renames it over the old one. The
 * caller supplies the current time, and it must use the same unit as the saved times.
 */
#include "routing/direct_routes_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/crypto.h"
#include "base/file_util.h"
#include "base/gotext.h"
#include "base/netaddr.h"

namespace q7 {
namespace {

// A saved line is a route and a time; anything longer is not one of ours and
// is skipped without being held in memory.
constexpr size_t kMaxLineBytes = 1024;

// from_chars does not accept a leading plus, so it is removed first. The whole text must be a
// number that fits: "12x" or an overflowing value gives nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isRouteText(std::string_view s) {
  return s.find('/') == std::string_view::npos ? parseIP(s).has_value() : parsePrefix(s).has_value();
}

// Reads a regular file line by line into `into`; false when it cannot be read.
bool readRoutesFile(const std::string& path, int64_t now, LearnedRoutes& into) {
  // Without O_NONBLOCK, opening a FIFO at this path would hang before the regular-file check below
  // could reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Collected separately so that a read error halfway leaves `into` untouched.
  LearnedRoutes got;
  std::string line;
  bool tooLong = false, full = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !full; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!tooLong && !addPersistedLine(got, line, now)) full = true;
        line.clear();
        tooLong = false;
      } else if (!tooLong) {
        // A line of exactly 1024 bytes still fits. The next byte drops it, and the rest is ignored
        // up to the newline.
        if (line.size() >= kMaxLineBytes) {
          tooLong = true;
          line.clear();
        } else {
          line.push_back(c);
        }
      }
    }
    if (full) break;
  }
  ::close(fd);
  // The last line may lack its newline and still counts.
  if (!full && !tooLong && !line.empty()) addPersistedLine(got, line, now);
  into = std::move(got);
  return true;
}

}  // namespace

// Names the policy the routes were learned under. The separators keep different lists apart:
// domains a and b give "a\nb\n|", while domain a with route b gives "a\n|b\n". The order of
// entries changes the result, but surrounding spaces and the case of domains do not.
std::string directPolicyFingerprint(const std::vector<std::string>& directDomains,
                                    const std::vector<std::string>& staticRoutes) {
  std::string text;
  for (const auto& d : directDomains) {
    text += toLowerASCII(trimSpace(d));
    text += '\n';
  }
  text += '|';
  for (const auto& r : staticRoutes) {
    text += trimSpace(r);
    text += '\n';
  }
  auto digest = sha256(text);
  return hexLower(digest.data(), 8);
}

std::string directRoutesPath(const std::string& dir, const std::string& suffix) {
  return dir + "/direct-routes-" + suffix;
}

// False means the table is full and the caller should stop, not that the line was bad; skipped
// lines return true. The line that takes the last free place is stored and also returns false.
bool addPersistedLine(LearnedRoutes& into, std::string_view line, int64_t now) {
  if (into.size() >= kLearnedRouteLimit) return false;
  line = trimSpace(line);
  if (line.empty() || line[0] == '#') return true;
  auto f = fields(line);
  if (f.empty() || !isRouteText(f[0])) return true;
  // A missing or unreadable time counts as now, so such a route starts with its full lifetime.
  int64_t t = now;
  if (f.size() > 1) {
    if (auto v = parseInt64(f[1])) t = *v;
  }
  int64_t age = 0;
  // A time so far off that the subtraction overflows is dropped like an expired one. An age of
  // exactly kLearnedRouteMaxAge is still kept.
  if (__builtin_sub_overflow(now, t, &age) || age > kLearnedRouteMaxAge) return true;
  // When a route appears twice, the later line wins.
  into[std::string(f[0])] = t;
  return into.size() < kLearnedRouteLimit;
}

LearnedRoutes parsePersistedDirectRoutes(std::string_view content, int64_t now) {
  LearnedRoutes out;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    // Without a newline nl is npos, and substr then takes all that remains.
    std::string_view line = content.substr(0, nl);
    if (!addPersistedLine(out, line, now)) break;
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return out;
}

// The plain file is tried only if the one for this fingerprint cannot be read. A readable file
// without usable lines gives an empty table, not nullopt.
std::optional<LearnedRoutes> loadPersistedDirectRoutes(const std::string& fingerprint, int64_t now,
                                                       const std::string& dir) {
  LearnedRoutes out;
  if (readRoutesFile(directRoutesPath(dir, fingerprint), now, out)) return out;
  if (readRoutesFile(dir + "/direct-routes", now, out)) return out;
  return std::nullopt;
}

std::string formatPersistedDirectRoutes(const LearnedRoutes& routes, const std::string& suffix) {
  // The leading # makes addPersistedLine skip this line on loading.
  std::string text = "# policy " + suffix + "\n";
  for (const auto& [route, t] : routes) {
    text += route;
    text += ' ';
    text += std::to_string(t);
    text += '\n';
  }
  return text;
}

Status persistDirectRoutes(const LearnedRoutes& routes, const std::string& suffix, const std::string& dir) {
  if (auto st = makeDirs(dir, 0755); !st) return st;
  std::string path = directRoutesPath(dir, suffix);
  // In the same directory as the target, so the rename stays within one file system and replaces
  // the old file in one step.
  std::string tmp = path + ".tmp";
  std::string text = formatPersistedDirectRoutes(routes, suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open " + tmp, errno));
  size_t off = 0;
  // write may take only part of the text, so the loop continues from off.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return fail(sysError("write " + tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // On disk before the rename, so a power cut leaves the old file or the new
  // one, not an empty one.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("fsync " + tmp, e));
  }
  if (::close(fd) != 0) return fail(sysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename " + tmp + " " + path, errno));
  // Syncing the directory makes the rename itself durable. This is best effort: the new file is
  // already in place, so a failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace q7

/*
 * Recovers an activation link from an inherited descriptor in the child process, and cuts a link
 * down to its scheme and authority for display.
 */
#include "panel/link_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/file_util.h"
#include "base/gotext.h"

namespace q7 {

std::optional<std::string> takeHandedLink() {
  const char* v = std::getenv(kLinkFdEnv);
  if (!v) return std::nullopt;
  // Copied first, because unsetenv may invalidate the text getenv returned.
  std::string text = v;
  ::unsetenv(kLinkFdEnv);
  int fd = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole value must be a non-negative number: "3" passes, "3x" and "-1" give nullopt before
  // any descriptor is touched.
  if (ec != std::errc() || ptr != text.data() + text.size() || fd < 0) return std::nullopt;
  // Read into the string itself: no copy of the key stays in a buffer.
  auto link = readAll(fd, 65537);
  ::close(fd);
  if (!link) return std::nullopt;
  return trimmed(*link);
}

std::string maskLink(const std::string& link) {
  auto scheme = link.find("://");
  // Starts past "://" so that its slashes are not taken for the end of the host.
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  auto slash = link.find_first_of("/?#", from);
  if (slash == std::string::npos) return link;
  return link.substr(0, slash) + "/***";
}

}  // namespace q7

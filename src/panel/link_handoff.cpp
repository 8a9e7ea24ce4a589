#include "panel/link_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/gotext.h"

namespace q7 {

std::optional<std::string> takeHandedLink() {
  const char* v = std::getenv(kLinkFdEnv);
  if (!v) return std::nullopt;
  std::string text = v;
  ::unsetenv(kLinkFdEnv);
  int fd = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || ptr != text.data() + text.size() || fd < 0) return std::nullopt;
  std::string link;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    link.append(buf, static_cast<size_t>(n));
    if (link.size() > 65536) break;
  }
  ::close(fd);
  std::memset(buf, 0, sizeof buf);
  return trimmed(link);
}

std::string maskLink(const std::string& link) {
  auto scheme = link.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  auto slash = link.find_first_of("/?#", from);
  if (slash == std::string::npos) return link;
  return link.substr(0, slash) + "/***";
}

}  // namespace q7

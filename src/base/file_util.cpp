/*
 * Reads files whole, replaces them whole and prepares directories. readFile goes through
 * readFileResult to readAll, which grows a string chunk by chunk. writeFileAtomic builds the
 * content under a temporary name and exposes it only by the rename; failures after the file is
 * created remove it again.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/crypto.h"
#include "base/gotext.h"

namespace q7 {

Result<std::string> readAll(int fd, size_t max, std::string_view name) {
  std::string out;
  while (out.size() < max) {
    // Capping the chunk keeps out within max. Longer input is cut there without an error.
    size_t old = out.size(), chunk = std::min<size_t>(16384, max - old);
    out.resize(old + chunk);
    ssize_t n = ::read(fd, out.data() + old, chunk);
    if (n < 0) {
      // errno is saved before other calls can change it. The resize drops the unfilled chunk, so a
      // retry after EINTR continues at the same offset.
      int err = errno;
      out.resize(old);
      if (err == EINTR) continue;
      return fail(sysError(name.empty() ? std::string("read") : "read " + std::string(name), err));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Result<std::string> readFileResult(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  auto r = readAll(fd, std::numeric_limits<size_t>::max(), path);
  ::close(fd);
  return r;
}

std::optional<std::string> readFile(const std::string& path) {
  auto r = readFileResult(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool durable) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  uint8_t rnd[8];
  if (auto r = randomBytes(rnd, sizeof rnd); !r) return fail(r.error());
  // For "cfg/a.json" this is "cfg/.a.json." and 16 hex digits. Staying in the directory normally
  // keeps both names on one file system, which rename requires.
  std::string tmp = dir + "/." + base + "." + hexLower(rnd, sizeof rnd);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open " + tmp, errno));
  // The umask may have removed bits from the mode given to open; this sets them as requested.
  fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(sysError("write " + tmp, e));
    }
    // write may take fewer bytes than offered, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError("sync " + tmp, e));
  }
  // Some file systems report a delayed write error only at close, so it is checked while the old
  // file is still in place.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close " + tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename " + tmp, e));
  }
  if (durable) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  // Each round creates one longer prefix: "/a/b" gives an empty one, which is skipped, then "/a",
  // then "/a/b".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return fail(sysError("mkdir " + cur, errno));
    i = j + 1;
  }
  // mkdir also answers EEXIST when a plain file has the name, so the final path is checked to be a
  // directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error("mkdir " + path + ": not a directory"));
  return {};
}

Result<std::string> userConfigDir(const char* xdgConfigHome, const char* home) {
  // A null pointer, which getenv returns for an unset variable, is treated like an empty value.
  std::string xdg = xdgConfigHome ? xdgConfigHome : "";
  if (!xdg.empty()) {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  std::string h = home ? home : "";
  if (h.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return h + "/.config";
}

Result<std::string> userConfigDir() { return userConfigDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

}  // namespace q7

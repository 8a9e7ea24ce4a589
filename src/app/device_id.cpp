/*
 * Derives the device identifier by hashing a seed taken from the first source that has one.
 */
#include "app/device_id.h"

#include <unistd.h>

#include "base/crypto.h"
#include "base/file_util.h"
#include "base/gotext.h"

namespace q7 {

std::string hashID(std::string_view seed) {
  auto digest = sha256("q7d:" + std::string(seed));
  return "q7d-" + hexLower(digest.data(), 8);
}

std::string deviceIDFrom(const std::string& machineIDPath, const std::function<std::string()>& hostname) {
  if (auto content = readFile(machineIDPath)) {
    // A file of nothing but whitespace counts as empty and falls through to the host name.
    if (auto id = trimSpace(*content); !id.empty()) return hashID(id);
  }
  std::string host = hostname ? hostname() : std::string();
  if (host.empty()) host = "router";
  return hashID(host);
}

std::string deviceID() {
  return deviceIDFrom("/etc/machine-id", [] {
    char buf[256] = {0};
    // One byte is held back, so a cut name still ends in zero.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  });
}

}  // namespace q7

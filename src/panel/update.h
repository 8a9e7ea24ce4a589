#pragma once
// Self-update of the panel process: a background task that reads the signed
// update manifest on the authority host and, when it announces a newer build,
// downloads this architecture's Debian package, checks its SHA-256 and
// installs it with `dpkg -i` (the package's scripts restart the service).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "base/http_client.h"
#include "base/process.h"

namespace q7 {

#ifndef Q7_RUNNING_BUILD
#define Q7_RUNNING_BUILD 701
#endif
// The build number of this program, independent of the version text.
inline constexpr int64_t kRunningBuild = Q7_RUNNING_BUILD;

// The Debian name of the architecture this program was compiled for; it
// names the manifest keys "download_url_<arch>" and "sha256_<arch>".
#if defined(__x86_64__)
inline constexpr std::string_view kUpdateArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdateArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kUpdateArch = "i386";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
inline constexpr std::string_view kUpdateArch = "armhf";
#elif defined(__arm__)
inline constexpr std::string_view kUpdateArch = "armel";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kUpdateArch = "riscv64";
#elif defined(__mips__) && defined(__MIPSEL__) && defined(__mips64)
inline constexpr std::string_view kUpdateArch = "mips64el";
#elif defined(__mips__) && defined(__MIPSEL__)
inline constexpr std::string_view kUpdateArch = "mipsel";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::string_view kUpdateArch = "ppc64el";
#elif defined(__s390x__)
inline constexpr std::string_view kUpdateArch = "s390x";
#else
#error "unknown target architecture: add its Debian name"
#endif

inline constexpr std::string_view kUpdateManifestPath = "/.well-known/q7/update-linux.json";
inline constexpr std::string_view kUpdateDownloadPath = "/tmp/tolvane-update.deb";
inline constexpr std::string_view kPanelConfigPath = "/etc/q7d/config.json";
// One client serves manifest and package; the whole download fits in it.
inline constexpr std::chrono::seconds kUpdateHttpTimeout{60};
inline constexpr size_t kMaxPackageBytes = 209715200;  // 200 MiB
inline constexpr std::chrono::seconds kFirstUpdateDelay{120};  // the release build's; see firstDelay
inline constexpr std::chrono::hours kUpdateInterval{6};

// Everything one check touches, so that tests can hand in their own.
struct UpdateEnv {
  const HttpClient* client = nullptr;  // must be set
  ProcessRunner* runner = nullptr;     // must be set
  EventFunc log;                       // "q7d update: ..." lines
  std::string manifestURL;
  std::string pubkeyB64;               // the manifest key
  std::string configPath{kPanelConfigPath};
  std::string downloadPath{kUpdateDownloadPath};
  int64_t runningBuild = kRunningBuild;
  std::string arch{kUpdateArch};
  size_t maxPackageBytes = kMaxPackageBytes;
  std::chrono::seconds firstDelay = kFirstUpdateDelay;  // before the loop's first round
};

// The build's values: the authority host's update manifest and key, the
// 60-second client, the system runner and standard output.
UpdateEnv builtinUpdateEnv();

// Starts the background task: first check 120 s from now (the build's
// setting; an end-to-end test build waits less), then every 6 hours, until
// the process ends.
void startAutoUpdateLoop();

// One check. Success means nothing to do or the package installed.
Status tryLinuxSelfUpdate();
Status tryLinuxSelfUpdate(const UpdateEnv& env);

// One round of the loop: when the panel configuration loads and allows it,
// a check, whose error is logged as "q7d update: <error>".
void autoUpdateRound(const UpdateEnv& env);

// The loop itself, on `clock`, until `st` is stopped.
void runAutoUpdateLoop(const UpdateEnv& env, Clock& clock, std::stop_token st);

// The panel configuration's `auto_update` with its defaults: a missing file
// means on; so does a file that leaves `auto_update_set` false. Errors: the
// file cannot be read or is not a valid configuration.
Result<bool> autoUpdateEnabled(const std::string& configPath);

}  // namespace q7

// The panel's settings file: the input is the file's content. Loading it from
// disk gives what decoding the bytes with the stored defaults gives; a loaded
// record always has a transport, a route mode and both decisions made; and
// what is saved loads back equal, written as the encoder writes it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_util.h"
#include "fuzz_target.h"
#include "panel/web_config.h"

namespace {

bool sameConfig(const q7::webConfig& a, const q7::webConfig& b) {
  return a.Link == b.Link && a.Transport == b.Transport && a.Node == b.Node && a.RouteMode == b.RouteMode &&
         a.RouteCIDR == b.RouteCIDR && a.RuDirect == b.RuDirect && a.TorrentBypass == b.TorrentBypass &&
         a.TorrentBypassSet == b.TorrentBypassSet && a.AutoUpdate == b.AutoUpdate &&
         a.AutoUpdateSet == b.AutoUpdateSet && a.Token == b.Token;
}

// One scratch directory per process, in memory when the system has one,
// removed at exit (the name outlives every static destructor).
char g_scratch[64];

const std::string& scratchDir() {
  static const std::string dir = [] {
    std::snprintf(g_scratch, sizeof g_scratch, "%s/q7fuzz-settings-XXXXXX",
                  access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    FUZZ_CHECK(mkdtemp(g_scratch) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_scratch, ec);
    });
    return std::string(g_scratch);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = q7fuzz::asText({data, size});
  const std::string file = scratchDir() + "/config.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  auto loaded = q7::loadWebConfig(file);
  auto decoded = q7::decodeWebConfig(text);
  FUZZ_CHECK(loaded.has_value() == decoded.has_value());
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().message().empty());
    return 0;
  }
  q7::applyStoredDefaults(*decoded);
  FUZZ_CHECK(sameConfig(*loaded, *decoded));
  FUZZ_CHECK(!loaded->Transport.empty() && !loaded->RouteMode.empty());
  FUZZ_CHECK(loaded->TorrentBypassSet && loaded->AutoUpdateSet);

  // Saved under a directory that does not exist yet: created, then the file.
  const std::string dir = scratchDir() + "/etc/q7d";
  const std::string saved = dir + "/config.json";
  FUZZ_CHECK(q7::saveWebConfig(*loaded, saved).has_value());
  auto onDisk = q7::readFileResult(saved);
  FUZZ_CHECK(onDisk.has_value() && *onDisk == q7::encodeWebConfig(*loaded));
  auto back = q7::loadWebConfig(saved);
  FUZZ_CHECK(back.has_value() && sameConfig(*back, *loaded));
  std::error_code ec;
  std::filesystem::remove_all(scratchDir() + "/etc", ec);
  return 0;
}

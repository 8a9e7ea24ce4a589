// The learned-direct-routes file parser on arbitrary bytes.
#include <string>
#include <string_view>

#include "base/netaddr.h"
#include "fuzz_target.h"
#include "routing/direct_routes_file.h"

// Parses the input at one fixed time, checks the count, spelling and age of each surviving route,
// then requires a save and reload to give an equal result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A constant instead of the clock keeps the age cutoff identical when a crash input is replayed.
  constexpr int64_t kNow = 1700000000;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  q7::LearnedRoutes r = q7::parsePersistedDirectRoutes(text, kNow);
  FUZZ_CHECK(r.size() <= q7::kLearnedRouteLimit);
  for (const auto& [route, t] : r) {
    FUZZ_CHECK(!route.empty());
    FUZZ_CHECK(route.find_first_of(" \t\r\n") == std::string::npos);
    FUZZ_CHECK(q7::parseIP(route) || q7::parsePrefix(route));
    // An entry aged exactly kLearnedRouteMaxAge still passes.
    FUZZ_CHECK(t >= kNow - q7::kLearnedRouteMaxAge);
  }
  // What is saved reads back the same.
  FUZZ_CHECK(q7::parsePersistedDirectRoutes(q7::formatPersistedDirectRoutes(r, "fuzz"), kNow) == r);
  return 0;
}

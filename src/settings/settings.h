#pragma once
// The service's built-in values. They are compiled in (one object per build)
// and never read from the environment, flags or files: changing them at run
// time would let anyone bypass server authorization.
#include <array>
#include <string_view>

namespace q7 {

struct BuildSettings {
  std::array<std::string_view, 3> trustedHosts;
  std::string_view authorityURL;    // base URL; manifests live under it
  std::string_view manifestPubkey;  // base64 DER SubjectPublicKeyInfo, ECDSA P-256
  std::string_view clockURL;        // HTTPS URL whose Date header is the server clock
  std::string_view controlLabelC2S; // 10 ASCII bytes
  std::string_view controlLabelS2C; // 10 ASCII bytes
  std::string_view probeHost;       // dialed on port 443 to prove the WAN path
  std::array<std::string_view, 2> fallbackResolvers;  // "address:53", after the WAN's own servers
  int updateFirstDelaySeconds;  // the panel's first update round, after its start
};

// Defined by exactly one settings library linked into each executable.
const BuildSettings& settings();

}  // namespace q7

#pragma once
// Server authorization: a control host must be built in or listed as active
// in the signed infrastructure manifest.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/json_value.h"
#include "authority/manifest.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"

namespace q7 {

// Success, or the error "Неавторизованный сервис".
Status RequireAuthorizedServerWithClient(const std::string& host, const HttpClient& client);

// The only refusal text of the host check.
inline constexpr std::string_view kUnauthorizedService = "Неавторизованный сервис";
// Manifest bodies are read up to this many bytes; the rest is not read.
inline constexpr size_t kManifestMaxBytes = 1048576;

// GET `url` (Accept: application/json), 2xx only, at most kManifestMaxBytes,
// decoded with DecodeJSONMap and checked with verifyManifestSignature. A null
// client means defaultHttpClient(). Errors: the transport error as it came,
// "authority returned HTTP %d", the decoder's error, "invalid authority signature".
Result<JsonValue> FetchVerifiedJSON(const HttpClient* client, const std::string& url);
// The same, checked against `pubkeyB64` instead of the built-in key.
Result<JsonValue> FetchVerifiedJSON(const HttpClient* client, const std::string& url, std::string_view pubkeyB64);

// The built-in infrastructure manifest URL.
std::string authorityInfraURL();

// "<config dir>/Q7 VPN/authority-infra.json", the config dir being
// $XDG_CONFIG_HOME (when absolute) else $HOME/.config; "" when neither is usable.
std::string authorityCachePath();
std::string authorityCachePath(const char* xdgConfigHome, const char* home);

// The cached manifest when it decodes, verifies and has not expired.
std::optional<JsonValue> cachedVerifiedInfra();
std::optional<JsonValue> cachedVerifiedInfra(const std::string& path, std::string_view pubkeyB64, WallTime now);
// Writes a verified manifest to the cache (directory 0700, file 0600, replaced
// whole); failures are ignored: the cache is only a shortcut.
void cacheVerifiedInfra(const JsonValue& doc);
void cacheVerifiedInfra(const JsonValue& doc, const std::string& path);

// Everything the host check depends on, so that tests can hand in their own.
struct AuthorityTrust {
  std::vector<std::string> builtinHosts;
  std::string infraURL;
  std::string pubkeyB64;
  std::string cachePath;  // "" = no cache
  WallTime now;
};
// The build's values, the user's cache path and the current time.
AuthorityTrust builtinAuthorityTrust();
Status requireAuthorizedServer(const std::string& host, const HttpClient& client, const AuthorityTrust& trust);

}  // namespace q7

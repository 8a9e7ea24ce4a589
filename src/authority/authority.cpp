/*
 * Decides whether a host may be used, trying the cheapest source first: the built-in list, then
 * the cached manifest, then a fresh download. Both manifest sources go through the same three
 * checks, signature, expiry and listing, before they count. A download that authorizes the host is
 * written to the cache, where the next run finds it.
 */
#include "authority/authority.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/netaddr.h"
#include "settings/settings.h"

namespace q7 {

// Checks the signature but not the expiry, which is left to the caller. The status is tested
// before the body is decoded, so an error page is reported as its HTTP code and not as broken
// JSON.
Result<JsonValue> FetchVerifiedJSON(const HttpClient* client, const std::string& url, std::string_view pubkeyB64) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  req.maxBody = kManifestMaxBytes;
  auto resp = (client ? *client : defaultHttpClient()).send(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("authority returned HTTP {}", resp->status));
  auto doc = DecodeJSONMap(resp->body);
  if (!doc) return fail(doc.error());
  if (!verifyManifestSignature(*doc, pubkeyB64)) return fail("invalid authority signature");
  return doc;
}

Result<JsonValue> FetchVerifiedJSON(const HttpClient* client, const std::string& url) {
  return FetchVerifiedJSON(client, url, settings().manifestPubkey);
}

std::string authorityInfraURL() { return std::string(settings().authorityURL) + "/.well-known/q7/infra.json"; }

std::string authorityCachePath(const char* xdgConfigHome, const char* home) {
  auto dir = userConfigDir(xdgConfigHome, home);
  if (!dir) return {};
  return *dir + "/Q7 VPN/authority-infra.json";
}

std::string authorityCachePath() { return authorityCachePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

std::optional<JsonValue> cachedVerifiedInfra(const std::string& path, std::string_view pubkeyB64, WallTime now) {
  if (path.empty()) return std::nullopt;
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  auto doc = DecodeJSONMap(*bytes);
  // The file is verified again on every read, so a damaged, altered or outdated cache is the same
  // as no cache.
  if (!doc || !verifyManifestSignature(*doc, pubkeyB64) || isExpiredManifest(*doc, now)) return std::nullopt;
  return std::move(*doc);
}

std::optional<JsonValue> cachedVerifiedInfra() {
  return cachedVerifiedInfra(authorityCachePath(), settings().manifestPubkey, std::chrono::system_clock::now());
}

void cacheVerifiedInfra(const JsonValue& doc, const std::string& path) {
  if (path.empty()) return;
  auto slash = path.rfind('/');
  // Only a real parent directory is created: a bare file name has none, and for "/x" it is the
  // root.
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash), 0700)) return;
  (void)writeFileAtomic(path, encodeIndentedJSON(doc), 0600);
}

void cacheVerifiedInfra(const JsonValue& doc) { cacheVerifiedInfra(doc, authorityCachePath()); }

AuthorityTrust builtinAuthorityTrust() {
  AuthorityTrust t;
  for (auto h : settings().trustedHosts) t.builtinHosts.emplace_back(h);
  t.infraURL = authorityInfraURL();
  t.pubkeyB64 = std::string(settings().manifestPubkey);
  t.cachePath = authorityCachePath();
  t.now = std::chrono::system_clock::now();
  return t;
}

// Trust values come in as a parameter, and the one time in trust.now serves both expiry checks.
Status requireAuthorizedServer(const std::string& host, const HttpClient& client, const AuthorityTrust& trust) {
  auto refuse = [] { return fail(std::string(kUnauthorizedService)); };
  std::string h = normalizedAuthorityHost(host);
  if (h.empty()) return refuse();
  // Both sides are normalized before comparing; h is not empty here, so an entry that normalizes
  // to nothing cannot match.
  for (const auto& b : trust.builtinHosts)
    if (normalizedAuthorityHost(b) == h) return {};
  // Addresses are never vouched for by the manifest, whatever it lists.
  if (parseIP(h)) return refuse();
  // A cached manifest can only accept. When it does not list the host the download still runs, so
  // a host added since is found before the cache expires.
  if (auto cached = cachedVerifiedInfra(trust.cachePath, trust.pubkeyB64, trust.now); cached && isHostTrusted(*cached, h))
    return {};
  // Why a fetch failed is deliberately not told: the only answer is the refusal.
  auto fresh = FetchVerifiedJSON(&client, trust.infraURL, trust.pubkeyB64);
  if (fresh && !isExpiredManifest(*fresh, trust.now) && isHostTrusted(*fresh, h)) {
    // Reached only when the manifest lists h, so one that leads to a refusal does not replace the
    // cache.
    cacheVerifiedInfra(*fresh, trust.cachePath);
    return {};
  }
  return refuse();
}

Status RequireAuthorizedServerWithClient(const std::string& host, const HttpClient& client) {
  return requireAuthorizedServer(host, client, builtinAuthorityTrust());
}

}  // namespace q7

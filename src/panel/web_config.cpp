#include "panel/web_config.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/file_util.h"
#include "base/gotext.h"
#include "protocol/config.h"

namespace q7 {

namespace {

Error decodeError(const std::exception& e) {
  std::string what = e.what();
  // nlohmann prefixes its messages with "[json.exception.xxx.nnn] ".
  if (what.starts_with("[json.exception.")) {
    // "[json.exception.type_error.302] type must be string" becomes "type must be string".
    if (auto sp = what.find("] "); sp != std::string::npos) what = what.substr(sp + 2);
  }
  return Error(what);
}

template <typename T>
void take(const nlohmann::json& j, const char* key, T& out) {
  // A null leaves the field as it was. A wrong type throws, which decodeWebConfig turns into its
  // error result.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

std::string encodeWebConfig(const webConfig& c) {
  nlohmann::ordered_json j;
  j["link"] = c.Link;
  j["transport"] = c.Transport;
  j["node"] = c.Node;
  j["route_mode"] = c.RouteMode;
  j["route_cidr"] = c.RouteCIDR;
  j["ru_direct"] = c.RuDirect;
  j["torrent_bypass"] = c.TorrentBypass;
  if (c.TorrentBypassSet) j["torrent_bypass_set"] = true;
  j["auto_update"] = c.AutoUpdate;
  if (c.AutoUpdateSet) j["auto_update_set"] = true;
  j["token"] = c.Token;
  j["kill_switch"] = c.KillSwitch;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<webConfig> decodeWebConfig(std::string_view text, bool firstValueOnly) {
  webConfig c;
  c.Transport.clear();
  c.RouteMode.clear();
  c.TorrentBypass = c.TorrentBypassSet = c.AutoUpdate = c.AutoUpdateSet = false;
  try {
    nlohmann::json j;
    if (firstValueOnly) {
      std::istringstream in{std::string(text)};
      in >> j;
    } else {
      j = nlohmann::json::parse(text);
    }
    if (j.is_null()) return c;
    if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into webConfig");
    take(j, "link", c.Link);
    take(j, "transport", c.Transport);
    take(j, "node", c.Node);
    take(j, "route_mode", c.RouteMode);
    take(j, "route_cidr", c.RouteCIDR);
    take(j, "ru_direct", c.RuDirect);
    take(j, "torrent_bypass", c.TorrentBypass);
    take(j, "torrent_bypass_set", c.TorrentBypassSet);
    take(j, "auto_update", c.AutoUpdate);
    take(j, "auto_update_set", c.AutoUpdateSet);
    take(j, "token", c.Token);
    take(j, "kill_switch", c.KillSwitch);
  } catch (const std::exception& e) {
    return fail(decodeError(e));
  }
  return c;
}

void applyStoredDefaults(webConfig& c) {
  if (c.Transport.empty()) c.Transport = "udp";
  if (c.RouteMode.empty()) c.RouteMode = "full";
  // The value counts only together with its flag: a file with "torrent_bypass": false and no
  // "torrent_bypass_set" ends up with true for both.
  if (!c.TorrentBypassSet) c.TorrentBypass = c.TorrentBypassSet = true;
  if (!c.AutoUpdateSet) c.AutoUpdate = c.AutoUpdateSet = true;
}

namespace {

// Where the key part of a link begins: after the first "/" past the scheme,
// as the page masks it (the key may hold further slashes, a query or a fragment).
std::optional<size_t> keyStart(const std::string& link) {
  auto scheme = link.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  auto slash = link.find('/', scheme + 3);
  if (slash == std::string::npos) return std::nullopt;
  return slash + 1;
}

}  // namespace

std::string keepMaskedKey(const std::string& postedLink, const std::string& storedLink) {
  // A stored link without a scheme is masked whole.
  if (trimSpace(postedLink) == kLinkKeyMask && !storedLink.empty()) return storedLink;
  std::string link = normalizeLink(postedLink);
  auto at = keyStart(link);
  if (!at || std::string_view(link).substr(*at) != kLinkKeyMask) return link;
  auto storedAt = keyStart(storedLink);
  // No stored key to keep: what was typed is saved, and the connect reports it.
  if (!storedAt || *storedAt == storedLink.size()) return link;
  return link.substr(0, *at) + storedLink.substr(*storedAt);
}

webConfig normalizePostedConfig(const webConfig& posted, const webConfig& stored) {
  webConfig c;
  c.Link = keepMaskedKey(posted.Link, stored.Link);
  c.Transport = toLowerASCII(trimSpace(posted.Transport));
  if (c.Transport.empty()) c.Transport = "udp";
  c.Node = trimmed(posted.Node);
  c.RouteMode = trimmed(posted.RouteMode);
  if (c.RouteMode.empty()) c.RouteMode = "full";
  c.RouteCIDR = trimmed(posted.RouteCIDR);
  c.RuDirect = posted.RuDirect;
  c.TorrentBypass = posted.TorrentBypass;
  c.TorrentBypassSet = true;
  c.AutoUpdate = posted.AutoUpdate;
  c.AutoUpdateSet = true;
  c.Token = stored.Token;
  c.KillSwitch = posted.KillSwitch;
  return c;
}

Result<webConfig> loadWebConfig(const std::string& path) {
  auto data = readFileResult(path);
  if (!data) {
    // Here the initialisers of webConfig serve as the defaults, so applyStoredDefaults is not
    // needed.
    if (hasErrno(data.error(), ENOENT)) return webConfig{};
    return fail(data.error());
  }
  auto c = decodeWebConfig(*data);
  if (!c) return fail(c.error());
  applyStoredDefaults(*c);
  return c;
}

Status saveWebConfig(const webConfig& c, const std::string& path) {
  auto slash = path.rfind('/');
  // A bare file name or a file directly under "/" has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(path.substr(0, slash), 0700); !st) return st;
  }
  return writeFileAtomic(path, encodeWebConfig(c), 0600, /*durable=*/true);
}

}  // namespace q7

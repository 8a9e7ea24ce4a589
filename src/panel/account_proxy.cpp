/*
 * Answers the panel's account and support requests by calling the remote service on its behalf.
 * Each request loads the stored configuration and parses its link. The profile request then
 * authorizes the host and fetches the profile, while the others need the support base address,
 * taken from the profile once and cached under a mutex, and pass through proxyPass. Failures
 * before or during the remote call mostly come back as a JSON object with an "error" field.
 */
#include "panel/account_proxy.h"

#include <cmath>

#include "base/defaults.h"
#include "base/gotext.h"

namespace q7 {

namespace {

// Limit of 1,048,576 bytes on a relayed response body.
constexpr size_t kRelayBodyMax = 1 << 20;

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape; "a b&c"
  // becomes "a+b%26c". The unsigned type keeps bytes above 127 from giving a negative index into
  // the digit table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A whole number is written without a fraction, as the service's other clients do.
nlohmann::json number(double v) {
  // The bound keeps the cast within int64_t range, and the finite check keeps infinities and NaN
  // away from it. So 12.0 is written as 12, while 12.5 stays a fraction.
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

// Trailing slashes go first so that the suffix can match: "host/support/" becomes "host". An
// address without the suffix loses only its trailing slashes.
std::string supportBaseFrom(std::string_view supportURL) {
  std::string_view s = trimSpace(supportURL);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with("/support")) s.remove_suffix(8);
  return std::string(s);
}

nlohmann::json profileAnswer(const Profile& p) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& n : p.Nodes)
    nodes.push_back({{"host", n.Host}, {"id", trimmed(n.ID)}, {"load", n.LoadPercent}, {"name", trimmed(n.Name)},
                     {"online", n.Online}});
  return {
      {"active", p.ActiveSessions},
      {"blocked", p.ConnectionBlocked},
      {"blocked_reason", p.ConnectionBlockedReason},
      {"cipher", p.Cipher},
      {"expires", p.ExpiresAt},
      {"max", p.MaxConnections},
      {"nodes", nodes},
      {"personal_promo", p.PersonalPromoCode},
      {"promo", p.PromoCode},
      {"referral_balance", number(p.ReferralBalance)},
      {"referral_link", p.ReferralLink},
      {"registered", p.RegisteredDevices},
      {"service_name", p.ServiceName},
      {"subscription_url", p.SubscriptionURL},
      {"support_port", p.SupportPort},
      {"support_url", p.SupportURL},
      {"tariff", p.CurrentTariffName},
      {"tariff_days", p.CurrentTariffDays},
      {"traffic_limit", p.TrafficLimitBytes},
      {"traffic_remaining", p.TrafficRemainingBytes},
      {"traffic_used", p.TrafficUsedBytes},
      {"username", p.Username},
  };
}

// Builds the form body with its keys in alphabetical order. The fixed value "text" needs no
// escaping; the others are escaped.
std::string supportSendForm(const std::string& secret, const std::string& deviceID, const std::string& text) {
  return "client_version=" + queryEscape(kClientVersion) + "&device_id=" + queryEscape(deviceID) +
         "&device_model=" + queryEscape(kDeviceModel) + "&message_kind=text&secret=" + queryEscape(secret) +
         "&text=" + queryEscape(text);
}

// Goes through jsonAnswer, so the HTTP status is 200; the panel has to look for the "error" field
// to notice a failure.
PanelAnswer errorAnswer(const std::string& text) { return jsonAnswer({{"error", text}}); }

PanelAnswer textAnswer(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n"};
}

PanelAnswer jsonAnswer(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8 in strings, where the default handler would
  // throw.
  return {200, "application/json; charset=utf-8",
          value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

Result<Profile> accountProxy::profileFor(const webConfig& c) const {
  std::string link = normalizeLink(c.Link);
  if (link.empty()) return fail("не задана ссылка q7://");
  auto cfg = ParseConfig(link);
  if (!cfg) return fail(wrap("разбор ссылки: ", cfg.error()));
  // Authorization comes before the fetch, so no profile request goes to a host that was refused.
  if (auto st = deps_.authorize(cfg->Host); !st)
    return fail(wrap("сервер не авторизован (" + cfg->Host + "): ", st.error()));
  // The device, version, transport and node come from this client and its saved settings, and
  // overwrite whatever the link's parse left in those fields.
  cfg->DeviceID = deps_.deviceID;
  cfg->ClientVersion = kClientVersion;
  cfg->TransportPreference = c.Transport;
  cfg->NodeID = trimmed(c.Node);
  return deps_.fetchProfile(*cfg);
}

// Returns the support base address with the link's secret. The secret is parsed from the current
// configuration on each call; only the base is cached.
Result<std::pair<std::string, std::string>> accountProxy::clientBaseAndSecret() {
  webConfig c = deps_.loadConfig().value_or(webConfig{});
  std::string link = normalizeLink(c.Link);
  if (link.empty()) return fail("не задана ссылка q7://");
  auto cfg = ParseConfig(link);
  if (!cfg) return fail(cfg.error());
  {
    std::lock_guard lk(baseMu_);
    if (!supportBase_.empty()) return std::pair{supportBase_, cfg->Secret};
  }
  // The fetch runs without the lock, so a slow server does not block other callers. Two first
  // callers may both fetch, and the later one's base is kept.
  auto profile = profileFor(c);
  if (!profile) return fail(profile.error());
  std::string base = supportBaseFrom(profile->SupportURL);
  // An empty base is reported and not cached, so the next call fetches the profile again.
  if (base.empty()) return fail("сервер не сообщил адрес поддержки");
  {
    std::lock_guard lk(baseMu_);
    supportBase_ = base;
  }
  return std::pair{base, cfg->Secret};
}

PanelAnswer accountProxy::handleProfile() {
  webConfig c = deps_.loadConfig().value_or(webConfig{});
  auto p = profileFor(c);
  if (!p) return errorAnswer(p.error().message());
  return jsonAnswer(profileAnswer(*p));
}

PanelAnswer accountProxy::postClientJSON(const std::string& path) {
  auto bs = clientBaseAndSecret();
  if (!bs) return errorAnswer(bs.error().message());
  // The ordered type writes keys in insertion order; plain nlohmann::json would sort them.
  nlohmann::ordered_json body;
  body["secret"] = bs->second;
  body["device_id"] = deps_.deviceID;
  body["device_model"] = kDeviceModel;
  body["client_version"] = kClientVersion;
  HttpRequest req;
  req.method = "POST";
  req.url = bs->first + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return proxyPass(req);
}

PanelAnswer accountProxy::handleSupportSend(const std::string& rawText) {
  std::string text = trimmed(rawText);
  // Blank text is refused with status 400 before any configuration is read or request sent.
  if (text.empty()) return textAnswer(400, "пустое сообщение");
  auto bs = clientBaseAndSecret();
  if (!bs) return errorAnswer(bs.error().message());
  HttpRequest req;
  req.method = "POST";
  req.url = bs->first + "/support/send";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = supportSendForm(bs->second, deps_.deviceID, text);
  return proxyPass(req);
}

PanelAnswer accountProxy::proxyPass(const HttpRequest& reqIn) const {
  HttpRequest req = reqIn;
  // Set on a copy because the caller's request is const.
  req.maxBody = kRelayBodyMax;
  auto resp = deps_.http->send(req);
  if (!resp) return errorAnswer(resp.error().message());
  PanelAnswer a;
  // The remote status is passed on unchanged, but the content type is always declared as JSON.
  // Only a failed send becomes an error answer.
  a.status = static_cast<int>(resp->status);
  a.contentType = "application/json; charset=utf-8";
  a.body = std::move(resp->body);
  // Cuts the body again so that the limit holds here whatever the HTTP client returned; a cut body
  // may no longer be complete JSON.
  if (a.body.size() > kRelayBodyMax) a.body.resize(kRelayBodyMax);
  return a;
}

}  // namespace q7

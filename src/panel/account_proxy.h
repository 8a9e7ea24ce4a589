#pragma once
// The account as the panel shows it: the profile over the sealed control
// channel, and news and support relayed to the service's client web API with
// the access key and the device identity that only the panel knows.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/http_client.h"
#include "panel/web_config.h"
#include "protocol/config.h"
#include "protocol/profile.h"

namespace q7 {

inline constexpr const char* kDeviceModel = "q7d-linux";

// The service's support base from a profile's support_url: trimmed, trailing
// slashes removed, then one trailing "/support".
std::string supportBaseFrom(std::string_view supportURL);

// The "/api/profile" answer (keys in ascending order).
nlohmann::json profileAnswer(const Profile& p);

// The body of "/support/send": form fields in their fixed order.
std::string supportSendForm(const std::string& secret, const std::string& deviceID, const std::string& text);

// An answer for the browser: status, content type and body.
struct PanelAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct AccountDeps {
  std::function<Status(const std::string& host)> authorize;
  std::function<Result<Profile>(const Config&)> fetchProfile;
  std::string deviceID;
  const HttpClient* http = nullptr;  // the panel's client, 15 s per request
  std::function<Result<webConfig>()> loadConfig;
};

class accountProxy {
 public:
  explicit accountProxy(AccountDeps deps) : deps_(std::move(deps)) {}

  Result<Profile> profileFor(const webConfig& c) const;
  Result<std::pair<std::string, std::string>> clientBaseAndSecret();

  PanelAnswer handleProfile();
  // "/news/list" or "/support/list".
  PanelAnswer postClientJSON(const std::string& path);
  // text as the form gave it; an empty one is answered 400 without a request.
  PanelAnswer handleSupportSend(const std::string& text);

 private:
  PanelAnswer proxyPass(const HttpRequest& req) const;

  AccountDeps deps_;
  std::mutex baseMu_;
  std::string supportBase_;
};

// {"error": text} with status 200.
PanelAnswer errorAnswer(const std::string& text);
// Plain text and a newline, as the panel's error statuses carry.
PanelAnswer textAnswer(int status, const std::string& text);
// JSON and a newline, status 200.
PanelAnswer jsonAnswer(const nlohmann::json& value);

}  // namespace q7

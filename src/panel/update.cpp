#include "panel/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authority/authority.h"
#include "base/crypto.h"
#include "base/file_util.h"
#include "base/gotext.h"
#include "settings/settings.h"

namespace q7 {
namespace {

// `current_build` as an integer, fraction dropped; anything but a JSON
// number counts as 0.
int64_t buildNumber(const JsonValue* v) {
  if (!v || !v->isNumber()) return 0;
  const std::string& lit = v->text();
  char* end = nullptr;
  errno = 0;
  long long whole = std::strtoll(lit.c_str(), &end, 10);
  if (errno == 0 && end && *end == '\0') return whole;
  double d = std::strtod(lit.c_str(), nullptr);
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// A member that is a non-empty JSON text.
std::optional<std::string> textMember(const JsonValue& doc, const std::string& key) {
  const JsonValue* v = doc.find(key);
  if (!v || !v->isString() || v->text().empty()) return std::nullopt;
  return v->text();
}

// The package download: the response body goes into a file created afresh,
// hashed on the way. Whatever this created is removed unless keep() is called.
class PackageFile final : public HttpBodySink {
 public:
  explicit PackageFile(std::string path) : path_(std::move(path)) {}
  ~PackageFile() override {
    closeFile();
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  Status head(long status) override {
    if (status != 200) {
      badStatus_ = status;
      return fail(fmt::format("HTTP {}", status));
    }
    // Whatever already has this name in the shared directory (a file, or a
    // link planted to redirect the write) goes first; the new file is then
    // created exclusively and never through a link.
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      createError_ = sysError("open " + path_, errno);
      return fail(*createError_);
    }
    created_ = true;
    return {};
  }

  Status write(std::string_view piece) override {
    hash_.update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("write " + path_, errno));
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closes the file; the digest as 64 lowercase hexadecimal digits.
  Result<std::string> finish() {
    if (fd_ >= 0) {
      int rc = ::close(fd_);
      fd_ = -1;
      if (rc != 0) return fail(sysError("close " + path_, errno));
    }
    auto d = hash_.final();
    return hexLower(d.data(), d.size());
  }

  void keep() { kept_ = true; }
  void discard() {
    closeFile();
    if (created_ && !kept_) ::unlink(path_.c_str());
    created_ = false;
  }
  std::optional<long> badStatus() const { return badStatus_; }
  const std::optional<Error>& createError() const { return createError_; }

 private:
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
  Sha256 hash_;
  std::optional<long> badStatus_;
  std::optional<Error> createError_;
};

bool jsonTypeFits(const nlohmann::json& v, bool wantBool) {
  return v.is_null() || (wantBool ? v.is_boolean() : v.is_string());
}

}  // namespace

Result<bool> autoUpdateEnabled(const std::string& configPath) {
  auto text = readFileResult(configPath);
  if (!text) {
    if (hasErrno(text.error(), ENOENT)) return true;  // no file: the defaults
    return fail(text.error());
  }
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(configPath + ": not valid JSON");
  if (doc.is_null()) return true;
  if (!doc.is_object()) return fail(configPath + ": not a JSON object");
  static constexpr std::pair<const char*, bool> kFields[] = {
      {"link", false},           {"transport", false},      {"node", false},
      {"route_mode", false},     {"route_cidr", false},     {"ru_direct", true},
      {"torrent_bypass", true},  {"torrent_bypass_set", true}, {"auto_update", true},
      {"auto_update_set", true}, {"token", false},
  };
  for (const auto& [key, wantBool] : kFields)
    if (auto it = doc.find(key); it != doc.end() && !jsonTypeFits(*it, wantBool))
      return fail(fmt::format("{}: wrong type for \"{}\"", configPath, key));
  auto flag = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  };
  // A file that never recorded the user's choice gets the feature switched on.
  if (!flag("auto_update_set")) return true;
  return flag("auto_update");
}

UpdateEnv builtinUpdateEnv() {
  // Never destroyed: the update task may still be using it while the process exits.
  static const HttpClient* client = new HttpClient(kUpdateHttpTimeout);
  UpdateEnv env;
  env.client = client;
  env.runner = &systemRunner();
  env.log = [](const std::string& line) { printLine(line); };
  env.manifestURL = std::string(settings().authorityURL) + std::string(kUpdateManifestPath);
  env.pubkeyB64 = std::string(settings().manifestPubkey);
  env.firstDelay = std::chrono::seconds(settings().updateFirstDelaySeconds);
  return env;
}

Status tryLinuxSelfUpdate() { return tryLinuxSelfUpdate(builtinUpdateEnv()); }

Status tryLinuxSelfUpdate(const UpdateEnv& env) {
  auto doc = FetchVerifiedJSON(env.client, env.manifestURL, env.pubkeyB64);
  if (!doc) return fail(wrap("манифест: ", doc.error()));

  int64_t build = buildNumber(doc->find("current_build"));
  if (build <= env.runningBuild) return {};

  auto url = textMember(*doc, "download_url_" + env.arch);
  auto sum = textMember(*doc, "sha256_" + env.arch);
  if (!url || !sum) return fail(fmt::format("в манифесте нет полей для архитектуры {}", env.arch));

  emit(env.log, fmt::format("q7d update: доступна сборка {} (у нас {}) — скачиваю {}", build, env.runningBuild, *url));

  PackageFile file(env.downloadPath);
  HttpRequest req;
  req.method = "GET";
  req.url = *url;
  req.maxBody = env.maxPackageBytes;
  req.sink = &file;
  auto resp = env.client->send(req);
  if (file.badStatus()) return fail(fmt::format("скачивание: HTTP {}", *file.badStatus()));
  if (file.createError()) return fail(*file.createError());
  if (!resp) return fail(wrap("скачивание: ", resp.error()));  // the partial file goes with `file`
  auto digest = file.finish();
  if (!digest) return fail(wrap("скачивание: ", digest.error()));

  if (!equalFoldASCII(*digest, trimSpace(*sum))) {
    file.discard();
    return fail(fmt::format("sha256 не совпал: {} != {}", *digest, *sum));
  }
  file.keep();

  emit(env.log, "q7d update: sha256 ок, ставлю dpkg -i (служба перезапустится сама)");
  auto r = env.runner->run({"dpkg", "-i", env.downloadPath});
  if (!r.ok) return fail(fmt::format("dpkg -i: {}: {}", r.error.message(), r.combined));
  return {};
}

void autoUpdateRound(const UpdateEnv& env) {
  auto enabled = autoUpdateEnabled(env.configPath);
  if (!enabled || !*enabled) return;  // unreadable configuration: skip this round quietly
  if (auto st = tryLinuxSelfUpdate(env); !st) emit(env.log, "q7d update: " + st.error().message());
}

void runAutoUpdateLoop(const UpdateEnv& env, Clock& clock, std::stop_token st) {
  if (!clock.sleepFor(env.firstDelay, st)) return;
  for (;;) {
    autoUpdateRound(env);
    if (!clock.sleepFor(kUpdateInterval, st)) return;
  }
}

void startAutoUpdateLoop() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ends only with the process, like the panel itself.
    std::thread([] { runAutoUpdateLoop(builtinUpdateEnv(), systemClock(), std::stop_token()); }).detach();
  });
}

}  // namespace q7

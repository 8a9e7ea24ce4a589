#include "panel/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/gotext.h"
#include "settings/settings.h"
#include "unit/authority/authority_fixtures.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHttp;
using testing::ManifestKey;

constexpr const char* kManifestURL = "http://authority.test/.well-known/q7/update-linux.json";
constexpr const char* kPackageURL = "http://dl.test/q7d_702_amd64.deb";

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexLower(d.data(), d.size());
}

// Answers by URL. A transport error before the head, or after `errorAfter`
// bytes of body; bodies go to the request's sink as the real client does.
class FakeHttp final : public HttpClient {
 public:
  struct Answer {
    long status = 200;
    std::string body;
    std::optional<Error> error;
    // The default means that the error comes before any status or body. Other values are the
    // number of body bytes delivered first.
    size_t errorAfter = std::string::npos;
  };
  static Answer reply(long status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  // With the default `after` the request fails outright. With a number, that much of `body`
  // reaches the sink before the error, like a connection lost midway.
  static Answer broken(Error e, std::string body = {}, size_t after = std::string::npos) {
    Answer a;
    a.body = std::move(body);
    a.error = std::move(e);
    a.errorAfter = after;
    return a;
  }
  void answer(const std::string& url, Answer a) {
    std::lock_guard lk(mu_);
    answers_[url] = std::move(a);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lk(mu_);
    return urls_;
  }
  size_t lastMaxBody() const {
    std::lock_guard lk(mu_);
    return lastMaxBody_;
  }

  // The interface makes this method const, which is why the recording members are mutable.
  Result<HttpResponse> send(const HttpRequest& req) const override {
    Answer a;
    {
      // The lock covers the recording and the copy of the answer. Delivery runs outside it, so a
      // sink is not called with the mutex held.
      std::lock_guard lk(mu_);
      urls_.push_back(req.url);
      lastMaxBody_ = req.maxBody;
      auto it = answers_.find(req.url);
      // A URL without an answer fails like an unknown host, so an unexpected request shows up as
      // an error.
      if (it == answers_.end()) return fail("GET " + req.url + ": Could not resolve host");
      a = it->second;
    }
    if (a.error && a.errorAfter == std::string::npos) return fail(*a.error);
    std::string body = a.body.substr(0, std::min(a.errorAfter, a.body.size()));
    // A body over the cap is cut without an error. The caller has to notice it by other means,
    // here the checksum.
    body.resize(std::min(body.size(), req.maxBody));
    HttpResponse r;
    r.status = a.status;
    if (req.sink) {
      // The status comes before any body, so the sink can refuse a response early, and its error
      // ends the request.
      if (auto st = req.sink->head(a.status); !st) return fail(st.error());
      // Pieces of 4096 bytes make the receiver handle several writes: the 10013-byte test package
      // arrives as 4096, 4096 and 1821.
      for (size_t off = 0; off < body.size(); off += 4096)
        if (auto st = req.sink->write(std::string_view(body).substr(off, 4096)); !st) return fail(st.error());
    } else {
      r.body = body;
    }
    // Reported after the partial body was handed over, so the receiver has something to clean up.
    if (a.error) return fail(*a.error);
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  mutable std::vector<std::string> urls_;
  mutable size_t lastMaxBody_ = 0;
};

// Records dpkg runs, with what the package file held at that moment.
class FakeRunner final : public ProcessRunner {
 public:
  using ProcessRunner::run;
  CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
    runs.push_back(argv);
    // Three arguments fit "dpkg -i file". The file is read now because a test may need its content
    // as it was during the run, not afterwards.
    if (argv.size() == 3) {
      std::ifstream in(argv[2], std::ios::binary);
      fileAtRun.assign(std::istreambuf_iterator<char>(in), {});
      struct stat st{};
      // lstat does not follow links, so a symbolic link in the package's place would show as a
      // link.
      if (::lstat(argv[2].c_str(), &st) == 0) modeAtRun = st.st_mode;
    }
    return result;
  }
  std::vector<std::vector<std::string>> runs;
  std::string fileAtRun;
  mode_t modeAtRun = 0;
  // Succeeds unless a test replaces it.
  CommandResult result{.ok = true, .stdoutText = {}, .combined = {}, .error = {}};
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of tests running in parallel apart.
    dir = fs::temp_directory_path() / ("q7-update-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The environment holds plain pointers to members of this fixture, which live as long as the
    // test. A test that swaps one in must keep its object alive as well.
    env.client = &http;
    env.runner = &runner;
    env.log = [this](const std::string& line) {
      // The loop test logs from a second thread while the test body reads.
      std::lock_guard lk(logMu);
      lines.push_back(line);
    };
    env.manifestURL = kManifestURL;
    // The public half of the key that signs the test manifests, so their signatures verify.
    env.pubkeyB64 = key.pubB64();
    env.configPath = (dir / "config.json").string();
    env.downloadPath = (dir / "tolvane-update.deb").string();
    env.arch = "amd64";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Serves a signed manifest with these members (JSON text without braces).
  void manifest(const std::string& members) {
    http.answer(kManifestURL, FakeHttp::reply(200, key.signText("{" + members + "}")));
  }
  // A newer build whose package is `pkg`, announced with `sum`.
  void newer(const std::string& pkg, const std::string& sum) {
    // `sum` goes in as raw JSON, quotes included, so that a test can put blanks and escapes inside
    // the text.
    manifest(R"("current_build": 702, "download_url_amd64": ")" + std::string(kPackageURL) +
             R"(", "sha256_amd64": )" + sum);
    http.answer(kPackageURL, FakeHttp::reply(200, pkg));
  }
  std::string errorOf(const Status& st) { return st ? std::string("(success)") : st.error().message(); }
  std::vector<std::string> logged() {
    std::lock_guard lk(logMu);
    return lines;
  }
  bool downloadExists() {
    std::error_code ec;
    // Looks at the name itself and not at a link's target, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(env.downloadPath, ec));
  }

  ManifestKey key;
  FakeHttp http;
  FakeRunner runner;
  UpdateEnv env;
  fs::path dir;
  std::mutex logMu;
  std::vector<std::string> lines;
  const std::string pkg = std::string(10000, 'P') + "package bytes";
};

TEST_F(SelfUpdate, InstallsANewerBuild) {
  newer(pkg, "\"" + sha256Hex(pkg) + "\"");
  // googletest evaluates the text after << only on failure, so on success the update runs once, as
  // the count of runs below requires.
  ASSERT_TRUE(tryLinuxSelfUpdate(env)) << errorOf(tryLinuxSelfUpdate(env));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "q7d update: доступна сборка 702 (у нас 701) — скачиваю http://dl.test/q7d_702_amd64.deb",
                          "q7d update: sha256 ок, ставлю dpkg -i (служба перезапустится сама)"}));
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0], (std::vector<std::string>{"dpkg", "-i", env.downloadPath}));
  EXPECT_EQ(runner.fileAtRun, pkg);
  EXPECT_TRUE(S_ISREG(runner.modeAtRun));
  // Readable and writable by the owner alone while dpkg uses it.
  EXPECT_EQ(runner.modeAtRun & 0777, 0600u);
  EXPECT_TRUE(downloadExists()) << "the installed package stays in place";
  // The last request was the package, so it is the package limit that was passed on.
  EXPECT_EQ(http.lastMaxBody(), env.maxPackageBytes);
}

// Build 701 is running. Numbers are cut to whole builds before the comparison: 702.9 counts as 702
// and is fetched, 701.99 counts as 701 and is not. A missing value or one that is not a number
// means no update, and that is a success, not an error.
TEST_F(SelfUpdate, BuildNumberDecidesWhetherToFetch) {
  struct Case {
    std::string currentBuild;  // JSON member value, "" = missing
    bool fetches;
    std::string announced;
  } cases[] = {
      {"701", false, ""},       {"702", true, "702"}, {"702.9", true, "702"}, {"7.02e2", true, "702"},
      {"\"702\"", false, ""},   {"", false, ""},      {"-3", false, ""},      {"701.99", false, ""},
      {"null", false, ""},      {"true", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("current_build " + c.currentBuild);
    // Rows share one fixture, so the log and the recorded runs are emptied for each.
    lines.clear();
    runner.runs.clear();
    std::string members = R"("download_url_amd64": ")" + std::string(kPackageURL) + R"(", "sha256_amd64": ")" +
                          sha256Hex(pkg) + "\"";
    if (!c.currentBuild.empty()) members += ", \"current_build\": " + c.currentBuild;
    manifest(members);
    http.answer(kPackageURL, FakeHttp::reply(200, pkg));
    // The list of requests keeps growing, so the difference is taken: one for the manifest, two if
    // the package was fetched.
    size_t before = http.urls().size();
    EXPECT_TRUE(tryLinuxSelfUpdate(env));
    auto urls = http.urls();
    EXPECT_EQ(urls.size() - before, c.fetches ? 2u : 1u);
    EXPECT_EQ(runner.runs.size(), c.fetches ? 1u : 0u);
    if (c.fetches) {
      ASSERT_FALSE(logged().empty());
      EXPECT_TRUE(logged()[0].starts_with("q7d update: доступна сборка " + c.announced + " (у нас 701)"))
          << logged()[0];
    } else {
      EXPECT_TRUE(logged().empty());
    }
  }
}

TEST_F(SelfUpdate, ArchitectureKeysMustBeNonEmptyTexts) {
  const std::string url = std::string("\"") + kPackageURL + "\"";
  const std::string sum = "\"" + sha256Hex(pkg) + "\"";
  const std::string cases[] = {
      "",                                                                         // neither
      R"("download_url_arm64": )" + url + R"(, "sha256_arm64": )" + sum,          // another architecture only
      R"("download_url_amd64": )" + url,                                          // no sum
      R"("sha256_amd64": )" + sum,                                                // no url
      R"("download_url_amd64": "", "sha256_amd64": )" + sum,                      // empty url
      R"("download_url_amd64": )" + url + R"(, "sha256_amd64": 12)",              // sum not a text
      R"("download_url_amd64": [")" + std::string(kPackageURL) + R"("], "sha256_amd64": )" + sum,
  };
  for (const auto& members : cases) {
    SCOPED_TRACE(members);
    // Build 800 is newer than the running one, so the fields for the architecture are really
    // looked at.
    manifest(R"("current_build": 800)" + (members.empty() ? "" : ", " + members));
    EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)), "в манифесте нет полей для архитектуры amd64");
  }
  // The fields are checked before the announcement, so nothing is logged or downloaded for an
  // incomplete manifest.
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_FALSE(downloadExists());
}

TEST_F(SelfUpdate, DigestComparisonIgnoresCaseAndSurroundingWhiteSpace) {
  std::string upper = sha256Hex(pkg);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The doubled backslash leaves a JSON escape in the manifest, which decodes to a newline at the
  // end of the sum.
  newer(pkg, "\" " + upper + "\\n\"");
  EXPECT_TRUE(tryLinuxSelfUpdate(env)) << errorOf(tryLinuxSelfUpdate(env));
  EXPECT_EQ(runner.runs.size(), 1u);
}

TEST_F(SelfUpdate, ChecksumMismatchDeletesTheFileAndInstallsNothing) {
  // The message quotes the announced sum untrimmed, with its newline, although the comparison
  // ignores white space.
  const std::string announced = sha256Hex("something else") + "\n";
  newer(pkg, "\"" + sha256Hex("something else") + "\\n\"");
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)),
            "sha256 не совпал: " + sha256Hex(pkg) + " != " + announced);
  EXPECT_FALSE(downloadExists());
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_EQ(logged().size(), 1u);  // only the announcement
}

TEST_F(SelfUpdate, ManifestFailuresAreWrapped) {
  http.answer(kManifestURL, FakeHttp::reply(500, "oops"));
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)), "манифест: authority returned HTTP 500");

  auto doc = DecodeJSONMap(key.signText(R"({"current_build": 702})"));
  ASSERT_TRUE(doc);
  // The old signature stays in the document, so it no longer fits the content when the text is
  // encoded again.
  doc->set("current_build", JsonValue::number("703"));  // changed after signing
  http.answer(kManifestURL, FakeHttp::reply(200, encodeIndentedJSON(*doc)));
  auto st = tryLinuxSelfUpdate(env);
  EXPECT_EQ(errorOf(st), "манифест: invalid authority signature");
  ASSERT_FALSE(st);
  // The prefix wraps the original error and does not replace it, so callers can still reach the
  // cause.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "invalid authority signature");

  http.answer(kManifestURL, FakeHttp::broken(Error("GET x: Connection refused")));
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)), "манифест: GET x: Connection refused");
  // Three calls made three requests, all for the manifest.
  EXPECT_TRUE(http.urls().size() == 3u) << "no download after a manifest failure";
}

TEST_F(SelfUpdate, DownloadFailuresLeaveNoFile) {
  manifest(R"("current_build": 702, "download_url_amd64": ")" + std::string(kPackageURL) +
           R"(", "sha256_amd64": ")" + sha256Hex(pkg) + "\"");
  // Even a 206 that carries the whole package is refused. In the last row 5000 bytes arrive before
  // the timeout, so a partial file has to be removed.
  struct Case {
    FakeHttp::Answer answer;
    std::string error;
  } cases[] = {
      {FakeHttp::reply(404, "missing"), "скачивание: HTTP 404"},
      {FakeHttp::reply(206, pkg), "скачивание: HTTP 206"},
      {FakeHttp::broken(Error("GET u: Maximum (10) redirects followed")),
       "скачивание: GET u: Maximum (10) redirects followed"},
      {FakeHttp::broken(Error("GET u: Operation timed out", ErrorKind::Timeout), pkg, 5000),
       "скачивание: GET u: Operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    http.answer(kPackageURL, c.answer);
    auto st = tryLinuxSelfUpdate(env);
    EXPECT_EQ(errorOf(st), c.error);
    EXPECT_FALSE(downloadExists());
    if (c.answer.error) {
      // The error kind must survive the added prefix, so that a timeout can still be told from
      // other failures.
      EXPECT_EQ(hasKind(st.error(), ErrorKind::Timeout), c.answer.error->kind() == ErrorKind::Timeout);
    }
  }
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(SelfUpdate, PlantedLinkOrFileIsReplacedNotWrittenThrough) {
  const fs::path victim = dir / "victim";
  { std::ofstream(victim) << "precious"; }
  // Opening the download path in the usual way would follow this link and overwrite the target.
  // The name has to be replaced by a new regular file instead.
  fs::create_symlink(victim, env.downloadPath);
  newer(pkg, "\"" + sha256Hex(pkg) + "\"");
  ASSERT_TRUE(tryLinuxSelfUpdate(env)) << errorOf(tryLinuxSelfUpdate(env));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_TRUE(S_ISREG(runner.modeAtRun));
  EXPECT_EQ(runner.fileAtRun, pkg);

  // A dangling link and an older file of that name go the same way.
  fs::remove(env.downloadPath);
  fs::create_symlink(dir / "nowhere", env.downloadPath);
  ASSERT_TRUE(tryLinuxSelfUpdate(env));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(runner.fileAtRun, pkg);
}

TEST_F(SelfUpdate, CreationErrorIsReturnedUnchanged) {
  env.downloadPath = (dir / "no-such-dir" / "tolvane-update.deb").string();
  newer(pkg, "\"" + sha256Hex(pkg) + "\"");
  // No download prefix here: failing to create the local file is told apart from a failed
  // transfer.
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)), "open " + env.downloadPath + ": no such file or directory");
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(SelfUpdate, DpkgFailureCarriesItsOutput) {
  newer(pkg, "\"" + sha256Hex(pkg) + "\"");
  runner.result = CommandResult{.ok = false,
                                .stdoutText = "",
                                .combined = "dpkg: error: requested operation requires superuser privilege\n",
                                .error = Error("exit status 2")};
  // The output of dpkg is appended as it came, with its final newline.
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)),
            "dpkg -i: exit status 2: dpkg: error: requested operation requires superuser privilege\n");
  // Unlike a failed download or checksum, a failed install keeps the package, which had already
  // been verified.
  EXPECT_TRUE(downloadExists());
}

// The real HTTP client over loopback: a body longer than the cap is cut,
// fails the checksum and leaves nothing behind.
TEST_F(SelfUpdate, OversizePackageIsCutAndDeleted) {
  LoopbackHttp manifestHost, packageHost;
  const std::string big(300000, 'B');
  manifestHost.respond(200, key.signText(R"({"current_build": 702, "download_url_amd64": ")" +
                                         packageHost.url("/big.deb") + R"(", "sha256_amd64": ")" +
                                         sha256Hex(big) + "\"}"));
  packageHost.respond(200, big);
  HttpClient real(5s);
  // Replaces the fixture's fake, so the answers set on `http` play no part from here on.
  env.client = &real;
  env.manifestURL = manifestHost.url("/.well-known/q7/update-linux.json");
  env.maxPackageBytes = 100000;
  // The digest covers just the first 100000 of 300000 bytes. The cut shows up as a mismatch, not
  // as a transfer error.
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)),
            "sha256 не совпал: " + sha256Hex(big.substr(0, 100000)) + " != " + sha256Hex(big));
  EXPECT_FALSE(downloadExists());
  EXPECT_TRUE(runner.runs.empty());

  // Within the cap the same path installs.
  env.maxPackageBytes = big.size();
  // A body exactly as long as the cap is let through whole.
  EXPECT_TRUE(tryLinuxSelfUpdate(env)) << errorOf(tryLinuxSelfUpdate(env));
  EXPECT_EQ(runner.fileAtRun, big);
  // The installed package stays after a success, so it is removed here to let the checks below
  // speak for their own runs.
  fs::remove(env.downloadPath);
  packageHost.respond(404, "");
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)), "скачивание: HTTP 404");
  EXPECT_FALSE(downloadExists());
  // An empty body still creates (then deletes) the file: its digest is the empty one.
  packageHost.respond(200, "");
  EXPECT_EQ(errorOf(tryLinuxSelfUpdate(env)), "sha256 не совпал: " + sha256Hex("") + " != " + sha256Hex(big));
  EXPECT_FALSE(downloadExists());
}

TEST(SelfUpdateBuild, BuiltInValues) {
  UpdateEnv env = builtinUpdateEnv();
  EXPECT_EQ(env.manifestURL, std::string(settings().authorityURL) + "/.well-known/q7/update-linux.json");
  EXPECT_EQ(env.pubkeyB64, settings().manifestPubkey);
  ASSERT_NE(env.client, nullptr);
  EXPECT_EQ(env.client->timeout(), 60s);
  EXPECT_EQ(env.maxPackageBytes, 209715200u);
  EXPECT_EQ(env.downloadPath, "/tmp/tolvane-update.deb");
  EXPECT_EQ(env.configPath, "/etc/q7d/config.json");
  EXPECT_EQ(env.runningBuild, 701);
#if defined(Q7_DEB_ARCH)
  // A router build: the row of its architecture table names it.
  EXPECT_EQ(env.arch, Q7_DEB_ARCH);
#elif defined(__x86_64__)
  EXPECT_EQ(env.arch, "amd64");
#endif
}

// A stored "auto_update" counts only when "auto_update_set" is true; otherwise updates are on.
// With the flag set and the value missing, they are off. A wrong type is an error even in a field
// that has nothing to do with updates, such as "transport".
TEST(SelfUpdateConfig, AutoUpdateDefaults) {
  auto dir = fs::temp_directory_path() / ("q7-update-cfg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "config.json").string();
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<bool> enabled;  // nullopt: error
  } cases[] = {
      {nullptr, true},
      {"{}", true},
      {"null", true},
      {R"({"auto_update": false})", true},  // written before the choice was recorded
      {R"({"auto_update": false, "auto_update_set": false})", true},
      {R"({"auto_update": false, "auto_update_set": true})", false},
      {R"({"auto_update_set": true})", false},
      {R"({"auto_update": true, "auto_update_set": true, "link": "q7://x", "token": null})", true},
      {"{not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({"auto_update": "no", "auto_update_set": true})", std::nullopt},
      {R"({"transport": 5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Removes the previous row's file, so that the row without text really has none.
    fs::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    auto r = autoUpdateEnabled(path);
    if (c.enabled) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.enabled);
    } else {
      EXPECT_FALSE(r);
    }
  }
  // A configuration that cannot be read is an error, not the defaults.
  EXPECT_FALSE(autoUpdateEnabled(dir.string()));
  fs::remove_all(dir);
}

// A manual clock that records every sleep the loop asks for.
class RecordingClock final : public Clock {
 public:
  WallTime now() const override { return inner.now(); }
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token st) override {
    {
      // The lock ends before the inner sleep. Held across it, it would block awaitSleep, which
      // needs the same mutex to see the sleep.
      std::lock_guard lk(mu);
      sleeps.push_back(d);
    }
    return inner.sleepFor(d, st);
  }
  // Waits (no time assertion) until the loop sleeps for the n-th time.
  void awaitSleep(size_t n) {
    // Gives up after 60000 waits of 1 ms, at least a minute of real time.
    for (int i = 0; i < 60000; ++i) {
      {
        std::lock_guard lk(mu);
        // A sleep is recorded just before the inner clock takes it up, so the count alone is not
        // enough. Advancing in between would be missed by the sleeper.
        if (sleeps.size() >= n && inner.sleepers() == 1) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the loop did not reach sleep " << n;
  }
  ManualClock inner;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST_F(SelfUpdate, LoopChecksAfterTwoMinutesThenEverySixHours) {
  // A failing manifest keeps each active round to one request and one log line, which makes rounds
  // easy to count.
  http.answer(kManifestURL, FakeHttp::reply(503, ""));
  RecordingClock clock;
  // Declared after the clock, so it is destroyed first: its destructor requests a stop and joins
  // while the clock still exists.
  std::jthread loop([&](std::stop_token st) { runAutoUpdateLoop(env, clock, st); });
  clock.awaitSleep(1);
  clock.inner.advance(119s);
  // One second short of the first two minutes, so no request may have been made.
  EXPECT_TRUE(http.urls().empty());
  clock.inner.advance(1s);
  clock.awaitSleep(2);  // the round ran, logged its error and sleeps again
  EXPECT_EQ(http.urls().size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{"q7d update: манифест: authority returned HTTP 503"});

  // Switched off in the settings: the next round makes no request at all.
  std::ofstream(env.configPath) << R"({"auto_update": false, "auto_update_set": true})";
  clock.inner.advance(6h);
  clock.awaitSleep(3);
  EXPECT_EQ(http.urls().size(), 1u);
  EXPECT_EQ(logged().size(), 1u);

  // An unreadable configuration skips the round silently as well.
  std::ofstream(env.configPath) << "{broken";
  clock.inner.advance(6h);
  clock.awaitSleep(4);
  EXPECT_EQ(http.urls().size(), 1u);
  EXPECT_EQ(logged().size(), 1u);
  {
    std::lock_guard lk(clock.mu);
    // The pause is six hours after a failed, a switched-off and an unreadable round alike. Only
    // the first wait is shorter.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{120s, 6h, 6h, 6h}));
  }
  // The loop is asleep on the manual clock, and the stop token has to wake it or the join at the
  // end of the scope would hang.
  loop.request_stop();
}

}  // namespace
}  // namespace q7

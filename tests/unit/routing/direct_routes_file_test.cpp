#include "routing/direct_routes_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace q7 {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1700000000;

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("q7-routes-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string str() const { return path.string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
};

TEST(DirectPolicyFingerprint, HashesDomainsThenBarThenRoutes) {
  EXPECT_EQ(directPolicyFingerprint({}, {}), "cbe5cfdf7c2118a9");  // SHA-256 of "|"
  EXPECT_EQ(directPolicyFingerprint({"example.ru", "ya.ru"}, {"10.0.0.0/8"}), "e35fe425b9dc223d");
  // Case and surrounding spaces of domains do not count; their order does,
  // and so does the case of a route.
  EXPECT_EQ(directPolicyFingerprint({" Example.RU\t", "YA.ru "}, {" 10.0.0.0/8 "}), "e35fe425b9dc223d");
  EXPECT_NE(directPolicyFingerprint({"ya.ru", "example.ru"}, {"10.0.0.0/8"}), "e35fe425b9dc223d");
  EXPECT_NE(directPolicyFingerprint({"a"}, {"::FFFF:1.2.3.4"}), directPolicyFingerprint({"a"}, {"::ffff:1.2.3.4"}));
  // A domain is not a route: the bar keeps the two lists apart.
  EXPECT_NE(directPolicyFingerprint({"10.0.0.0/8"}, {}), directPolicyFingerprint({}, {"10.0.0.0/8"}));
}

TEST(PersistedDirectRoutes, LinesAreReadOneByOne) {
  const std::string recent = std::to_string(kNow - 60);
  const std::string weekOld = std::to_string(kNow - kLearnedRouteMaxAge);
  const std::string tooOld = std::to_string(kNow - kLearnedRouteMaxAge - 1);
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, int64_t>> kept;
  } cases[] = {
      {"# policy abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.2.3.4 " + recent, std::pair<std::string, int64_t>{"1.2.3.4", kNow - 60}},
      {"  5.6.7.8/32\t" + recent + "  ", std::pair<std::string, int64_t>{"5.6.7.8/32", kNow - 60}},
      {"10.0.0.0/8", std::pair<std::string, int64_t>{"10.0.0.0/8", kNow}},
      {"10.0.0.0/8 soon", std::pair<std::string, int64_t>{"10.0.0.0/8", kNow}},
      {"2001:db8::1 " + recent, std::pair<std::string, int64_t>{"2001:db8::1", kNow - 60}},
      {"1.2.3.4 " + weekOld, std::pair<std::string, int64_t>{"1.2.3.4", kNow - kLearnedRouteMaxAge}},
      {"1.2.3.4 " + tooOld, std::nullopt},
      {"1.2.3.4 -9223372036854775808", std::nullopt},
      {"1.2.3.4 99999999999", std::pair<std::string, int64_t>{"1.2.3.4", 99999999999}},  // future passes
      {"example.ru " + recent, std::nullopt},
      {"1.2.3.4/33 " + recent, std::nullopt},
      {"1.2.3 " + recent, std::nullopt},
      {"\x01\xff\xfe 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LearnedRoutes r;
    EXPECT_TRUE(addPersistedLine(r, c.line, kNow));
    if (c.kept) {
      EXPECT_EQ(r, (LearnedRoutes{*c.kept}));
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST(PersistedDirectRoutes, LaterLineWinsAndReadingStopsWhenFull) {
  auto r = parsePersistedDirectRoutes("1.2.3.4 100\n1.2.3.4/32 5\njunk\n1.2.3.4 " + std::to_string(kNow) + "", kNow);
  EXPECT_EQ(r, (LearnedRoutes{{"1.2.3.4", kNow}}));

  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1 " + std::to_string(kNow) + "\n";
  r = parsePersistedDirectRoutes(text, kNow);
  EXPECT_EQ(r.size(), kLearnedRouteLimit);
  EXPECT_TRUE(r.count("10.15.255.1"));  // line 4096
  EXPECT_FALSE(r.count("10.16.0.1"));
}

TEST(PersistedDirectRoutes, RoundTripThroughTheFile) {
  TempDir dir;
  LearnedRoutes r{{"1.2.3.4", kNow - 5}, {"5.6.7.8/32", kNow}, {"10.0.0.0/8", kNow - 100}};
  ASSERT_TRUE(persistDirectRoutes(r, "0123456789abcdef", dir.str() + "/sub"));
  std::ifstream f(dir.path / "sub" / "direct-routes-0123456789abcdef");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "# policy 0123456789abcdef\n1.2.3.4 1699999995\n10.0.0.0/8 1699999900\n5.6.7.8/32 1700000000\n");
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "direct-routes-0123456789abcdef.tmp"));
  auto back = loadPersistedDirectRoutes("0123456789abcdef", kNow, dir.str() + "/sub");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Saving again replaces the file whole.
  ASSERT_TRUE(persistDirectRoutes({{"9.9.9.9", kNow}}, "0123456789abcdef", dir.str() + "/sub"));
  EXPECT_EQ(*loadPersistedDirectRoutes("0123456789abcdef", kNow, dir.str() + "/sub"), (LearnedRoutes{{"9.9.9.9", kNow}}));
}

TEST(PersistedDirectRoutes, SaveFailsWhereTheDirectoryCannotBe) {
  TempDir dir;
  dir.write("file", "x");
  auto st = persistDirectRoutes({{"1.2.3.4", kNow}}, "abc", dir.str() + "/file");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos);
}

// Which file is read: the policy's own, else the unsuffixed fallback, else
// none. A file that is not a readable regular file counts as unreadable.
TEST(PersistedDirectRoutes, OwnFileThenFallback) {
  const std::string line = "1.2.3.4 " + std::to_string(kNow) + "\n";
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> arrange;
    std::optional<LearnedRoutes> want;
  } cases[] = {
      {"neither", [](const TempDir&) {}, std::nullopt},
      {"own", [&](const TempDir& d) { d.write("direct-routes-fp", line); d.write("direct-routes", "9.9.9.9\n"); },
       LearnedRoutes{{"1.2.3.4", kNow}}},
      {"fallback", [&](const TempDir& d) { d.write("direct-routes", line); }, LearnedRoutes{{"1.2.3.4", kNow}}},
      {"other policy only", [&](const TempDir& d) { d.write("direct-routes-other", line); }, std::nullopt},
      {"all expired: present but empty",
       [](const TempDir& d) { d.write("direct-routes-fp", "# policy fp\n1.2.3.4 100\n5.6.7.8 200\n"); },
       LearnedRoutes{}},
      {"directory in place of the own file",
       [&](const TempDir& d) { fs::create_directory(d.path / "direct-routes-fp"); d.write("direct-routes", line); },
       LearnedRoutes{{"1.2.3.4", kNow}}},
      {"directories only",
       [](const TempDir& d) {
         fs::create_directory(d.path / "direct-routes-fp");
         fs::create_directory(d.path / "direct-routes");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.arrange(d);
    EXPECT_EQ(loadPersistedDirectRoutes("fp", kNow, d.str()), c.want);
  }
}

// Binary garbage and one enormous line are skipped without being held in
// memory; valid lines around them still count.
TEST(PersistedDirectRoutes, BinaryAndHugeFiles) {
  TempDir d;
  std::mt19937 rng(7);
  std::string junk(1 << 20, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  std::string hugeLine(8 << 20, '1');
  d.write("direct-routes-fp", "1.2.3.4 " + std::to_string(kNow) + "\n" + junk + "\n" + hugeLine + "\n5.6.7.8 " +
                                  std::to_string(kNow) + "\n");
  auto r = loadPersistedDirectRoutes("fp", kNow, d.str());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->count("1.2.3.4"));
  EXPECT_TRUE(r->count("5.6.7.8"));
  EXPECT_LE(r->size(), kLearnedRouteLimit);
}

// A leftover "<path>.tmp" from an interrupted save is never read in place of
// the file, and the next save replaces it whole even when it is longer.
TEST(PersistedDirectRoutes, LeftoverTemporaryFileIsIgnored) {
  TempDir d;
  const std::string half = "# policy fp\n7.7.7.7 " + std::to_string(kNow) + "\n8.8.";
  d.write("direct-routes-fp.tmp", half);
  EXPECT_EQ(loadPersistedDirectRoutes("fp", kNow, d.str()), std::nullopt);

  d.write("direct-routes-fp", "# policy fp\n1.2.3.4 " + std::to_string(kNow) + "\n");
  EXPECT_EQ(loadPersistedDirectRoutes("fp", kNow, d.str()), (LearnedRoutes{{"1.2.3.4", kNow}}));

  d.write("direct-routes-fp.tmp", half + std::string(100000, '9'));
  ASSERT_TRUE(persistDirectRoutes({{"5.6.7.8", kNow}}, "fp", d.str()));
  EXPECT_EQ(d.read("direct-routes-fp"), "# policy fp\n5.6.7.8 " + std::to_string(kNow) + "\n");
  EXPECT_FALSE(fs::exists(d.path / "direct-routes-fp.tmp"));
}

// A process killed with SIGKILL at any point of a save leaves the file of the
// last finished save or that of the save under way, whole, never a mixture
// and never the partly written temporary file.
TEST(PersistedDirectRoutes, KilledDuringSaveLeavesAWholeFile) {
  TempDir d;
  const std::string suffix = "fp";
  LearnedRoutes sets[2];
  for (int i = 0; i < 4000; ++i) {
    std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".";
    sets[0][net + "1"] = kNow - i;
    sets[1][net + "2/32"] = kNow - 2 * i;
  }
  const std::string texts[2] = {formatPersistedDirectRoutes(sets[0], suffix),
                                formatPersistedDirectRoutes(sets[1], suffix)};
  const std::string file = "direct-routes-" + suffix;
  // Save n (n >= 1) writes sets[n % 2]; save 0 is the file we start from.
  ASSERT_TRUE(persistDirectRoutes(sets[0], suffix, d.str()));

  // How often the kill left a temporary file behind, and how often that file
  // was incomplete: shows which moments of a save the rounds reached.
  int leftTmp = 0, partialTmp = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Reports 2n before save n and 2n+1 after it, then saves again.
      ::close(fds[0]);
      for (int32_t n = 1;; ++n) {
        int32_t msg = 2 * n;
        if (::write(fds[1], &msg, sizeof msg) != sizeof msg) ::_exit(2);
        if (!persistDirectRoutes(sets[n % 2], suffix, d.str())) ::_exit(1);
        msg = 2 * n + 1;
        if (::write(fds[1], &msg, sizeof msg) != sizeof msg) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // Kill once save `target` has begun, after a pause that moves the kill
    // through the write, the flush and the rename of that save.
    const int32_t target = 1 + round % 3;
    int32_t started = 0, finished = 0;
    auto take = [&](int32_t msg) { (msg % 2 ? finished : started) = msg / 2; };
    while (started < target) {
      int32_t msg = 0;
      if (::read(fds[0], &msg, sizeof msg) != sizeof msg) break;
      take(msg);
    }
    if (round % 4) ::usleep(static_cast<useconds_t>(round * 150));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
    for (int32_t msg = 0; ::read(fds[0], &msg, sizeof msg) == sizeof msg;) take(msg);
    ::close(fds[0]);
    ASSERT_GE(started, target);

    // Save `finished` is complete; save `started` may or may not have been
    // renamed into place when they differ.
    const std::string text = d.read(file);
    const int last = finished % 2, current = started % 2;
    if (started == finished) {
      EXPECT_EQ(text, texts[last]);
    } else {
      EXPECT_TRUE(text == texts[last] || text == texts[current]) << "size " << text.size();
    }
    auto loaded = loadPersistedDirectRoutes(suffix, kNow, d.str());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == sets[0] || *loaded == sets[1]) << loaded->size() << " entries";
    EXPECT_EQ(*loaded, sets[text == texts[0] ? 0 : 1]);

    if (fs::exists(d.path / (file + ".tmp"))) {
      ++leftTmp;
      std::string tmp = d.read(file + ".tmp");
      if (tmp != texts[0] && tmp != texts[1]) ++partialTmp;
    }
  }
  RecordProperty("rounds_leaving_tmp", leftTmp);
  RecordProperty("rounds_leaving_partial_tmp", partialTmp);
}

}  // namespace
}  // namespace q7

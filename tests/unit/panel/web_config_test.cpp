#include "panel/web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file_util.h"

// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Neither path_ nor its parent directories exist after SetUp; write() or a save has to create
// them.
class WebConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The result points into it and is copied into root_ before the array
    // goes out of scope.
    char tmpl[] = "/tmp/q7panelXXXXXX";
    root_ = mkdtemp(tmpl);
    path_ = root_ + "/etc/q7d/config.json";
  }
  void TearDown() override { fs::remove_all(root_); }
  // Opening the stream truncates, so repeated calls in a loop replace the text. The temporary
  // stream closes at the end of the statement, which flushes the text before the next load.
  void write(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << text;
  }
  std::string root_, path_;
};

TEST_F(WebConfigFile, MissingFileYieldsTheDefaults) {
  auto c = loadWebConfig(path_);
  ASSERT_TRUE(c);
  EXPECT_EQ(encodeWebConfig(*c), encodeWebConfig(webConfig{}));
  EXPECT_EQ(c->Transport, "udp");
  EXPECT_EQ(c->RouteMode, "full");
  EXPECT_TRUE(c->TorrentBypass && c->TorrentBypassSet && c->AutoUpdate && c->AutoUpdateSet);
  EXPECT_FALSE(c->RuDirect);
  EXPECT_FALSE(c->KillSwitch);
}

TEST_F(WebConfigFile, ExistingFileGetsDefaultsForWhatItLeavesOpen) {
  struct Case {
    const char* text;
    bool torrent, autoUpdate;
    const char* transport;
    const char* mode;
  } cases[] = {
      // Written before the decisions existed: both features on.
      {R"({"link":"q7://h:1/k","transport":"","torrent_bypass":false,"auto_update":false})", true, true, "udp", "full"},
      // A decision made against them is kept.
      {R"({"transport":"tcp","route_mode":"off","torrent_bypass":false,"torrent_bypass_set":true,
          "auto_update":false,"auto_update_set":true})",
       false, false, "tcp", "off"},
      {"{}", true, true, "udp", "full"},
      {"null", true, true, "udp", "full"},
  };
  for (const auto& tc : cases) {
    write(tc.text);
    auto c = loadWebConfig(path_);
    ASSERT_TRUE(c) << tc.text;
    EXPECT_EQ(c->TorrentBypass, tc.torrent) << tc.text;
    // Loading marks the decision as made even when the file had no such key.
    EXPECT_TRUE(c->TorrentBypassSet);
    EXPECT_EQ(c->AutoUpdate, tc.autoUpdate) << tc.text;
    EXPECT_EQ(c->Transport, tc.transport);
    EXPECT_EQ(c->RouteMode, tc.mode);
  }
}

TEST_F(WebConfigFile, UnreadableOrBrokenFileIsAnError) {
  write("{not json");
  EXPECT_FALSE(loadWebConfig(path_));
  // Valid JSON with a number where a string belongs is refused, not converted.
  write(R"({"link": 5})");
  EXPECT_FALSE(loadWebConfig(path_));
  write("{} trailing");
  EXPECT_FALSE(loadWebConfig(path_));
  fs::remove(path_);
  // A directory at the path exists but cannot be read as a file, so it must not be taken for a
  // missing file and answered with defaults.
  fs::create_directory(path_);
  EXPECT_FALSE(loadWebConfig(path_));
}

TEST_F(WebConfigFile, SaveWritesKeyOrderModesAndRoundTrips) {
  webConfig c;
  c.Link = "q7://h:8603/KEY";
  c.Token = "tok";
  c.TorrentBypassSet = false;
  c.TorrentBypass = false;
  c.KillSwitch = true;
  ASSERT_TRUE(saveWebConfig(c, path_));
  EXPECT_EQ(*readFile(path_),
            "{\n"
            "  \"link\": \"q7://h:8603/KEY\",\n"
            "  \"transport\": \"udp\",\n"
            "  \"node\": \"\",\n"
            "  \"route_mode\": \"full\",\n"
            "  \"route_cidr\": \"\",\n"
            "  \"ru_direct\": false,\n"
            "  \"torrent_bypass\": false,\n"
            "  \"auto_update\": true,\n"
            "  \"auto_update_set\": true,\n"
            "  \"token\": \"tok\",\n"
            "  \"kill_switch\": true\n"
            "}\n");
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = loadWebConfig(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Link, c.Link);
  EXPECT_EQ(back->Token, "tok");
  EXPECT_TRUE(back->KillSwitch);
  // The unset decision reads back as the default.
  EXPECT_TRUE(back->TorrentBypass);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), fs::directory_iterator()), 1);
}

// A save killed at any moment leaves the old file or the new one, whole.
TEST_F(WebConfigFile, SaveKilledMidwayLeavesOldOrNew) {
  webConfig oldC, newC;
  oldC.Link = "q7://old:1/A";
  // The large link makes the write long enough for a kill to land inside it.
  newC.Link = "q7://new:1/" + std::string(200000, 'B');
  // This save runs before the first fork, so an old file exists even if the child is killed before
  // finishing anything.
  ASSERT_TRUE(saveWebConfig(oldC, path_));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and run
      // TearDown on the shared directory.
      for (;;) {
        saveWebConfig(newC, path_);
        saveWebConfig(oldC, path_);
      }
    }
    // The delay grows from 1000 to 6700 microseconds over the twenty rounds, moving the kill to
    // different points of the save.
    usleep(1000 + round * 300);
    kill(pid, SIGKILL);
    // Waiting reaps the child and ensures it no longer writes when the file is loaded.
    waitpid(pid, nullptr, 0);
    auto c = loadWebConfig(path_);
    ASSERT_TRUE(c) << "round " << round;
    // A vanished file would still load, as defaults, so the check above is not enough; the link
    // shows that one of the two records survived.
    EXPECT_TRUE(c->Link == oldC.Link || c->Link == newC.Link);
  }
}

TEST(WebConfigPost, NormalisesThePostedRecord) {
  auto posted = decodeWebConfig(R"({"link":"  host:8603/KEY ","transport":" QUIC ","node":" n1 ",
      "route_mode":"  ","route_cidr":" 10.0.0.0/8 ","ru_direct":true,"token":"posted","kill_switch":true})",
                                true);
  ASSERT_TRUE(posted);
  webConfig c = normalizePostedConfig(*posted, webConfig{.Link = "q7://old:8603/OLD", .Token = "stored"});
  EXPECT_EQ(c.Link, "q7://host:8603/KEY");
  EXPECT_EQ(c.Transport, "quic");
  EXPECT_EQ(c.Node, "n1");
  EXPECT_EQ(c.RouteMode, "full");
  EXPECT_EQ(c.RouteCIDR, "10.0.0.0/8");
  EXPECT_TRUE(c.RuDirect);
  EXPECT_TRUE(c.KillSwitch);
  // Left out means false, and the decision counts as made.
  EXPECT_FALSE(c.TorrentBypass);
  EXPECT_TRUE(c.TorrentBypassSet);
  EXPECT_FALSE(c.AutoUpdate);
  EXPECT_TRUE(c.AutoUpdateSet);
  EXPECT_EQ(c.Token, "stored");

  EXPECT_EQ(normalizePostedConfig(webConfig{.Transport = ""}, webConfig{}).Transport, "udp");
  // A body is one JSON value; what follows it is not read.
  EXPECT_TRUE(decodeWebConfig(R"({"link":"x"} trailing)", true));
  for (const char* bad : {"", "{", "[1]", R"({"ru_direct":"yes"})", R"({"kill_switch":1})", "5"}) EXPECT_FALSE(decodeWebConfig(bad, true)) << bad;
}

// The page shows the stored link with its key masked; a save of that field
// must not write the mask over the key.
TEST(WebConfigPost, MaskedKeyKeepsTheStoredKey) {
  const std::string M(kLinkKeyMask);
  struct Case {
    const char* what;
    std::string posted, stored, saved;
  } cases[] = {
      {"host changed, key still masked", "q7://ctl2.q7.test:8603/" + M, "q7://ctl.q7.test:8603/page-key-1",
       "q7://ctl2.q7.test:8603/page-key-1"},
      {"untouched, blanks around", "  q7://ctl.q7.test:8603/" + M + "\n", "q7://ctl.q7.test:8603/page-key-1",
       "q7://ctl.q7.test:8603/page-key-1"},
      {"port and scheme changed", "vpn://ctl.q7.test:9000/" + M, "q7://ctl.q7.test:8603/page-key-1",
       "vpn://ctl.q7.test:9000/page-key-1"},
      {"key with slashes and a query is kept whole", "q7://[::1]:8603/" + M, "q7://h:8603/a/b%2Fc?x=1#f",
       "q7://[::1]:8603/a/b%2Fc?x=1#f"},
      {"scheme left out", "ctl2.q7.test:8603/" + M, "q7://ctl.q7.test:8603/k", "q7://ctl2.q7.test:8603/k"},
      {"a stored link without a scheme is masked whole", M, "ctl.q7.test:8603/k", "ctl.q7.test:8603/k"},
      {"key changed", "q7://ctl.q7.test:8603/new-key", "q7://ctl.q7.test:8603/page-key-1",
       "q7://ctl.q7.test:8603/new-key"},
      {"field cleared", "", "q7://ctl.q7.test:8603/page-key-1", ""},
      {"mask edited", "q7://ctl.q7.test:8603/" + M + "x", "q7://ctl.q7.test:8603/k", "q7://ctl.q7.test:8603/" + M + "x"},
      {"mask in a longer path", "q7://ctl.q7.test:8603/a/" + M, "q7://ctl.q7.test:8603/k", "q7://ctl.q7.test:8603/a/" + M},
      {"nothing stored to keep", "q7://ctl.q7.test:8603/" + M, "", "q7://ctl.q7.test:8603/" + M},
      {"stored link has no key", "q7://ctl.q7.test:8603/" + M, "q7://ctl.q7.test:8603/", "q7://ctl.q7.test:8603/" + M},
  };
  for (const auto& c : cases) {
    webConfig posted;
    posted.Link = c.posted;
    EXPECT_EQ(normalizePostedConfig(posted, webConfig{.Link = c.stored}).Link, c.saved) << c.what;
  }
}

}  // namespace
}  // namespace q7

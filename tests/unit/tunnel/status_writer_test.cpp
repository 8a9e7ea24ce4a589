/*
 * Runs the status writer against a fresh temporary directory and compares the JSON file it leaves
 * there with exact text. State changes replace the whole document, while the refused-write count
 * updates it in place of the current state and at a limited rate. The manual clock makes "since"
 * and the 10 s spacing predictable. Listing the directory after a write shows whether a temporary
 * file was left behind.
 */
#include "tunnel/status_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/gotext.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

class StatusWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t r[6];
    ASSERT_TRUE(randomBytes(r, sizeof r));
    // The random suffix keeps test processes running at the same time out of each other's
    // directories, which TearDown removes whole.
    dir_ = fs::temp_directory_path() / ("q7-status-" + hexLower(r, sizeof r));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read() {
    std::ifstream in(dir_ / "q7d.status", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path dir_;
  // The fixed start time is what appears as "since" in the expected documents until a test
  // advances the clock.
  ManualClock clock_{WallTime(std::chrono::seconds(1700000123))};
};

TEST_F(StatusWriterTest, WritesExactDocuments) {
  statusWriter w(dir_, clock_);
  w.setRuDirect(true);
  EXPECT_TRUE(entries().empty());  // recording the flag writes nothing

  w.connecting("ctl.q7.test", "auto");
  EXPECT_EQ(read(),
            R"({"state":"connecting","node":"ctl.q7.test","transport":"auto","since":1700000123,)"
            R"("last_error":"","version":"q7d/0.5.63","ru_direct":true,"tun_write_refused":0})");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "q7d.status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clock_.advance(std::chrono::seconds(5));
  w.setRuDirect(false);
  w.disconnected("Frankfurt \"1\"", "udp", Error("tunnel stopped: <boom> & \\"));
  EXPECT_EQ(read(),
            R"({"state":"disconnected","node":"Frankfurt \"1\"","transport":"udp","since":1700000128,)"
            R"("last_error":"tunnel stopped: \u003cboom\u003e \u0026 \\","version":"q7d/0.5.63","ru_direct":false,"tun_write_refused":0})");

  w.disconnected("n", "udp", std::nullopt);  // a clean stop has no error text
  EXPECT_NE(read().find(R"("last_error":"")"), std::string::npos);
  EXPECT_EQ(entries(), std::vector<std::string>{"q7d.status"});  // no temporary left behind
}

TEST_F(StatusWriterTest, ErrorTextIsTheFirstLineCutTo160Bytes) {
  statusWriter w(dir_, clock_);
  std::string cyr = "\xD0\xB6";  // one two-byte character
  std::string longErr(300, 'x');
  std::string splitErr = std::string(159, 'a') + cyr + "tail";  // the cut falls inside the character
  struct {
    std::string err;
    std::string want;
  } cases[] = {
      {"open session: dial\nsecond line", "open session: dial"},
      {"first\r\nsecond", "first"},
      {longErr, std::string(160, 'x')},
      {splitErr, std::string(159, 'a') + "\\ufffd"},
      {"ok " + cyr, "ok " + cyr},
  };
  for (auto& c : cases) {
    w.disconnected("n", "t", Error(c.err));
    std::string doc = read();
    // Matching the closing quote and comma as well proves that nothing follows the expected text.
    EXPECT_NE(doc.find("\"last_error\":\"" + c.want + "\","), std::string::npos) << doc;
  }
}

TEST_F(StatusWriterTest, LaterChangeReplacesTheWholeDocument) {
  statusWriter w(dir_, clock_);
  // If the file were overwritten without being shortened, the tail of this document would remain
  // after the second one.
  std::string long1(4000, 'a');  // a first document far longer than the second
  w.connecting(long1, "auto");
  w.connected("b", "udp");
  EXPECT_EQ(read(),
            R"({"state":"connected","node":"b","transport":"udp","since":1700000123,)"
            R"("last_error":"","version":"q7d/0.5.63","ru_direct":false,"tun_write_refused":0})");

  // Concurrent writers: every read sees one whole document.
  std::jthread a([&] {
    for (int i = 0; i < 200; ++i) w.connecting(long1, "auto");
  });
  std::jthread b([&] {
    for (int i = 0; i < 200; ++i) w.connected("b", "udp");
  });
  // A document already exists before the threads start, so a read should never find the file
  // missing. Should the assertion return early, the jthreads join before w is destroyed, as they
  // were declared after it.
  for (int i = 0; i < 200; ++i) {
    std::string doc = read();
    ASSERT_TRUE(doc.starts_with("{\"state\":") && doc.ends_with("\"ru_direct\":false,\"tun_write_refused\":0}")) << doc.size();
  }
  // Both writers must be done before the listing, since one still at work could have its temporary
  // file in the directory.
  a.join();
  b.join();
  EXPECT_EQ(entries(), std::vector<std::string>{"q7d.status"});
}

TEST_F(StatusWriterTest, RefusedTunWritesAreCountedInPlaceAtMostEvery10s) {
  statusWriter w(dir_, clock_);
  w.tunWriteRefused(2);  // before any state: nothing to rewrite yet
  EXPECT_TRUE(entries().empty());
  w.connected("b", "udp");
  const std::string connected =
      R"({"state":"connected","node":"b","transport":"udp","since":1700000123,)"
      R"("last_error":"","version":"q7d/0.5.63","ru_direct":false,"tun_write_refused":)";
  // The count of 2 reported before any state was kept and appears in the first document.
  EXPECT_EQ(read(), connected + "2}");

  // The first change shows at once, in the same state and "since".
  clock_.advance(std::chrono::seconds(30));
  w.tunWriteRefused(3);
  EXPECT_EQ(read(), connected + "3}");
  // Further changes wait for 10 s; the count never goes back.
  clock_.advance(std::chrono::seconds(9));
  // Only 9 s have passed since the count 3 was written, so the file stays as it is. One second
  // later the 10 s are over and 8 gets through.
  w.tunWriteRefused(7);
  w.tunWriteRefused(5);
  EXPECT_EQ(read(), connected + "3}");
  clock_.advance(std::chrono::seconds(1));
  w.tunWriteRefused(8);
  EXPECT_EQ(read(), connected + "8}");
  // A state change always carries the latest count.
  clock_.advance(std::chrono::seconds(1));
  w.tunWriteRefused(9);
  // The count 9 came 1 s after the last rewrite, too soon to be written by itself, so this
  // document is what brings it out.
  w.disconnected("b", "udp", Error("tunnel stopped: tun device refused every write for 10s"));
  EXPECT_NE(read().find(R"("ru_direct":false,"tun_write_refused":9})"), std::string::npos) << read();
}

TEST_F(StatusWriterTest, FailuresAreSilentAndLeaveNoTemporaryFile) {
  // The status path is taken by a non-empty directory: the rename fails.
  fs::create_directories(dir_ / "q7d.status" / "x");
  statusWriter w(dir_, clock_);
  w.connecting("n", "udp");
  // The listing holds just the blocking directory, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(entries(), std::vector<std::string>{"q7d.status"});
  EXPECT_TRUE(fs::is_directory(dir_ / "q7d.status"));

  statusWriter missing(dir_ / "absent", clock_);
  missing.connected("n", "udp");  // no directory: nothing written, nothing thrown
  // The writer must not create its directory either.
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace
}  // namespace q7

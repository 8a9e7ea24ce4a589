/*
 * Checks how the panel learns the state of the tunnel from files and turns byte counters into
 * traffic figures. The file tests write status documents and interface counters into a temporary
 * directory and read them back, including after a status has been marked as ended. The meter test
 * needs no files: it passes readings to one object on a manual clock, and each result depends on
 * the readings before it, so its steps cannot be reordered.
 */
#include "panel/tunnel_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace q7 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TunnelState : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q7stateXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Lays out the files as Linux does under /sys/class/net, with the temporary directory as the
  // root passed to the reader.
  void counters(const std::string& rx, const std::string& tx) {
    fs::create_directories(dir_ + "/q7/statistics");
    std::ofstream(dir_ + "/q7/statistics/rx_bytes") << rx;
    std::ofstream(dir_ + "/q7/statistics/tx_bytes") << tx;
  }
  std::string dir_;
};

TEST_F(TunnelState, StatusDocFallsBackToDisconnected) {
  std::string path = dir_ + "/q7d.status";
  // No file exists yet, so this covers the missing case. The loop adds an empty file, cut-off
  // JSON, a document that is not an object and a state of the wrong type.
  EXPECT_EQ(readStatusDoc(path).state, "disconnected");
  for (const char* bad : {"", "{", "[]", R"({"state":5})"}) {
    std::ofstream(path) << bad;
    auto d = readStatusDoc(path);
    EXPECT_EQ(d.state, "disconnected") << bad;
    EXPECT_EQ(d.since, 0) << bad;
  }
  std::ofstream(path) << R"({"state":"connected","node":"N","transport":"udp","since":17,"last_error":"",)"
                         R"("version":"q7d/0.5.63","ru_direct":true})";
  auto d = readStatusDoc(path);
  EXPECT_EQ(d.state, "connected");
  EXPECT_EQ(d.node, "N");
  EXPECT_EQ(d.since, 17);
  EXPECT_TRUE(d.ruDirect);
}

// The word of a tunnel that ended without its teardown is replaced; a
// finished word and a file of another name are left alone.
TEST_F(TunnelState, MarkStatusEndedReplacesOnlyALiveWord) {
  // A clock that stands still lets the time written as "since" be compared exactly.
  ManualClock clock;
  const std::string path = dir_ + "/q7d.status";
  const std::string live = R"({"state":"%s","node":"Test node","transport":"tcp","since":17,"last_error":"",)"
                           R"("version":"q7d/0.5.63","ru_direct":true})";
  for (const char* state : {"connected", "connecting"}) {
    std::string doc = live;
    // The %s is a plain marker replaced by hand; no printf formatting is involved.
    doc.replace(doc.find("%s"), 2, state);
    std::ofstream(path) << doc;
    markStatusEnded(path, "signal: killed", clock);
    auto d = readStatusDoc(path);
    EXPECT_EQ(d.state, "disconnected") << state;
    EXPECT_EQ(d.node, "Test node");
    EXPECT_EQ(d.transport, "tcp");
    EXPECT_EQ(d.lastError, "signal: killed");
    EXPECT_TRUE(d.ruDirect);
    // The old value 17 gives way to the moment of marking in whole seconds, while node, transport
    // and the flag are carried over.
    EXPECT_EQ(d.since, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }

  const std::string done = R"({"state":"disconnected","node":"N","transport":"udp","since":5,)"
                           R"("last_error":"tunnel stopped: x","version":"q7d/0.5.63","ru_direct":false})";
  std::ofstream(path) << done;
  markStatusEnded(path, "signal: killed", clock);
  EXPECT_EQ(readStatusDoc(path).lastError, "tunnel stopped: x");

  fs::remove(path);
  markStatusEnded(path, "signal: killed", clock);
  EXPECT_FALSE(fs::exists(path)) << "no file is made up";

  const std::string other = dir_ + "/other.status";
  std::string doc = live;
  doc.replace(doc.find("%s"), 2, "connected");
  std::ofstream(other) << doc;
  markStatusEnded(other, "signal: killed", clock);
  EXPECT_EQ(readStatusDoc(other).state, "connected");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TunnelState, IfaceCountersMustBothParse) {
  // Nothing has been written yet, so a missing interface gives no value and not zeros.
  EXPECT_FALSE(readIfaceBytes("q7", dir_));
  // White space around a number is accepted, such as the newline the kernel ends these files with.
  counters("123\n", " 456 ");
  auto c = readIfaceBytes("q7", dir_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rx, 123u);
  EXPECT_EQ(c->tx, 456u);
  // One bad value voids the pair. A negative count must be refused, as some unsigned parsers would
  // wrap it into a huge number.
  counters("18446744073709551615", "-1");
  EXPECT_FALSE(readIfaceBytes("q7", dir_));
  counters("", "1");
  EXPECT_FALSE(readIfaceBytes("q7", dir_));
}

TEST(TrafficMeter, RatesUptimeAndRestarts) {
  ManualClock clock;
  trafficMeter m(clock);
  // The first reading opens the session. A rate needs two readings, so it is zero here.
  auto t = m.snapshot(IfaceBytes{1000, 2000});
  EXPECT_TRUE(t.Live);
  EXPECT_EQ(t.RxBitsSec, 0);
  EXPECT_EQ(t.Uptime, 0);

  clock.advance(2s);
  t = m.snapshot(IfaceBytes{3000, 2500});
  // Bytes become bits over the elapsed time: (3000 - 1000) * 8 / 2 s = 8000 bit/s, and for sending
  // 500 * 8 / 2 s = 2000 bit/s.
  EXPECT_DOUBLE_EQ(t.RxBitsSec, 2000 * 8 / 2.0);
  EXPECT_DOUBLE_EQ(t.TxBitsSec, 500 * 8 / 2.0);
  EXPECT_EQ(t.Uptime, 2);

  // Two readings 0.2 s apart: no rate.
  clock.advance(200ms);
  // The counters jumped by thousands, but over so short an interval the rate would be meaningless,
  // so zero is reported.
  t = m.snapshot(IfaceBytes{9000, 9000});
  EXPECT_EQ(t.RxBitsSec, 0);
  EXPECT_EQ(t.TxBitsSec, 0);

  // The interface goes away: nothing live, the session start stays.
  clock.advance(1s);
  t = m.snapshot(std::nullopt);
  EXPECT_FALSE(t.Live);
  EXPECT_EQ(t.RxBytes, 0u);
  clock.advance(1500ms);
  // Elapsed time is 2 + 0.2 + 1 + 1.5 = 4.7 s, cut to 4. The gap clears the previous reading but
  // not the session, since the counters did not go down.
  t = m.snapshot(IfaceBytes{9100, 9100});
  EXPECT_EQ(t.RxBitsSec, 0) << "no previous reading after a gap";
  EXPECT_EQ(t.Uptime, 4) << "4.7 s since the first reading";

  // It comes back with counters from zero: the session starts anew.
  clock.advance(5s);
  // 10 is below the earlier 9100, which marks a new interface and so a new session.
  t = m.snapshot(IfaceBytes{10, 20});
  EXPECT_EQ(t.Uptime, 0);
  EXPECT_EQ(t.RxBitsSec, 0);
  clock.advance(1500ms);
  t = m.snapshot(IfaceBytes{20, 20});
  // Counted from the restart 1.5 s ago and cut to whole seconds.
  EXPECT_EQ(t.Uptime, 1);
}

}  // namespace
}  // namespace q7

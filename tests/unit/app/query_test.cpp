/*
 * Checks the query side of the client: how a profile and its node list are printed, how characters
 * are counted, how a run picks its mode, and how a device ID is derived. The run tests replace
 * authorization, profile fetch, connection and device ID with fakes that record their calls, so
 * both the order of steps and the config handed on can be compared. One sample profile feeds the
 * printing tests and the run tests, which share a single expected text.
 */
#include "app/query.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/device_id.h"

namespace q7 {
namespace {

// The odd values are deliberate test input: a blank expiry and an empty tariff must both print as
// a dash, and the padded ID and name show where trimming happens. Node b leaves Online and
// LoadPercent unset, so the expected "offline, load 0%" relies on the defaults of Node.
Profile sampleProfile() {
  Profile p;
  p.Username = "alice";
  p.ExpiresAt = " ";
  p.CurrentTariffName = "";
  p.ActiveSessions = 1;
  p.MaxConnections = 5;
  p.Transport = "udp";
  p.Cipher = "aes-128-gcm";
  Node a;
  a.ID = " de-1 ";
  a.Name = "Германия";
  a.Host = "de1.example";
  a.ControlPort = 8603;
  a.Online = true;
  a.LoadPercent = 42;
  Node b;
  b.ID = "nl-1";
  b.Name = " Netherlands, Amsterdam (backup) ";
  b.Host = "nl1.example";
  b.ControlPort = 9000;
  p.Nodes = {a, b};
  return p;
}

// The escaped bytes are one em dash in UTF-8. The second node keeps the blanks around its name
// here, whereas the tab-separated form trims them. Changing sampleProfile means changing this text
// too.
const char* const kPrinted =
    "authorized:  ctl.example:9000\n"
    "user:        alice\n"
    "expires:     \xE2\x80\x94\n"
    "tariff:      \xE2\x80\x94\n"
    "devices:     1 active / 5 max\n"
    "transport:   udp   cipher: aes-128-gcm\n"
    "nodes:       2\n"
    "  - Германия               de1.example:8603  [online, load 42%]\n"
    "  -  Netherlands, Amsterdam (backup)  nl1.example:9000  [offline, load 0%]\n";

TEST(Query, PrintedForms) {
  Config cfg;
  cfg.Host = "ctl.example";
  cfg.ControlPort = 9000;
  std::ostringstream out;
  printProfile(out, cfg, sampleProfile());
  EXPECT_EQ(out.str(), kPrinted);

  std::ostringstream tsv;
  printNodesTSV(tsv, sampleProfile());
  EXPECT_EQ(tsv.str(),
            "de-1\tГермания\tde1.example\t8603\t1\t42\n"
            "nl-1\tNetherlands, Amsterdam (backup)\tnl1.example\t9000\t0\t0\n");
  // A profile without nodes gives no output at all, not even a header row.
  std::ostringstream none;
  printNodesTSV(none, Profile{});
  EXPECT_EQ(none.str(), "");
}

TEST(Query, RuneCount) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount("Германия"), 8u);
  EXPECT_EQ(runeCount("\xE2\x80\x94"), 1u);
  EXPECT_EQ(runeCount("\xF0\x9F\x87\xA9"), 1u);
  // 0xff can never occur in UTF-8 and 0xD0 opens a two-byte sequence that is cut off, so with the
  // "a" the count is 1 + 1 + 1 = 3.
  EXPECT_EQ(runeCount("a\xff\xD0"), 3u);     // invalid bytes count one each
  EXPECT_EQ(runeCount("\xE0\x80\x80"), 3u);  // overlong form
}

// run with recording fakes.
struct Harness {
  std::vector<std::string> calls;
  // Left at its default, this status counts as success; a test assigns a failure before calling
  // run.
  Status authorizeResult;
  Result<Profile> profile = sampleProfile();
  Config fetchedWith, connectedWith;
  std::ostringstream out;

  // The fakes capture this, so the harness has to stay alive for the whole of runWith.
  Status run(RunOptions o) {
    RunDeps d;
    d.authorize = [this](const std::string& host) {
      calls.push_back("authorize " + host);
      return authorizeResult;
    };
    d.fetchProfile = [this](const Config& c) {
      calls.push_back("fetch");
      fetchedWith = c;
      return profile;
    };
    d.connect = [this](const std::string& route, bool ru, bool torrent, const Config& c) -> Status {
      calls.push_back("connect " + route + (ru ? " ru" : "") + (torrent ? " torrent" : ""));
      connectedWith = c;
      // Connecting always fails with a fixed text, which lets a test see that the status comes
      // back from runWith unchanged.
      return fail("tunnel stopped: EOF");
    };
    d.deviceID = [] { return std::string("q7d-0123456789abcdef"); };
    d.out = &out;
    return runWith(o, d);
  }
};

// With neither connect nor listNodes set, the run authorizes the host, fetches and prints. Host,
// port and secret come from the link, the other settings from the options and the device ID fake.
// The output still says udp although tcp was requested, because that line shows the transport of
// the profile.
TEST(Query, QueryModeCompletesTheConfigAndPrints) {
  Harness h;
  RunOptions o;
  o.link = "q7://ctl.example:9000/KEY";
  o.transport = "tcp";
  o.node = "de-1";
  o.torrentBypass = true;
  ASSERT_TRUE(h.run(o));
  EXPECT_EQ(h.calls, (std::vector<std::string>{"authorize ctl.example", "fetch"}));
  EXPECT_EQ(h.fetchedWith.Secret, "KEY");
  EXPECT_EQ(h.fetchedWith.NodeID, "de-1");
  EXPECT_EQ(h.fetchedWith.DeviceID, "q7d-0123456789abcdef");
  EXPECT_EQ(h.fetchedWith.ClientVersion, "q7d/0.5.63");
  EXPECT_EQ(h.fetchedWith.TransportPreference, "tcp");
  EXPECT_TRUE(h.fetchedWith.TorrentBypassEnabled);
  EXPECT_EQ(h.out.str(), kPrinted);
}

RunOptions opts(std::string link, const std::function<void(RunOptions&)>& more = {}) {
  RunOptions o;
  o.link = std::move(link);
  // An empty std::function throws when called, hence the check for callers that pass only a link.
  if (more) more(o);
  return o;
}

TEST(Query, ErrorsAndModes) {
  {
    Harness h;
    auto st = h.run(opts("q7://ctl.example:0/KEY"));
    EXPECT_EQ(st.error().message(), "parse link: invalid control port");
    // Port 0 is rejected while the link is parsed, before any dependency is called.
    EXPECT_TRUE(h.calls.empty());
  }
  {
    Harness h;
    h.authorizeResult = fail("Неавторизованный сервис");
    auto st = h.run(opts("q7://evil.example:8603/KEY"));
    EXPECT_EQ(st.error().message(), "authorize evil.example: Неавторизованный сервис");
    // The message gains the step and host as a prefix, while the cause keeps the original error.
    // The assertion guards the dereference that follows.
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), "Неавторизованный сервис");
    EXPECT_EQ(h.calls.size(), 1u);
  }
  {
    Harness h;
    h.profile = fail("dial tcp 10.0.0.1:8603: connect: connection refused");
    auto st = h.run(opts("q7://ctl.example:9000/KEY"));
    EXPECT_EQ(st.error().message(), "fetch profile from ctl.example:9000: dial tcp 10.0.0.1:8603: connect: connection refused");
    EXPECT_EQ(h.out.str(), "");
  }
  {
    Harness h;  // -connect with -list-nodes is -connect alone
    auto st = h.run(opts("q7://ctl.example:9000/KEY", [](RunOptions& o) {
      o.transport = "ws";
      o.connect = o.listNodes = o.ruDirect = o.torrentBypass = true;
      o.route = "0.0.0.0/0";
    }));
    EXPECT_EQ(st.error().message(), "tunnel stopped: EOF");
    // No fetch is recorded: connecting goes straight from authorization to the tunnel. The bypass
    // setting arrives twice, as an argument and inside the config.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"authorize ctl.example", "connect 0.0.0.0/0 ru torrent"}));
    EXPECT_TRUE(h.connectedWith.TorrentBypassEnabled);
    EXPECT_EQ(h.connectedWith.TransportPreference, "ws");
    EXPECT_EQ(h.out.str(), "");
  }
  {
    Harness h;  // blocked: profile printed, then the error
    h.profile->ConnectionBlocked = true;
    h.profile->ConnectionBlockedReason = "подписка истекла";
    auto st = h.run(opts("q7://ctl.example:9000/KEY"));
    EXPECT_EQ(st.error().message(), "access blocked: подписка истекла");
    EXPECT_EQ(h.out.str(), kPrinted);
  }
  {
    Harness h;  // blocked with -list-nodes: the table and success
    h.profile->ConnectionBlocked = true;
    // The block does not turn a node listing into an error, unlike the plain query above.
    EXPECT_TRUE(h.run(opts("q7://ctl.example:9000/KEY", [](RunOptions& o) { o.listNodes = true; })));
    EXPECT_TRUE(h.out.str().starts_with("de-1\t"));
  }
}

TEST(DeviceID, Sources) {
  EXPECT_EQ(hashID("router"), "q7d-49cc294c80dfa6d7");
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("q7-devid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "machine-id").string();
  auto host = [](std::string h) { return [h] { return h; }; };

  // The temporary stream closes at the end of this statement, so the text is on disk before
  // deviceIDFrom reads it.
  std::ofstream(file) << " abc123\n";
  EXPECT_EQ(deviceIDFrom(file, host("myhost")), "q7d-0abb51ef11be7db4");
  std::ofstream(file) << "\n";
  EXPECT_EQ(deviceIDFrom(file, host("myhost")), "q7d-5cf759a96d99ef25");
  // With no file and an empty host name the result equals hashID("router"), the last fallback.
  EXPECT_EQ(deviceIDFrom((dir / "missing").string(), host("")), "q7d-49cc294c80dfa6d7");
  std::string real = deviceID();
  // The real ID differs by machine, so only its shape is checked: 4 characters of prefix plus 16
  // hex digits make 20. The search starts at index 4 to skip the prefix.
  EXPECT_EQ(real.size(), 20u);
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q7

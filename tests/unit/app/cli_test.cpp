/*
 * Tests the command-line entry by calling q7dMain in-process with fake surroundings in place of
 * the real environment, router file, tunnel and panel. Each test fills an Entry with scripted
 * inputs, passes arguments through call(), then checks the exit status, the captured error text
 * and what reached the run or web callback. An Entry keeps its recordings between calls, so
 * separate scenarios use separate instances. The later tests call the parsing helpers directly,
 * using a temporary file where one is needed.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace q7 {
namespace {

// The entry with recorded surroundings.
struct Entry {
  std::map<std::string, std::string> environment;
  RuDirectOption uci;
  // A default Status is success, so a test sets these two just to script a failure.
  Status runResult;
  Status webResult;
  // Stays unset when the entry returns before starting the tunnel, which is how tests tell a
  // rejected command line from a run.
  std::optional<RunOptions> ran;
  std::optional<std::pair<std::string, std::string>> web;
  std::optional<std::string> handed;
  int handedTaken = 0;
  std::ostringstream out, err;

  // The callbacks capture this object and write into its fields, so results remain readable after
  // the local EntryEnv is gone. The program path is inserted first because q7dMain takes a full
  // argv, and the usage text prints that path.
  int call(std::vector<std::string> args) {
    EntryEnv e;
    e.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = environment.find(n);
      // An absent variable must be nullopt, not an empty string: the caller can then tell unset
      // from blank.
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    e.uci = [this] { return uci; };
    e.run = [this](const RunOptions& o) {
      ran = o;
      return runResult;
    };
    e.runWeb = [this](const std::string& a, const std::string& t) {
      web = {a, t};
      return webResult;
    };
    e.handedLink = [this] {
      // Counts takes without clearing the value, so a second take would show up as 2.
      ++handedTaken;
      return handed;
    };
    e.out = &out;
    e.err = &err;
    args.insert(args.begin(), "/usr/bin/q7d");
    return q7dMain(args, e);
  }
};

TEST(Entry, HelpUnknownFlagAndMissingLink) {
  Entry help;
  EXPECT_EQ(help.call({"-help"}), 0);
  EXPECT_TRUE(help.err.str().starts_with("Usage of /usr/bin/q7d:\n  -connect\n"));
  EXPECT_FALSE(help.ran);

  Entry unknown;
  EXPECT_EQ(unknown.call({"-x", "q7://h:1/k"}), 2);
  EXPECT_TRUE(unknown.err.str().starts_with("flag provided but not defined: -x\nUsage of /usr/bin/q7d:\n"));
  // The usage after an unknown flag is exactly the -help text behind one extra line; the status
  // differs, 2 against 0.
  EXPECT_EQ(unknown.err.str(), "flag provided but not defined: -x\n" + help.err.str());
  EXPECT_FALSE(unknown.ran);

  Entry missing;
  // A link of blanks counts as no link, even with -connect present.
  EXPECT_EQ(missing.call({"-link", "  ", "-connect"}), 2);
  EXPECT_EQ(missing.err.str(), "usage: q7d -link q7://HOST:PORT/ACCESS_KEY\n");
  EXPECT_FALSE(missing.ran);
}

TEST(Entry, UsageListsEveryFlagWithItsHelp) {
  Entry help;
  help.call({"-h"});
  const std::string& u = help.err.str();
  EXPECT_NE(u.find("  -transport string\n    \tdata transport preference: udp|tcp|quic|ws (ws — маскировка под "
                   "сайт на :443; quic недоступен в сборках -tags noquic) (default \"udp\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -list-nodes\n    \tprint the profile's nodes as TSV (id\\tname\\thost\\tport\\tonline\\tload) "
                   "and exit — used by the LuCI node picker\n"),
            std::string::npos);
  std::vector<std::string> order;
  std::istringstream lines(u);
  // Help lines are indented deeper and fail the prefix test. For "  -transport string" the blank
  // is at index 12, giving 12 - 3 = 9 characters; a flag without a value name finds no blank, and
  // substr clamps the huge count to the end of the line.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("  -")) order.push_back(line.substr(3, line.find(' ', 3) - 3));
  EXPECT_EQ(order, (std::vector<std::string>{"connect", "link", "list-nodes", "node", "route", "ru-direct",
                                             "torrent-bypass", "transport", "web", "web-token"}));
}

TEST(Entry, RunGetsTrimmedNormalisedOptions) {
  Entry e;
  // -torrent-bypass takes no value, so the word after it is still the positional link.
  EXPECT_EQ(e.call({"-transport", " TCP ", "-route", " 0.0.0.0/0 ", "-node", " de-1 ", "-connect", "-list-nodes",
                    "-torrent-bypass", " host:8603/KEY "}),
            0);
  ASSERT_TRUE(e.ran);
  EXPECT_EQ(e.ran->link, "q7://host:8603/KEY");
  EXPECT_EQ(e.ran->transport, "tcp");
  EXPECT_EQ(e.ran->route, "0.0.0.0/0");
  EXPECT_EQ(e.ran->node, "de-1");
  EXPECT_TRUE(e.ran->connect && e.ran->listNodes && e.ran->torrentBypass);
  EXPECT_EQ(e.err.str(), "");

  Entry both;
  both.call({"-link", "vpn://a:1/k", "q7://b:2/k"});
  EXPECT_EQ(both.ran->link, "vpn://a:1/k");  // the positional link is ignored
  EXPECT_EQ(both.ran->transport, "udp");
}

// The panel's tunnel child gets its link outside the command line.
TEST(Entry, HandedLinkServesWhenTheCommandLineHasNone) {
  Entry child;
  child.handed = " 10.0.0.1:8603/KEY ";
  EXPECT_EQ(child.call({"-connect", "-transport", "udp"}), 0);
  ASSERT_TRUE(child.ran);
  // A handed link gets the same trimming and default scheme as one from the command line.
  EXPECT_EQ(child.ran->link, "q7://10.0.0.1:8603/KEY");
  EXPECT_EQ(child.handedTaken, 1);

  Entry flagWins;
  flagWins.handed = "q7://handed:1/K";
  flagWins.call({"-link", "q7://flag:1/K"});
  EXPECT_EQ(flagWins.ran->link, "q7://flag:1/K");
  EXPECT_EQ(flagWins.handedTaken, 1) << "taken (and cleared) even when unused";

  Entry none;
  EXPECT_EQ(none.call({"-connect"}), 2);
  EXPECT_EQ(none.err.str(), "usage: q7d -link q7://HOST:PORT/ACCESS_KEY\n");
}

TEST(Entry, ExitStatusesOfTheModes) {
  Entry failing;
  failing.runResult = fail(wrap("parse link: ", Error("invalid control port")));
  EXPECT_EQ(failing.call({"q7://h:0/k"}), 1);
  EXPECT_EQ(failing.err.str(), "q7d: parse link: invalid control port\n");

  Entry web;
  // Panel mode wins over a given link: runWeb gets the trimmed address and token, and the tunnel
  // is not started.
  EXPECT_EQ(web.call({"-web", " :911 ", "-web-token", " tok ", "-link", "ignored"}), 0);
  EXPECT_EQ(web.web, std::make_pair(std::string(":911"), std::string("tok")));
  EXPECT_FALSE(web.ran);

  Entry webFails;
  webFails.webResult = fail("listen tcp :911: address already in use");
  EXPECT_EQ(webFails.call({"-web=:911"}), 1);
  EXPECT_EQ(webFails.err.str(), "q7d web: listen tcp :911: address already in use\n");

  Entry blankWeb;
  EXPECT_EQ(blankWeb.call({"-web", "  "}), 2);  // not panel mode: a link is needed
}

// The rows fix the precedence: a true flag, then a non-blank variable, then an explicit false
// flag, then the file. In the file column the first value is enabled and the second is found, so
// {false, true} is a file that says off.
TEST(Entry, RuDirectDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> env;
    RuDirectOption uci;
    bool want;
  } cases[] = {
      {"flag true", {"-ru-direct"}, "0", {false, true}, true},
      {"env Yes with blanks", {}, " Yes ", {false, true}, true},
      {"env true beats an explicit false flag", {"-ru-direct=false"}, "on", {false, true}, true},
      {"explicit false flag beats the file", {"-ru-direct=false"}, std::nullopt, {true, true}, false},
      {"env 0 and the file is not read", {}, "0", {true, true}, false},
      {"blank env falls through to the file", {}, "  ", {true, true}, true},
      {"file without the option", {}, std::nullopt, {true, true}, true},
      {"file says off", {}, std::nullopt, {false, true}, false},
      {"no file", {}, std::nullopt, {false, false}, false},
  };
  for (const auto& c : cases) {
    Entry e;
    if (c.env) e.environment["Q7_RU_DIRECT"] = *c.env;
    e.uci = c.uci;
    auto args = c.flags;
    args.push_back("q7://h:1/k");
    // Must be an ASSERT, since the next line dereferences ran, which is unset if the entry stopped
    // early.
    ASSERT_EQ(e.call(args), 0) << c.name;
    EXPECT_EQ(e.ran->ruDirect, c.want) << c.name;
  }
}

TEST(Entry, RouterOptionFile) {
  auto dir = std::filesystem::temp_directory_path() / ("q7-uci-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "q7").string();
  struct Case {
    const char* content;
    bool enabled;
  } cases[] = {
      {"config q7 'main'\n\toption link 'q7://h:1/k'\n", true},  // no option: on
      {"config q7 'main'\n\toption ru_direct '0'\n", false},
      {"config q7 'main'\n  option ru_direct off  \n", false},
      {"config q7 'main'\n\toption ru_direct 'TRUE'\n", true},
      {"\toption ru_direct 'yes'\n\toption ru_direct '0'\n", true},  // the first line counts
      {"option ru_direct 'o n'\n", true},                             // not a valid line: as if absent
      {"#option ru_direct '1'\noption ru_direct 'no'\n", false},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the previous case's text and closes at the end of this
    // statement, so the content is on disk before the read.
    std::ofstream(path) << c.content;
    auto opt = ruDirectFromUCIFile(path);
    // found reports that the file was read, not that it holds the option; without a valid option
    // line, enabled defaults to true.
    EXPECT_TRUE(opt.found) << c.content;
    EXPECT_EQ(opt.enabled, c.enabled) << c.content;
  }
  EXPECT_FALSE(ruDirectFromUCIFile((dir / "missing").string()).found);
  EXPECT_FALSE(ruDirectFromUCIFile(dir.string()).found);  // a directory cannot be read
  std::filesystem::remove_all(dir);
}

TEST(Entry, WordsAndLinks) {
  // Case and surrounding whitespace, including a newline, do not matter, but abbreviations such as
  // "y" are not accepted.
  for (const char* t : {"1", "on", " YES ", "True\n"}) EXPECT_TRUE(isTrueWord(t)) << t;
  for (const char* f : {"", "0", "off", "y", "enable"}) EXPECT_FALSE(isTrueWord(f)) << f;
  EXPECT_FALSE(envTrue("Q7_TEST_SURELY_UNSET_VARIABLE"));

  EXPECT_EQ(normalizeLink("  "), "");
  EXPECT_EQ(normalizeLink(" host:8603/K "), "q7://host:8603/K");
  EXPECT_EQ(normalizeLink("vpn://host:8603/K"), "vpn://host:8603/K");
}

}  // namespace
}  // namespace q7

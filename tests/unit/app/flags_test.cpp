/*
 * Checks flag parsing and the usage listing of FlagSet by running tables of argument lists through
 * a small helper. The helper builds a new flag set for each list, parses it and copies out
 * everything the tests compare, so no case can see values left by another. One table covers
 * accepted input, a second covers errors and help, and the last test pins the listing text byte
 * for byte.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace q7 {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string link, transport;
  bool connect;
  std::vector<std::string> rest;
  std::string err;
  bool connectPassed;
};

// The flag pointers are read only after Parse has run, and their values are copied while fs still
// exists. The braces fill Parsed in declaration order, so swapping the two neighbouring strings
// would compile and mix up link and transport.
Parsed parse(std::vector<std::string> args) {
  FlagSet fs("q7d");
  auto* link = fs.String("link", "", "the link");
  auto* transport = fs.String("transport", "udp", "transport");
  auto* connect = fs.Bool("connect", false, "connect");
  std::ostringstream err;
  auto o = fs.Parse(args, err);
  return {o, *link, *transport, *connect, fs.Args(), err.str(), fs.WasPassed("connect")};
}

TEST(Flags, Forms) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string link, transport;
    bool connect;
    V rest;
  } cases[] = {
      {{}, "", "udp", false, {}},
      {{"-link", "L"}, "L", "udp", false, {}},
      {{"--link=L", "-transport=tcp"}, "L", "tcp", false, {}},
      {{"-link", "-connect"}, "-connect", "udp", false, {}},  // a text flag takes the next word as is
      {{"-link="}, "", "udp", false, {}},
      {{"-connect", "pos", "-link", "L"}, "", "udp", true, {"pos", "-link", "L"}},  // stops at a non-flag
      {{"-connect=false", "--", "-link"}, "", "udp", false, {"-link"}},
      {{"-connect", "false"}, "", "udp", true, {"false"}},  // a boolean takes no separate value
      {{"-connect=T"}, "", "udp", true, {}},
      {{"-link", "a", "-link", "b"}, "b", "udp", false, {}},
      {{"-", "-connect"}, "", "udp", false, {"-", "-connect"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    // ASSERT stops the whole test at the first list that does not parse, since the values compared
    // below would mean little then.
    ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << what << p.err;
    EXPECT_EQ(p.link, c.link) << what;
    EXPECT_EQ(p.transport, c.transport) << what;
    EXPECT_EQ(p.connect, c.connect) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
    EXPECT_EQ(p.err, "") << what;
  }
  // WasPassed reports that the flag was given, not its value: "-connect=false" leaves connect
  // false yet counts as passed.
  EXPECT_TRUE(parse({"-connect=false"}).connectPassed);
  EXPECT_FALSE(parse({"-link", "x"}).connectPassed);
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string firstLine;  // "" when only the listing is printed
  } cases[] = {
      {{"-bogus"}, FlagSet::Outcome::Error, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, FlagSet::Outcome::Error, "flag provided but not defined: -bogus"},
      {{"-connect=x"}, FlagSet::Outcome::Error, "invalid boolean value \"x\" for -connect: parse error"},
      {{"-link"}, FlagSet::Outcome::Error, "flag needs an argument: -link"},
      {{"---link"}, FlagSet::Outcome::Error, "bad flag syntax: ---link"},
      {{"-=x"}, FlagSet::Outcome::Error, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"-link", "x", "--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << what;
    std::string usage = "Usage of q7d:\n";
    // Only the start of the output is compared, so flags can be added to the helper without
    // touching this table. For "--bogus=1" it must begin "flag provided but not defined: -bogus",
    // with one dash and no value, then the usage heading.
    std::string want = c.firstLine.empty() ? usage : c.firstLine + "\n" + usage;
    EXPECT_TRUE(p.err.starts_with(want)) << what << "\n" << p.err;
  }
}

TEST(Flags, UsageListing) {
  // The flags are registered out of order to show that the listing is sorted by name. Defaults of
  // "" and false are left out, while "udp" is shown in quotes and true without them.
  FlagSet fs("./q7d");
  fs.String("web", "", "panel address");
  fs.Bool("connect", false, "bring up");
  fs.String("transport", "udp", "preference \"x\"");
  fs.Bool("on", true, "default on");
  std::ostringstream out;
  fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of ./q7d:\n"
            "  -connect\n    \tbring up\n"
            "  -on\n    \tdefault on (default true)\n"
            "  -transport string\n    \tpreference \"x\" (default \"udp\")\n"
            "  -web string\n    \tpanel address\n");
}

}  // namespace
}  // namespace q7

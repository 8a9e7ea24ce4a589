/*
 * Turns the command line, the environment and the router's configuration file into either a web
 * panel run or a run on an activation link, and maps the outcome to an exit status: 0 for success
 * or help, 1 for a failed run, 2 for bad usage. Parsing comes first, then the web mode, then the
 * search for a link, and only then are the run options filled in. Everything outside the process
 * is reached through EntryEnv, so the same path works with replaced pieces.
 */
#include "app/cli.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "app/web.h"
#include "base/file_util.h"
#include "base/gotext.h"
#include "panel/link_handoff.h"

namespace q7 {

bool isTrueWord(std::string_view value) {
  std::string v = toLowerASCII(trimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  // The null test must come first, because building a string_view from a null pointer is
  // undefined.
  return v && isTrueWord(v);
}

bool flagWasPassed(const FlagSet& flags, std::string_view name) { return flags.WasPassed(name); }

RuDirectOption ruDirectFromUCIFile(const std::string& path) {
  // Compiled once, on the first call. With (?m) the anchors hold for each line, and only blanks
  // may precede the word option, so a line starting with # does not match. For "option ru_direct
  // '0'" the capture is 0 without its quotes, giving enabled false and found true.
  static const RE2 option(R"((?m)^[ \t]*option[ \t]+ru_direct[ \t]+'?([^'\s]+)'?[ \t]*$)");
  auto content = readFile(path);
  // An unreadable file leaves found false, so decideRuDirect ends in false; a readable file
  // lacking the option counts as found and enabled.
  if (!content) return {};
  std::string value;
  // A configuration without the option runs with the direct policy on.
  if (!RE2::PartialMatch(*content, option, &value)) return {true, true};
  return {isTrueWord(value), true};
}

RuDirectOption ruDirectFromUCI() { return ruDirectFromUCIFile("/etc/config/q7"); }

// A true environment value outranks an explicit false flag: -ru-direct=false with "1" gives true,
// but with "0" gives false. A blank value counts as unset. The uci callback runs only when the
// flag and the environment have settled nothing, so the file is not read needlessly.
bool decideRuDirect(bool flagValue, bool flagPassed, const std::optional<std::string>& envValue,
                    const std::function<RuDirectOption()>& uci) {
  if (flagValue) return true;
  if (envValue && isTrueWord(*envValue)) return true;
  if (flagPassed) return false;
  if (envValue && !trimSpace(*envValue).empty()) return false;
  if (auto opt = uci(); opt.found) return opt.enabled;
  return false;
}

EntryEnv defaultEntryEnv() {
  EntryEnv e;
  e.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied, since a later change to the environment may invalidate the pointer from getenv.
    return std::string(v);
  };
  e.uci = [] { return ruDirectFromUCI(); };
  e.run = [](const RunOptions& o) { return run(o); };
  e.runWeb = [](const std::string& addr, const std::string& token) { return runWeb(addr, token); };
  e.handedLink = [] { return takeHandedLink(); };
  e.out = &std::cout;
  e.err = &std::cerr;
  return e;
}

// The out and err pointers must be set, as they are dereferenced unchecked; of the callbacks, only
// handedLink may be empty.
int q7dMain(const std::vector<std::string>& argv, const EntryEnv& env) {
  FlagSet flags(argv.empty() ? "q7d" : argv[0]);
  std::string* link = flags.String("link", "", "q7:// activation link, e.g. q7://host:8603/ACCESS_KEY");
  std::string* transport = flags.String(
      "transport", "udp",
      "data transport preference: udp|tcp|quic|ws (ws — маскировка под сайт на :443; quic недоступен в "
      "сборках -tags noquic)");
  bool* connect = flags.Bool("connect", false,
                             "bring up the tunnel (Linux only): open data session, create TUN, route -route into it");
  std::string* route =
      flags.String("route", "", "CIDR to route into the tunnel in -connect mode (e.g. 0.0.0.0/0 or 10.0.0.0/24)");
  std::string* node = flags.String(
      "node", "",
      "preferred node id to connect through (empty = server default; ids come from the profile's node list)");
  bool* listNodes = flags.Bool("list-nodes", false,
                               "print the profile's nodes as TSV (id\\tname\\thost\\tport\\tonline\\tload) and exit "
                               "— used by the LuCI node picker");
  bool* torrentBypass = flags.Bool(
      "torrent-bypass", false,
      "route detected BitTorrent/P2P traffic OUT the WAN instead of the tunnel (same detector as the Windows "
      "client; needs the direct-route worker, i.e. use together with -ru-direct or on its own — /32 routes go "
      "via the WAN)");
  bool* ruDirect = flags.Bool("ru-direct", false,
                              "router only: route the server's direct policy (e.g. .ru) OUT the WAN, bypassing the "
                              "tun, with a STRICT kill-switch (also enabled by Q7_RU_DIRECT=1)");
  std::string* web = flags.String("web", "",
                                  "Linux only: run the web control panel on this address (e.g. :911 or "
                                  "127.0.0.1:911) — a self-contained UI that supervises the tunnel, replacing "
                                  "LuCI+uci");
  std::string* webToken =
      flags.String("web-token", "", "auth token for the web panel (overrides the saved one; empty keeps/creates one)");

  std::ostream& out = *env.out;
  std::ostream& err = *env.err;
  // An empty argv has no program name to skip, and stepping past its end would be undefined.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  switch (flags.Parse(args, err)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      return 0;
    case FlagSet::Outcome::Error:
      return 2;
  }

  // Web mode returns before any link is looked for, so it needs none; a blank address counts as
  // not given.
  if (std::string addr = trimmed(*web); !addr.empty()) {
    auto st = env.runWeb(addr, trimmed(*webToken));
    if (!st) {
      out.flush();
      err << "q7d web: " << st.error().message() << "\n";
      err.flush();
      return 1;
    }
    return 0;
  }

  // Taken at once whatever the flags say, so nothing this run starts inherits it.
  std::optional<std::string> handed = env.handedLink ? env.handedLink() : std::nullopt;
  std::string l = trimmed(*link);
  // The -link flag wins over the first positional argument, which wins over the handed link.
  if (l.empty() && !flags.Args().empty()) l = trimmed(flags.Args().front());
  if (l.empty() && handed) l = *handed;
  if (l.empty()) {
    err << "usage: q7d -link q7://HOST:PORT/ACCESS_KEY\n";
    err.flush();
    return 2;
  }
  l = normalizeLink(l);

  RunOptions opts;
  opts.link = l;
  opts.transport = toLowerASCII(trimSpace(*transport));
  opts.connect = *connect;
  opts.listNodes = *listNodes;
  opts.route = trimmed(*route);
  // The value alone cannot tell an omitted flag from -ru-direct=false, so whether it was passed
  // goes in separately.
  opts.ruDirect = decideRuDirect(*ruDirect, flagWasPassed(flags, "ru-direct"), env.getenv("Q7_RU_DIRECT"), env.uci);
  opts.node = trimmed(*node);
  opts.torrentBypass = *torrentBypass;

  if (auto st = env.run(opts); !st) {
    // Flushed first so that buffered output appears before the error when both streams share a
    // terminal.
    out.flush();
    err << "q7d: " << st.error().message() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace q7

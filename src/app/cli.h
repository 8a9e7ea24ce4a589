#pragma once
// The program entry: flags, the ru-direct decision and the choice of mode.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "app/query.h"
#include "base/error.h"

namespace q7 {

// True for "1", "on", "yes", "true" after trimming and lowering.
bool isTrueWord(std::string_view value);
// isTrueWord of the environment variable; false when unset.
bool envTrue(const char* name);
// True when the flag appeared on the command line (any value).
bool flagWasPassed(const FlagSet& flags, std::string_view name);

// The router option ru_direct of the q7 configuration file.
struct RuDirectOption {
  bool enabled = false;
  bool found = false;
};
RuDirectOption ruDirectFromUCIFile(const std::string& path);
RuDirectOption ruDirectFromUCI();  // "/etc/config/q7"

// The first rule that applies: the flag set true, the environment switch
// true, the flag given false, any other environment text, the router option.
bool decideRuDirect(bool flagValue, bool flagPassed, const std::optional<std::string>& envValue,
                    const std::function<RuDirectOption()>& uci);

// What the entry reads from its surroundings; tests hand in their own.
struct EntryEnv {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<RuDirectOption()> uci;
  std::function<Status(const RunOptions&)> run;
  std::function<Status(const std::string& addr, const std::string& token)> runWeb;
  // The link a supervising panel handed over outside the command line.
  std::function<std::optional<std::string>()> handedLink;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};
EntryEnv defaultEntryEnv();

// argv[0] names the program in the usage listing. Returns the exit status.
int q7dMain(const std::vector<std::string>& argv, const EntryEnv& env);

}  // namespace q7

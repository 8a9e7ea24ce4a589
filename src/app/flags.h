#pragma once
// A command-line flag set that parses and lists flags exactly like the
// standard flag package of the service's other clients: "-name value",
// "-name=value", one or two leading dashes, a boolean flag alone meaning true,
// parsing stops at the first non-flag argument or after "--".
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // The returned pointers stay valid for the life of the set.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Parses args (without the program name). On Error the error line and the
  // usage listing have been written to err; on Help the usage listing.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag appeared on the command line, whatever its value.
  bool WasPassed(std::string_view name) const { return passed_.count(std::string(name)) > 0; }
  // "Usage of <program>:" and one entry per flag in alphabetical order.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool isBool = false;
    std::string usage;
    std::string defText;  // "" or "false" count as no default
    std::unique_ptr<std::string> str;
    std::unique_ptr<bool> boolean;
  };
  // Parses the flag at the front of args_; on Error, err holds the message.
  enum class Step { Continue, Done, Help, Error };
  Step parseOne(std::string& err);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name: the listing's order
  std::set<std::string> passed_;
  std::vector<std::string> args_;
};

}  // namespace q7

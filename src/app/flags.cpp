/*
 * Keeps flag definitions in a map and the words still to be read in args_. Parse calls parseOne
 * until it reports something other than Continue; each round takes one flag, and its value if it
 * has one, off the front of args_, so what remains at the end is the positional arguments. Values
 * are written through to the objects whose pointers String and Bool handed out, so flags must be
 * defined before Parse runs.
 */
#include "app/flags.h"

#include "base/gotext.h"

namespace q7 {
namespace {

// The words a boolean flag accepts as a value.
int parseBoolWord(std::string_view v) {
  static const char* const trues[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : trues)
    if (v == t) return 1;
  for (const char* f : falses)
    if (v == f) return 0;
  return -1;
}

}  // namespace

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag f;
  f.usage = usage;
  f.defText = def;
  f.str = std::make_unique<std::string>(def);
  // Points at the heap string, not into f, so moving the Flag into the map leaves it valid. Define
  // each name once: a second definition replaces the Flag and frees this string.
  std::string* p = f.str.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag f;
  f.isBool = true;
  f.usage = usage;
  f.defText = def ? "true" : "false";
  f.boolean = std::make_unique<bool>(def);
  bool* p = f.boolean.get();
  flags_[name] = std::move(f);
  return p;
}

FlagSet::Step FlagSet::parseOne(std::string& err) {
  if (args_.empty()) return Step::Done;
  // A copy, because the argument is erased from args_ below while s is still needed. A lone "-" is
  // too short to be a flag and stays as the first positional argument.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return Step::Done;
  size_t dashes = 1;
  if (s[1] == '-') {
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return Step::Done;
    }
    dashes = 2;
  }
  std::string name = s.substr(dashes);
  // Refuses forms such as "---x" and "-=x", where no name follows the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = "bad flag syntax: " + s;
    return Step::Error;
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Only the first '=' splits: "-a=b=c" gives the name a and the value "b=c", and "-a=" gives an
  // empty value that still counts as given.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the program defines no flag of that name itself.
    if (name == "help" || name == "h") return Step::Help;
    err = "flag provided but not defined: -" + name;
    return Step::Error;
  }
  Flag& f = it->second;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" to end
  // the parsing.
  if (f.isBool) {
    if (hasValue) {
      int b = parseBoolWord(value);
      if (b < 0) {
        err = "invalid boolean value " + goQuote(value) + " for -" + name + ": parse error";
        return Step::Error;
      }
      *f.boolean = b == 1;
    } else {
      *f.boolean = true;
    }
  } else {
    if (!hasValue) {
      if (args_.empty()) {
        err = "flag needs an argument: -" + name;
        return Step::Error;
      }
      // Taken even when it starts with a dash.
      value = args_.front();
      args_.erase(args_.begin());
    }
    *f.str = value;  // text flags take any value
  }
  passed_.insert(name);
  return Step::Continue;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  args_ = args;
  for (;;) {
    std::string msg;
    switch (parseOne(msg)) {
      case Step::Continue:
        continue;
      case Step::Done:
        return Outcome::Ok;
      case Step::Help:
        PrintUsage(err);
        return Outcome::Help;
      case Step::Error:
        err << msg << "\n";
        PrintUsage(err);
        return Outcome::Error;
    }
  }
}

void FlagSet::PrintUsage(std::ostream& out) const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    text += "  -" + name;
    if (!f.isBool) text += " string";
    text += "\n    \t";
    for (char c : f.usage) {
      text += c;
      // Further lines of a multi-line usage text get the same indent as the first.
      if (c == '\n') text += "    \t";
    }
    if (!f.isBool && !f.defText.empty()) text += " (default " + goQuote(f.defText) + ")";
    if (f.isBool && f.defText == "true") text += " (default true)";
    text += "\n";
  }
  out << text;
  out.flush();
}

}  // namespace q7

/*
 * Answers which domain names and IP routes count as direct. Both answers draw on the policy's own
 * lists and on the rules whose outbound tag is "direct". PrepareMatchers compiles the domain
 * entries once for MatchesDirectDomain to read, so it has to run again after those lists change,
 * or the old set stays in use. DirectIPRoutes needs no preparation and gathers its list anew on
 * each call.
 */
#include "protocol/routing_policy.h"

#include <re2/re2.h>

#include <unordered_set>

#include "base/gotext.h"

namespace q7 {

// One compiled direct-domain entry. The kinds differ only in how the entry
// was written; "exact" deliberately covers subdomains like "suffix".
struct directDomainMatcher {
  enum class Kind { Suffix, Wildcard, Regexp, Exact };
  Kind kind = Kind::Exact;
  std::string value;                       // lower-case domain text; empty for Regexp
  std::shared_ptr<const re2::RE2> regexp;  // only for Regexp
};

struct directDomainMatchers {
  std::vector<directDomainMatcher> list;
};

namespace {

constexpr size_t kMaxPatternBytes = 256;

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// name ends with "." followed by value.
bool underDomain(std::string_view name, std::string_view value) {
  // "a.example.com" is under "example.com" because index 13 - 11 - 1 = 1 holds a dot;
  // "badexample.com" has a "d" there and is not. The size test comes first and keeps that index
  // from wrapping below zero.
  return name.size() > value.size() && name.ends_with(value) && name[name.size() - value.size() - 1] == '.';
}

std::shared_ptr<const re2::RE2> compilePattern(std::string_view pattern) {
  // nullptr stands for an unusable pattern, and the caller then skips the entry. The limit counts
  // bytes, without the "regexp:" prefix.
  if (pattern.empty() || pattern.size() > kMaxPatternBytes) return nullptr;
  re2::RE2::Options opts;  // RE2 syntax with Perl classes, leftmost-first
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

std::shared_ptr<const directDomainMatchers> buildMatchers(const RoutingPolicy& p) {
  auto out = std::make_shared<directDomainMatchers>();
  auto add = [&](const std::string& raw) {
    std::string entry = toLowerASCII(trimSpace(raw));
    if (entry.empty()) return;
    using Kind = directDomainMatcher::Kind;
    directDomainMatcher m;
    std::string_view e = entry;
    if (hasPrefix(e, ".")) {
      m.kind = Kind::Suffix;
      m.value = e.substr(1);
    } else if (hasPrefix(e, "*.")) {
      m.kind = Kind::Wildcard;
      m.value = e.substr(2);
    } else if (hasPrefix(e, "domain:")) {
      m.kind = Kind::Suffix;
      m.value = e.substr(7);
    } else if (hasPrefix(e, "suffix:")) {
      m.kind = Kind::Suffix;
      m.value = e.substr(7);
    } else if (hasPrefix(e, "regexp:")) {
      m.kind = Kind::Regexp;
      m.regexp = compilePattern(e.substr(7));
      if (!m.regexp) return;  // unusable patterns are dropped silently
    } else {
      m.kind = Kind::Exact;
      m.value = entry;
    }
    out->list.push_back(std::move(m));
  };
  for (const auto& d : p.DirectDomains) add(d);
  for (const auto& r : p.Rules)
    if (isDirectRule(r))
      for (const auto& d : r.domain) add(d);
  return out;
}

}  // namespace

bool isDirectRule(const RouteRule& r) { return equalFoldASCII(trimSpace(r.outboundTag), "direct"); }

void RoutingPolicy::PrepareMatchers() { directMatchers = buildMatchers(*this); }

bool RoutingPolicy::MatchesDirectDomain(std::string_view name) const {
  // The name gets the same trimming and lower-casing as the entries, and loses its outer dots, so
  // "Example.COM." is compared as "example.com".
  std::string lowered = toLowerASCII(trimSpace(name));
  std::string_view n = lowered;
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty()) return false;

  // A policy that was never prepared gets a temporary set for this call only.
  std::shared_ptr<const directDomainMatchers> ms = directMatchers;
  // This set is not stored, so an unprepared policy compiles all its patterns again on each call.
  if (!ms) ms = buildMatchers(*this);

  using Kind = directDomainMatcher::Kind;
  for (const auto& m : ms->list) {
    switch (m.kind) {
      case Kind::Regexp:
        // The pattern may match anywhere in the name: "example" also hits "myexample.net" unless
        // it is anchored with ^ and $.
        if (re2::RE2::PartialMatch(re2::StringPiece(n.data(), n.size()), *m.regexp)) return true;
        break;
      case Kind::Wildcard:
        // The bare domain is left out: "*.example.com" matches "a.example.com" but not
        // "example.com".
        if (underDomain(n, m.value)) return true;
        break;
      case Kind::Suffix:
      case Kind::Exact:
        if (n == m.value || underDomain(n, m.value)) return true;
        break;
    }
  }
  return false;
}

std::vector<std::string> RoutingPolicy::DirectIPRoutes() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string e = toLowerASCII(trimSpace(raw));
    if (e.empty() || !seen.insert(e).second) return;
    out.push_back(std::move(e));
  };
  for (const auto& ip : DirectIPs) add(ip);
  for (const auto& r : Rules)
    if (isDirectRule(r))
      for (const auto& ip : r.ip) add(ip);
  return out;
}

}  // namespace q7

/*
 * Decides whether a domain name or a new flow leaves directly or through the tunnel.
 * compileMatchers turns the configured entries into matchers once; Classify then normalizes a name
 * and tries the proxy set before the direct set. RouteConn gives it the name the fake pool holds
 * for the destination or, for an address outside the pool, the name passed in. Tunnel is the
 * result whenever there is no name or no match.
 */
#include "flow/classifier.h"

#include <re2/re2.h>

#include "base/casefold.h"
#include "base/gotext.h"
#include "flow/fakeip.h"

namespace q7::flow {
namespace {

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// name ends with "." followed by value.
bool under(std::string_view name, std::string_view value) {
  // The dot keeps "badexample.com" from passing as a subdomain of "example.com"; the strict size
  // test keeps the index in range.
  return name.size() > value.size() && name.ends_with(value) && name[name.size() - value.size() - 1] == '.';
}

}  // namespace

const char* String(Route r) { return r == RouteDirect ? "direct" : "tunnel"; }

std::string normalizeDomain(std::string_view s) { return std::string(trimDots(toLowerText(trimSpace(s)))); }

matcherSet compileMatchers(const std::vector<std::string>& entries) {
  matcherSet set;
  for (const auto& raw : entries) {
    std::string entry = toLowerText(trimSpace(raw));
    if (entry.empty()) continue;
    std::string_view e = entry;
    domainMatcher m;
    // ".example.com" compiles to the same matcher as "example.com", so it covers the bare name
    // too; "*.example.com" covers subdomains only.
    if (startsWith(e, ".")) {
      m.value = trimDots(e.substr(1));
    } else if (startsWith(e, "*.")) {
      m.kind = matcherKind::kindWildcard;
      m.value = trimDots(e.substr(2));
    } else if (startsWith(e, "domain:") || startsWith(e, "suffix:")) {
      m.value = trimDots(e.substr(7));
    } else if (startsWith(e, "regexp:")) {
      m.kind = matcherKind::kindRegexp;
      std::string_view pat = e.substr(7);
      re2::RE2::Options opts;  // Perl-like classes, leftmost-first
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pat.data(), pat.size()), opts);
      if (!re->ok()) continue;  // dropped without a message
      m.re = std::move(re);
    } else {
      m.value = trimDots(e);
    }
    set.matchers.push_back(std::move(m));
  }
  return set;
}

bool matcherSet::matches(std::string_view n) const {
  for (const auto& m : matchers) {
    switch (m.kind) {
      case matcherKind::kindDomain:
        // An entry of dots alone, such as "..", compiles to an empty value, which must match
        // nothing.
        if (!m.value.empty() && (n == m.value || under(n, m.value))) return true;
        break;
      case matcherKind::kindWildcard:
        if (!m.value.empty() && under(n, m.value)) return true;
        break;
      case matcherKind::kindRegexp:
        // The match is unanchored: the pattern "ads" also hits "loads.example" unless it carries
        // its own ^ or $.
        if (m.re && re2::RE2::PartialMatch(re2::StringPiece(n.data(), n.size()), *m.re)) return true;
        break;
    }
  }
  return false;
}

Classifier NewClassifier(const std::vector<std::string>& direct, const std::vector<std::string>& proxy) {
  return Classifier(compileMatchers(direct), compileMatchers(proxy));
}

Route Classifier::Classify(std::string_view domain) const {
  std::string n = normalizeDomain(domain);
  if (n.empty()) return RouteTunnel;
  if (proxy_.matches(n)) return RouteTunnel;
  if (direct_.matches(n)) return RouteDirect;
  return RouteTunnel;
}

std::shared_ptr<Engine> NewEngine(Classifier c, std::shared_ptr<FakeIP> fake) {
  return std::make_shared<Engine>(std::move(c), std::move(fake));
}

Verdict Engine::RouteConn(const std::optional<IPAddr>& dst, std::string_view name) const {
  Verdict v;
  v.dst = dst;
  if (fake_ && fake_->Contains(dst)) {
    v.fake = true;
    // When the pool has no name for the address, the verdict stays tunnel with an empty domain and
    // fake set; the name argument is not consulted.
    if (auto d = fake_->Lookup(dst)) {
      v.route = classifier_.Classify(*d);
      v.domain = std::move(*d);
    }
    return v;
  }
  std::string n = normalizeDomain(name);
  if (!n.empty()) {
    // Classify before the move, which gives n's contents away.
    v.route = classifier_.Classify(n);
    v.domain = std::move(n);
  }
  return v;
}

}  // namespace q7::flow

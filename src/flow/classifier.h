#pragma once
// The flow router's decision core: which domains leave directly through the
// WAN, and the routing verdict for one new flow.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace re2 {
class RE2;
}

namespace q7::flow {

enum class Route : int { Tunnel = 0, Direct = 1 };
inline constexpr Route RouteTunnel = Route::Tunnel;
inline constexpr Route RouteDirect = Route::Direct;
// "direct" for 1, "tunnel" for every other value.
const char* String(Route r);

// The routing decision for one flow.
struct Verdict {
  Route route = RouteTunnel;
  std::string domain;         // normalized; empty when no name is known
  std::optional<IPAddr> dst;  // as the client sent it
  bool fake = false;          // dst lies in the fake pool: dial by name, never by dst
};

enum class matcherKind : int { kindDomain = 0, kindWildcard = 1, kindRegexp = 2 };

struct domainMatcher {
  matcherKind kind = matcherKind::kindDomain;
  std::string value;
  std::shared_ptr<const re2::RE2> re;
};

struct matcherSet {
  std::vector<domainMatcher> matchers;
  bool matches(std::string_view normalizedName) const;
};

// Trimmed, lower-cased, every leading and trailing "." removed.
std::string normalizeDomain(std::string_view s);
matcherSet compileMatchers(const std::vector<std::string>& entries);

class Classifier {
 public:
  Classifier() = default;
  Classifier(matcherSet direct, matcherSet proxy) : direct_(std::move(direct)), proxy_(std::move(proxy)) {}
  // The proxy list wins over the direct list; anything unmatched is tunnel.
  Route Classify(std::string_view domain) const;

 private:
  matcherSet direct_;
  matcherSet proxy_;
};
Classifier NewClassifier(const std::vector<std::string>& direct, const std::vector<std::string>& proxy);

class FakeIP;

class Engine {
 public:
  Engine(Classifier c, std::shared_ptr<FakeIP> fake) : classifier_(std::move(c)), fake_(std::move(fake)) {}
  // The pool lookup wins over any name seen in the flow.
  Verdict RouteConn(const std::optional<IPAddr>& dst, std::string_view name) const;
  const Classifier& classifier() const { return classifier_; }
  FakeIP* fakeIP() const { return fake_.get(); }

 private:
  Classifier classifier_;
  std::shared_ptr<FakeIP> fake_;
};
std::shared_ptr<Engine> NewEngine(Classifier c, std::shared_ptr<FakeIP> fake);

}  // namespace q7::flow

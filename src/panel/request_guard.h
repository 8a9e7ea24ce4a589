#pragma once
// Who may use the panel: the token guard, and the refusals of requests that a
// browser sends on behalf of another site (a foreign Origin) or that reach a
// token-less loopback panel under a foreign host name (DNS rebinding).
#include <optional>
#include <string>
#include <string_view>

namespace q7 {

// Host is "localhost" in any case, or an address in 127.0.0.0/8 or ::1.
bool listenAddrIsLoopback(std::string_view addr);

// The request's credentials as they arrived (absent header = empty text).
struct TokenSources {
  std::string authorization;
  std::string xToken;
  std::string queryToken;
};
// Bearer header, else X-Q7-Token, else the query parameter; compared over the
// whole length whatever the first difference. An empty token admits everyone.
bool authorized(const std::string& token, const TokenSources& req);

// The first value of a query parameter in a request target (the part after
// '?', up to any '#'), with '+' and %XX escapes decoded; empty when absent.
std::string queryParam(const std::string& target, std::string_view name);

inline constexpr const char* kCrossSiteRefusal = "запрос с чужого сайта отклонён";
inline constexpr const char* kForeignHostRefusal = "панель без токена открывается только по локальному адресу";

// The refusal text (answered with 403) for a request with these headers, or
// nullopt to let it through. originHeader is nullopt when the request has no
// Origin; hostHeader is empty when it has no Host.
std::optional<std::string> crossSiteRefusal(const std::optional<std::string>& originHeader,
                                            std::string_view hostHeader, bool loopbackMode);

}  // namespace q7

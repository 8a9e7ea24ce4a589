// What every HTTP client implementation shares; send() itself lives in
// http_client_<variant>.cpp (see cmake/variants.cmake).
#include "base/http_client.h"

#include "base/gotext.h"

namespace q7 {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return std::nullopt;
}

const HttpClient& defaultHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace q7

#pragma once
// HTTP(S) client (libcurl, or our own HTTP/1.1 over OpenSSL in the static
// build: see cmake/variants.cmake). A client carries its overall time limit
// (0 = none, like a default client); each request may cap the body it reads.
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace q7 {

// Takes a response body piece by piece as it arrives, instead of collecting
// it in HttpResponse::body (a download too large to hold in memory).
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The final response's status (after redirects), once, before any of its
  // body; for an empty body, once the transfer has ended. An error ends the
  // transfer and send() returns it unchanged.
  virtual Status head(long status) = 0;
  // The next piece of the body. An error ends the transfer and send()
  // returns it unchanged.
  virtual Status write(std::string_view piece) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t maxBody = std::numeric_limits<size_t>::max();  // bytes beyond are not read
  HttpBodySink* sink = nullptr;  // when set, the body goes here and HttpResponse::body stays empty
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // Case-insensitive lookup of the first header with this name.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
      : timeout_(timeout) {}
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& req) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// The platform's default client: no overall time limit.
const HttpClient& defaultHttpClient();

}  // namespace q7

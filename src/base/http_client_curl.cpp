// HttpClient::send over libcurl (the host build).
#include "base/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "base/gotext.h"

namespace q7 {
namespace {

// Runs one blocking libcurl transfer per send() call and gathers its result through two callbacks.
// This struct is the state they share: onHeader fills the response's header list, onBody delivers
// body bytes to the caller's sink or the response string, and streamHead makes sure the status
// reaches the sink before either body or return. The callbacks stop a transfer by returning 0, so
// send() reads the flags here afterwards to tell a refusal or a reached cap from a network
// failure.
struct Sink {
  HttpResponse* resp = nullptr;
  size_t maxBody = 0;
  CURL* curl = nullptr;
  HttpBodySink* stream = nullptr;  // the caller's sink, if any
  size_t received = 0;
  bool capped = false;
  bool headDone = false;
  std::optional<Error> streamError;  // what the caller's sink refused with
};

// Hands the final status to the caller's sink once; false when it refused.
bool streamHead(Sink* s, long status) {
  if (!s->stream || s->headDone) return true;
  s->headDone = true;
  if (auto st = s->stream->head(status); !st) {
    s->streamError = st.error();
    return false;
  }
  return true;
}

size_t onBody(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t n = size * nmemb;
  if (s->stream && !s->headDone) {
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!streamHead(s, status)) return 0;
  }
  // Cannot wrap, because received grows by at most room. With maxBody 10 and 8 received, a piece
  // of 5 gives room 2: two bytes are kept and capped is set.
  size_t room = s->maxBody - s->received;
  size_t take = n > room ? room : n;
  if (take > 0) {
    if (s->stream) {
      if (auto st = s->stream->write(std::string_view(ptr, take)); !st) {
        s->streamError = st.error();
        return 0;
      }
    } else {
      s->resp->body.append(ptr, take);
    }
    s->received += take;
  }
  if (n > room) {
    s->capped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  return n;
}

size_t onHeader(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (line.starts_with("HTTP/")) {
    s->resp->headers.clear();  // a new response (after 1xx or a redirect)
    return n;
  }
  // The blank line that ends a head has no colon and so adds nothing.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    s->resp->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  return n;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  static std::once_flag init;
  // curl_global_init must run before other libcurl use, and call_once keeps concurrent first
  // requests from racing on it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return fail("http: cannot create client");
  HttpResponse resp;
  Sink sink;
  sink.resp = &resp;
  sink.maxBody = req.maxBody;
  sink.curl = c;
  sink.stream = req.sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (timeout_.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
    // req.body has to live until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  // Checked before rc, since a refusal by the sink also shows up as CURLE_WRITE_ERROR and would
  // lose its own error.
  if (sink.streamError) return fail(*sink.streamError);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped)) {
    std::string msg = std::string(req.method) + " " + req.url + ": " +
                      (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return fail(Error(msg, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::None));
  }
  // An empty body never reaches onBody, so the sink gets its status here; after a body this call
  // does nothing.
  if (!streamHead(&sink, resp.status)) return fail(*sink.streamError);
  return resp;
}

}  // namespace q7

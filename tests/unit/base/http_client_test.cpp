// The HTTP client against a small HTTP/1.1 server on loopback. Both client
// implementations (libcurl and the static build's own) must pass these.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"

using namespace std::chrono_literals;

namespace q7 {
namespace {

// One request as the server read it: head holds the request line and headers without the closing
// blank line.
struct SeenRequest {
  std::string method, path, head, body;
};

// Answers each connection with the raw bytes its handler returns for the
// request's path, then closes it. An unknown path is left unanswered.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // Port 0 lets the kernel pick a free port, which is read back for url(). The thread starts in
  // the constructor body, when all members exist: serve() also uses mu_ and seen_, which are
  // declared after thread_.
  explicit LoopbackServer(std::map<std::string, Handler> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters: the flag ends the loop, join waits for a request in progress, and only
    // then is the descriptor closed, so serve() does not poll a closed one.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, as the server thread may append meanwhile.
  std::vector<SeenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_; a blocking accept could keep the destructor
      // waiting forever.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are handled one after another on this thread, so an unanswered request holds
      // up later ones until its client leaves.
      handle(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t headEnd;
    // The head can arrive in pieces, so bytes are collected until the blank line. A client that
    // closes before that leaves no entry in seen_.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest r;
    r.head = in.substr(0, headEnd);
    r.method = r.head.substr(0, r.head.find(' '));
    // For "GET /plain HTTP/1.1" the method has 3 characters, the path starts at 4 and the next
    // space is at 10, so the length is 10 - 3 - 1 = 6.
    r.path = r.head.substr(r.method.size() + 1, r.head.find(' ', r.method.size() + 1) - r.method.size() - 1);
    // Part of the body may have come with the head; the loop below fetches only what is still
    // lacking.
    r.body = in.substr(headEnd + 4);
    if (auto cl = r.head.find("Content-Length: "); cl != std::string::npos) {
      // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
      // digits.
      size_t want = std::stoul(r.head.substr(cl + 16));
      while (r.body.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.body.append(buf, static_cast<size_t>(n));
      }
    }
    {
      // Recorded before the reply is sent, so a test that has its response also finds the request
      // in seen().
      std::lock_guard lk(mu_);
      seen_.push_back(r);
    }
    auto it = routes_.find(r.path);
    // With MSG_DONTWAIT a silent client gives -1 and the loop goes on; it ends when recv returns
    // 0, the client's close, or when stop_ is set.
    if (it == routes_.end()) {  // hold the connection until the client gives up
      while (!stop_ && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) != 0) ::usleep(10000);
      return (void)::close(c);
    }
    // The close after the reply is part of the answer: it marks the end of the body in
    // /until-close and cuts /short off after 3 of its 10 bytes.
    std::string out = it->second(r);
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::map<std::string, Handler> routes_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

HttpRequest request(std::string method, std::string url, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

LoopbackServer::Handler fixed(std::string raw) {
  return [raw](const SeenRequest&) { return raw; };
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Replies are raw bytes so that each route fixes one framing or redirect. In /chunked the sizes
  // 5, 1 and 5 count "hello", a space and "world"; the chunk extension and the trailer must not
  // show up in the body.
  LoopbackServer server{{
      {"/plain", fixed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Test: v\r\n\r\nhello")},
      {"/chunked", fixed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n")},
      {"/until-close", fixed("HTTP/1.0 200 OK\r\n\r\nall of it")},
      {"/continue", fixed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")},
      {"/missing", fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")},
      {"/echo", [](const SeenRequest& r) {
         // Reports the method and body that arrived, so the redirect cases can tell whether the
         // request changed on the way; a GET without a body gives "GET " with the space.
         std::string b = r.method + " " + r.body;
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
       }},
      {"/r302", fixed("HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 0\r\n\r\n")},
      {"/dir/r-relative", fixed("HTTP/1.1 301 Moved\r\nLocation: ../echo\r\nContent-Length: 0\r\n\r\n")},
      {"/r303", fixed("HTTP/1.1 303 See Other\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n")},
      {"/r307", fixed("HTTP/1.1 307 Temporary\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n")},
      {"/loop", fixed("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")},
      {"/short", fixed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
  }};
  HttpClient client{5s};

  // The method keeps its default, which the failure test below expects to read as GET. SIZE_MAX
  // stands for no cap on the body.
  Result<HttpResponse> get(const std::string& path, size_t maxBody = SIZE_MAX) {
    HttpRequest r;
    r.url = server.url(path);
    r.maxBody = maxBody;
    return client.send(r);
  }
};

TEST_F(HttpClientTest, ReadsBodiesOfEveryFraming) {
  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/plain", 200, "hello"},
      {"/chunked", 200, "hello world"},
      {"/until-close", 200, "all of it"},
      {"/continue", 201, "ok"},
      {"/missing", 404, "nope"},  // a status is an answer, not an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(HttpClientTest, HeadersAreFoundWhateverTheirCase) {
  auto r = get("/plain");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header("x-test"), "v");
  // An absent header is nullopt, which callers can tell from an empty value.
  EXPECT_EQ(r->header("X-Missing"), std::nullopt);
}

TEST_F(HttpClientTest, BodyCapStopsReadingWithoutError) {
  // The cap of 4 bytes counts the decoded body, so chunk sizes do not use it up, and "all of it"
  // becomes "all " with its space. A body cut by the cap is a success, unlike one the server cuts
  // short.
  for (auto [path, want] : {std::pair{"/plain", "hell"}, {"/chunked", "hell"}, {"/until-close", "all "}}) {
    SCOPED_TRACE(path);
    auto r = get(path, 4);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(HttpClientTest, HeadReadsNoBodyAndPostSendsOne) {
  // The route ignores the method and sends its five body bytes even to HEAD, so the empty body
  // shows that the client leaves them out.
  HttpRequest head = request("HEAD", server.url("/plain"));
  auto h = client.send(head);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");

  HttpRequest post = request("POST", server.url("/echo"), "{\"a\":1}");
  post.headers = {{"Content-Type", "application/json"}};
  auto p = client.send(post);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->body, "POST {\"a\":1}");
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().head.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(HttpClientTest, FollowsRedirects) {
  // A relative Location is resolved against the request's path: "../echo" seen from
  // "/dir/r-relative" is "/echo".
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/r302", "hello"},
      {"GET", "/dir/r-relative", "GET "},
      {"POST", "/r303", "GET "},      // 303 turns into GET without the body
      {"POST", "/r307", "POST data"},  // 307 repeats the request as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest r = request(c.method, server.url(c.path), std::string(c.method) == "POST" ? "data" : "");
    auto resp = client.send(r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
  }
  // The route points to itself, so following it has to stop at some point, and with an error
  // rather than with the last 302.
  auto loop = get("/loop");
  EXPECT_FALSE(loop);
}

TEST_F(HttpClientTest, FailuresAreErrorsNamingTheRequest) {
  // Ten bytes are announced, three arrive and the connection closes: that must be an error, not a
  // shorter body.
  auto shortBody = get("/short");
  ASSERT_FALSE(shortBody);
  EXPECT_TRUE(shortBody.error().message().starts_with("GET " + server.url("/short") + ": "))
      << shortBody.error().message();

  // A port nobody listens on: bind one and close it again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  HttpRequest refused = request("GET", "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/");
  // A refused connection must stay distinct from a timeout, since both are failures to get an
  // answer.
  auto r = client.send(refused);
  ASSERT_FALSE(r);
  EXPECT_FALSE(hasKind(r.error(), ErrorKind::Timeout)) << r.error().message();

  // A URL with a scheme other than HTTP must fail too.
  HttpRequest bad = request("GET", "ftp://127.0.0.1/");
  EXPECT_FALSE(client.send(bad));
}

TEST_F(HttpClientTest, TimeLimitEndsAnUnansweredRequest) {
  // Uses its own client, as the fixture's would wait up to 5 s. /never has no route, so the server
  // keeps the connection open and silent.
  HttpClient quick(300ms);
  HttpRequest r = request("GET", server.url("/never"));
  auto resp = quick.send(r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(hasKind(resp.error(), ErrorKind::Timeout)) << resp.error().message();
}

}  // namespace
}  // namespace q7

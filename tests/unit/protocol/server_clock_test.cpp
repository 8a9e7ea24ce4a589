#include "protocol/server_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace q7 {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

WallTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return WallTime(sys_days(year{y} / month{m} / day{d})) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(HTTPDate, ThreeForms) {
  WallTime want = utc(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_EQ(parseHTTPDate("Sun Nov 16 08:49:37 1994"), utc(1994, 11, 16, 8, 49, 37));
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-30 00:00:00 GMT"), utc(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(parseHTTPDate("sun, 06 nov 1994 8:49:37 GMT"), utc(1994, 11, 6, 8, 49, 37));

  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",    // IMF-fixdate is GMT only
      "Sun, 6 Nov 1994 08:49:37 GMT",     // two-digit day
      "Sun, 31 Feb 1994 08:49:37 GMT",    // no such day
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT x",  // trailing text
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "1994-11-06T08:49:37Z",
  };
  for (const char* s : bad) EXPECT_FALSE(parseHTTPDate(s)) << s;
}

// Four-digit years reach far beyond what a nanosecond time point holds; such
// dates used to overflow into a wrong time instead of being refused.
TEST(HTTPDate, YearsBeyondTheClockRangeAreRefused) {
  EXPECT_EQ(parseHTTPDate("Fri, 31 Dec 2261 23:59:59 GMT"), utc(2261, 12, 31, 23, 59, 59));
  EXPECT_EQ(parseHTTPDate("Sat, 01 Jan 1678 00:00:00 GMT"), utc(1678, 1, 1, 0, 0, 0));
  for (const char* s : {"Sun, 06 Nov 9184 08:49:37 GMT", "Sat, 01 Jan 2262 00:00:00 GMT",
                        "Fri, 31 Dec 1677 23:59:59 GMT", "Mon Jan  1 00:00:00 9999", "Mon Jan  1 00:00:00 0000"})
    EXPECT_FALSE(parseHTTPDate(s)) << s;
}

// A loopback HTTP server that answers every request with the given header
// block and counts the requests.
class DateServer {
 public:
  explicit DateServer(std::string headers) : headers_(std::move(headers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DateServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  std::string lastMethod() const { return method_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      method_ = req.substr(0, req.find(' '));
      ++requests_;
      std::string resp = "HTTP/1.1 404 Not Found\r\n" + headers_ + "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  std::string headers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::string method_;
  std::thread thread_;
};

TEST(ServerClock, SyncSetsTheOffsetFromTheDateHeaderWhateverTheStatus) {
  DateServer srv("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  ManualClock local(utc(1994, 11, 6, 8, 40, 0));
  HttpClient http(ServerClock::kSyncLimit);
  ServerClock sc(local, {srv.url()}, http);

  EXPECT_FALSE(sc.fresh());
  EXPECT_EQ(sc.now(), local.now());  // offset 0 before any synchronisation
  sc.ensureSynced();
  EXPECT_EQ(srv.requests(), 1);
  EXPECT_EQ(srv.lastMethod(), "HEAD");
  EXPECT_TRUE(sc.fresh());
  EXPECT_EQ(sc.now(), utc(1994, 11, 6, 8, 49, 37));

  local.advance(29min);
  sc.ensureSynced();
  EXPECT_EQ(srv.requests(), 1);  // still fresh
  EXPECT_EQ(sc.now(), utc(1994, 11, 6, 9, 18, 37));

  local.advance(1min);
  EXPECT_FALSE(sc.fresh());
  sc.ensureSynced();
  EXPECT_EQ(srv.requests(), 2);
}

TEST(ServerClock, FailuresAreSilentAndKeepTheState) {
  DateServer good("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  DateServer noDate("");
  DateServer badDate("Date: yesterday\r\n");
  ManualClock local(utc(1994, 11, 6, 8, 49, 0));
  HttpClient http(ServerClock::kSyncLimit);

  ServerClock sc(local, {noDate.url(), badDate.url(), "http://127.0.0.1:1/"}, http);
  sc.ensureSynced();
  EXPECT_FALSE(sc.fresh());
  EXPECT_EQ(sc.offsetNanos(), 0);
  EXPECT_EQ(noDate.requests(), 1);
  EXPECT_EQ(badDate.requests(), 1);

  // The first source that works ends the attempt.
  sc.setSources({noDate.url(), good.url(), badDate.url()});
  sc.ensureSynced();
  EXPECT_TRUE(sc.fresh());
  EXPECT_EQ(sc.offsetNanos(), duration_cast<nanoseconds>(37s).count());
  EXPECT_EQ(badDate.requests(), 1);

  // A later failure keeps the offset it had.
  local.advance(31min);
  EXPECT_FALSE(sc.syncFrom(noDate.url()));
  EXPECT_EQ(sc.offsetNanos(), duration_cast<nanoseconds>(37s).count());
}

// A date whose distance from the local clock does not fit the offset is no
// usable answer: it must not wrap around into a wrong offset.
TEST(ServerClock, DateTooFarFromTheLocalClockIsRefused) {
  DateServer far("Date: Sat, 01 Jan 1678 00:00:00 GMT\r\n");
  ManualClock local(utc(2026, 1, 1, 0, 0, 0));
  HttpClient http(ServerClock::kSyncLimit);
  ServerClock sc(local, {far.url()}, http);
  EXPECT_FALSE(sc.syncFrom(far.url()));
  EXPECT_FALSE(sc.fresh());
  EXPECT_EQ(sc.offsetNanos(), 0);
}

TEST(ServerClock, ConcurrentCallersSynchroniseOnce) {
  DateServer srv("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  ManualClock local(utc(1994, 11, 6, 8, 49, 0));
  HttpClient http(ServerClock::kSyncLimit);
  ServerClock sc(local, {srv.url()}, http);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { sc.ensureSynced(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(srv.requests(), 1);
  EXPECT_TRUE(sc.fresh());
}

}  // namespace
}  // namespace q7

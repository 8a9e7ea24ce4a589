// HttpClient::send as our own HTTP/1.1 client over OpenSSL, for the static
// router build, where libcurl would drag in a dozen libraries. One connection
// per request ("Connection: close"), redirects followed like the libcurl
// build does (at most 10), the client's time limit over the whole exchange,
// redirects included.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/gotext.h"
#include "base/http_client.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "base/tls_roots.h"

namespace q7 {
namespace {

// Sends a request over a new connection for each hop and follows redirects in a loop. send() sets
// one deadline and calls exchange(), which parses the URL, dials, starts TLS on the Conn if
// needed, writes head and body, and then reads the answer through a Reader. Body bytes pass
// through readBody into a BodyOut, directly or one chunk at a time. A refusal by the caller's sink
// travels back apart from other errors, because send() puts method and URL in front of those but
// not of a refusal.
constexpr size_t kMaxHead = 64 * 1024;
// Counts redirects followed, so one send() makes at most 11 exchanges.
constexpr int kMaxRedirects = 10;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  // The authority without user info, keeping brackets and any port, as the Host header needs it.
  std::string hostHeader;
  std::string path;  // path and query, at least "/"
};

Result<Target> parseTarget(const std::string& url) {
  Target t;
  std::string_view rest = url;
  auto sep = rest.find("://");
  if (sep == std::string_view::npos) return fail("unsupported URL: " + url);
  std::string scheme(rest.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return fail("unsupported protocol scheme \"" + scheme + "\"");
  rest.remove_prefix(sep + 3);
  // A query or fragment may follow the host with no slash between, so all three characters end the
  // authority.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.hostHeader = std::string(authority);
  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL host: " + url);
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("invalid URL host: " + url);
      portText = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (t.host.empty()) return fail("no host in URL: " + url);
  t.port = t.tls ? 443 : 80;
  if (!portText.empty()) {
    // The whole text must be consumed: 80x fails on the leftover x, and a number too large for int
    // fails through ec.
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), t.port);
    if (ec != std::errc{} || p != portText.data() + portText.size() || t.port < 1 || t.port > 65535)
      return fail("invalid port in URL: " + url);
  } else if (authority.ends_with(':')) {
    // "host:" is accepted with the scheme's default port, and the bare colon is kept out of the
    // Host header.
    t.hostHeader.pop_back();
  }
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  t.path = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

// "." and ".." segments of a path resolved away (the query left alone).
std::string removeDotSegments(const std::string& target) {
  size_t q = target.find_first_of("?#");
  std::string path = target.substr(0, q), rest = q == std::string::npos ? "" : target.substr(q);
  // Works as a stack: a name is pushed and ".." pops, doing nothing at the root. "/a/b/../c/."
  // leaves a and c, and since the last segment was a dot the result is "/a/c/". Empty segments in
  // the middle are kept, so "/a//b" stays as it is.
  std::vector<std::string> segs;
  bool endsInDir = false;
  for (size_t i = 1; i <= path.size();) {  // path starts with '/'
    size_t j = std::min(path.find('/', i), path.size());
    std::string seg = path.substr(i, j - i);
    endsInDir = seg.empty() || seg == "." || seg == "..";
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!endsInDir || j < path.size()) {
      if (seg != ".") segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string joined;
  for (const auto& seg : segs) joined += "/" + seg;
  if (joined.empty() || endsInDir) joined += "/";
  return joined + rest;
}

// The URL a Location header points to, relative to the request's URL.
std::string resolveLocation(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  auto schemeEnd = base.find("://");
  // The base has already passed parseTarget in exchange(), so "://" is present and schemeEnd is a
  // real position.
  size_t hostEnd = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin = base.substr(0, hostEnd);
  if (loc.starts_with("//")) return base.substr(0, schemeEnd + 1) + loc;
  if (loc.starts_with('/')) return origin + removeDotSegments(loc);
  std::string path = hostEnd == std::string::npos ? "/" : base.substr(hostEnd);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + removeDotSegments(path.substr(0, path.rfind('/') + 1) + loc);
}

// Built on first use and shared by all connections of the process. A null result is kept as well,
// and startTLS turns it into an error.
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = newVerifyingClientContext();
  return ctx;
}

// One connection, plain or TLS, over a non-blocking socket with deadlines.
class Conn {
 public:
  explicit Conn(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}
  // Runs before sock_ is destroyed, so the descriptor is still open while the TLS state goes.
  // SSL_set_fd does not hand over ownership; closing stays with the Socket.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }

  // Must succeed before the first read or writeAll of an https exchange. Once ssl_ is set, both go
  // through OpenSSL.
  Status startTLS(const std::string& host) {
    SSL_CTX* ctx = clientContext();
    if (!ctx || !(ssl_ = SSL_new(ctx))) return fail(opensslReason("tls setup"));
    bool ok = SSL_set_fd(ssl_, sock_->fd()) == 1;
    // An address is matched against the certificate's IP entries and sends no server name, because
    // SNI carries DNS names only. A name is both sent and checked.
    if (parseIP(host)) {
      ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      ok = ok && SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
    }
    if (!ok) return fail(opensslReason("tls setup"));
    for (;;) {
      // SSL_get_error also consults the thread's error queue, so an entry left by an earlier call
      // could make this result look like a failure.
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // OpenSSL decides which direction to wait for: a handshake step may need to read or to
        // write. The socket is non-blocking, so without this wait the loop would spin.
        if (auto w = sock_->wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w;
        continue;
      }
      // Names the certificate problem when there is one, in place of a general handshake failure.
      if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(v));
      }
      return fail(ioError(err, "tls: handshake failed"));
    }
  }

  // Returns 0 at the end of the stream on both paths: the socket reports it as an EndOfStream
  // error, TLS as a close notification.
  Result<size_t> read(uint8_t* buf, size_t n) {
    if (!ssl_) {
      auto r = sock_->read(buf, n);
      if (!r && r.error().kind() == ErrorKind::EndOfStream) return size_t{0};
      return r;
    }
    for (;;) {
      ERR_clear_error();
      // SSL_read takes an int length, so a larger request is cut to 1 GiB and the caller gets a
      // short read.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return static_cast<size_t>(r);
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = sock_->wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return fail(w.error());
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
      return fail(ioError(err, "tls: read failed"));
    }
  }

  Status writeAll(std::string_view data) {
    if (!ssl_) return sock_->writeAll(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    while (!data.empty()) {
      ERR_clear_error();
      // After a WANT result OpenSSL expects the same buffer again. data moves forward only by
      // accepted bytes, so the retry passes the same pointer and length.
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail(ioError(err, "tls: write failed"));
      if (auto w = sock_->wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) return w;
    }
    return {};
  }

 private:
  Error ioError(int err, const char* fallback) {
    // errno says something only for SSL_ERROR_SYSCALL; in other cases the reason comes from
    // OpenSSL's queue, with fallback passed along.
    if (err == SSL_ERROR_SYSCALL && errno != 0) return sysError("tls", errno);
    return Error(opensslReason(fallback));
  }

  std::unique_ptr<Socket> sock_;
  // Null on a plain connection; read and writeAll choose their path by it.
  SSL* ssl_ = nullptr;
};

// Buffered reading of the response: head lines, then the body.
class Reader {
 public:
  explicit Reader(Conn& c) : c_(c) {}

  // One line without its CRLF; "unexpected EOF" when the stream ends first.
  Result<std::string> line(size_t limit) {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      // Checked only while no newline is buffered, which bounds the buffer to limit plus one fill.
      // A longer line that is already complete is still returned.
      if (buf_.size() - pos_ > limit) return fail("response head too large");
      auto n = fill();
      if (!n) return fail(n.error());
      if (*n == 0) return fail(Error("unexpected EOF", ErrorKind::EndOfStream));
    }
  }

  // Appends up to n bytes; 0 at the end of the stream.
  Result<size_t> some(std::string& out, size_t n) {
    // Body bytes that arrived along with the head are served before the connection is read again.
    // n must be above zero, since a result of 0 means end of stream.
    if (pos_ == buf_.size()) {
      auto r = fill();
      if (!r || *r == 0) return r;
    }
    size_t take = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    return take;
  }

 private:
  // Drops the consumed bytes and moves the rest to the front, so offsets into buf_ do not survive
  // a call. The second resize trims to what was read, leaving no filler after an error or at the
  // end.
  Result<size_t> fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 16384);
    auto r = c_.read(reinterpret_cast<uint8_t*>(buf_.data() + old), 16384);
    buf_.resize(old + (r ? *r : 0));
    return r;
  }

  // Not owned: the Conn has to outlive the Reader, which exchange() ensures by declaring it first.
  Conn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

// Other 3xx codes, such as 300 and 304, go back to the caller as final answers.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a body goes: collected in a string, or handed piece by piece to the
// caller's sink. `size` counts what was taken either way.
struct BodyOut {
  // Must be set whenever sink is null, as readBody then appends through it.
  std::string* str = nullptr;
  HttpBodySink* sink = nullptr;
  std::string piece;  // the sink's staging buffer
  size_t size = 0;
  std::optional<Error> sinkError;  // what the sink refused with
};

// Reads exactly n bytes into out, or to the end of the stream when n is
// unknown; stops (without error) once out holds `cap` bytes.
Status readBody(Reader& rd, BodyOut& out, std::optional<size_t> n, size_t cap, bool& capped) {
  // An unknown length becomes the largest size_t, so the loop ends by end of stream, the cap or an
  // error.
  size_t want = n.value_or(std::numeric_limits<size_t>::max());
  while (want > 0) {
    // Tested only while bytes are still wanted. With n and cap both 10, the loop ends with capped
    // false; with n at 11 it stops after 10 bytes and sets it.
    if (out.size >= cap) {
      capped = true;
      return {};
    }
    std::string& into = out.sink ? out.piece : *out.str;
    if (out.sink) out.piece.clear();
    // Both want and the room under the cap are above zero here, so a result of 0 can only mean
    // that the stream ended.
    auto got = rd.some(into, std::min({want, cap - out.size, size_t{1} << 20}));
    if (!got) return fail(got.error());
    if (*got == 0) {
      // With a known length, an early end means a truncated body; with an unknown one, the close
      // is what marks the end.
      if (n) return fail(Error("unexpected EOF", ErrorKind::EndOfStream));
      return {};
    }
    if (out.sink) {
      if (auto st = out.sink->write(out.piece); !st) {
        // Kept apart from the returned status so that send() can tell a refusal from a read error.
        out.sinkError = st.error();
        return fail(st.error());
      }
    }
    out.size += *got;
    want -= *got;
  }
  return {};
}

// A chunked body: each chunk's bytes go through readBody; trailers are read
// and dropped.
Status readChunked(Reader& rd, BodyOut& out, size_t cap, bool& capped) {
  for (;;) {
    auto sizeLine = rd.line(1024);
    if (!sizeLine) return fail(sizeLine.error());
    std::string_view t = *sizeLine;
    // Extensions after the semicolon are ignored: "1a;x=y" is read as hexadecimal 1a, a chunk of
    // 26 bytes.
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    size_t size = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), size, 16);
    if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return fail("malformed chunk size");
    if (size == 0) {
      for (;;) {  // trailers up to the empty line
        auto trailer = rd.line(kMaxHead);
        if (!trailer) return fail(trailer.error());
        if (trailer->empty()) return {};
      }
    }
    // At the cap this returns success in the middle of a chunk. The connection is not reused, so
    // the rest need not be read.
    if (auto s = readBody(rd, out, size, cap, capped); !s || capped) return s;
    // The chunk's data is followed by its own line end. Anything before it means the announced
    // size did not match the data.
    auto crlf = rd.line(2);
    if (!crlf) return fail(crlf.error());
    if (!crlf->empty()) return fail("malformed chunk end");
  }
}

// sinkError receives what the caller's sink refused with, so that send()
// can return it unchanged.
Result<HttpResponse> exchange(const std::string& method, const std::string& url, const HttpRequest& req,
                              const std::string& body, SteadyTime deadline, std::optional<Error>& sinkError) {
  auto t = parseTarget(url);
  if (!t) return fail(t.error());
  DialOptions dopts;
  if (deadline != SteadyTime{}) {
    // Dialling gets what earlier hops left of the time. Less than a millisecond rounds to zero and
    // counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(timeoutError());
    dopts.timeout = left;
  }
  auto sock = dialTCP(t->host, t->port, dopts);
  if (!sock) return fail(sock.error());
  (*sock)->setDeadline(deadline);
  // Takes over the socket, so every return below closes the connection.
  Conn conn(std::move(*sock));
  if (t->tls)
    if (auto s = conn.startTLS(t->host); !s) return fail(s.error());

  std::string head = method + " " + t->path + " HTTP/1.1\r\nHost: " + t->hostHeader + "\r\n";
  bool hasAccept = false;
  for (const auto& [k, v] : req.headers) {
    head += k + ": " + v + "\r\n";
    hasAccept = hasAccept || equalFoldASCII(k, "Accept");
  }
  if (!hasAccept) head += "Accept: */*\r\n";
  // Uses this hop's body, which a redirect may have emptied. An empty POST or PUT still announces
  // length 0, so the server does not wait for more.
  if (!body.empty() || method == "POST" || method == "PUT") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (auto s = conn.writeAll(head + body); !s) return fail(s.error());

  Reader rd(conn);
  HttpResponse resp;
  for (;;) {  // interim 1xx answers come before the real one
    auto status = rd.line(kMaxHead);
    if (!status) return fail(status.error());
    std::string_view sl = *status;
    // "HTTP/1.1 200" is exactly 12 characters: eight of version, a space at index 8 and the code
    // at 9 to 11. The reason text may be absent.
    if (!sl.starts_with("HTTP/1.") || sl.size() < 12 || sl[8] != ' ') return fail("malformed HTTP status line");
    int code = 0;
    auto [p, ec] = std::from_chars(sl.data() + 9, sl.data() + 12, code);
    if (ec != std::errc{} || p != sl.data() + 12) return fail("malformed HTTP status code");
    resp.status = code;
    // Fields of an interim answer must not mix with those of the final one.
    resp.headers.clear();
    size_t headBytes = 0;
    for (;;) {
      auto l = rd.line(kMaxHead);
      if (!l) return fail(l.error());
      if (l->empty()) break;
      // Bounds the sum of the header lines, where the limit given to line() bounds a single
      // unfinished one.
      if ((headBytes += l->size()) > kMaxHead) return fail("response head too large");
      auto colon = l->find(':');
      if (colon == std::string::npos) continue;
      resp.headers.emplace_back(trimmed(std::string_view(*l).substr(0, colon)),
                                trimmed(std::string_view(*l).substr(colon + 1)));
    }
    // 100, 102 and 103 go round again. 101 leaves the loop because no further HTTP answer follows
    // a protocol switch.
    if (code < 100 || code >= 200 || code == 101) break;
  }

  bool capped = false;
  // A redirect's own body is never the caller's: only the final answer goes
  // to the sink, after its status.
  BodyOut out;
  out.str = &resp.body;
  if (req.sink && !(isRedirect(resp.status) && resp.header("Location"))) {
    out.sink = req.sink;
    // Called before the no-body return below, so the sink learns the status even of a HEAD or 204
    // answer.
    if (auto st = req.sink->head(resp.status); !st) {
      sinkError = st.error();
      return fail(st.error());
    }
  }
  // These answers have no body whatever their headers say. A HEAD answer may give the length of
  // the GET body, and waiting for it would end in "unexpected EOF".
  if (method == "HEAD" || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200))
    return resp;
  auto te = resp.header("Transfer-Encoding");
  // Tested before Content-Length because chunked framing takes precedence when both are present.
  if (te && te->find("chunked") != std::string::npos) {
    if (auto s = readChunked(rd, out, req.maxBody, capped); !s) {
      sinkError = out.sinkError;
      return fail(s.error());
    }
    return resp;
  }
  // Stays empty without the header, and the body then runs until the server closes.
  std::optional<size_t> length;
  if (auto cl = resp.header("Content-Length")) {
    size_t v = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec != std::errc{} || p != cl->data() + cl->size()) return fail("malformed Content-Length");
    length = v;
  }
  if (auto s = readBody(rd, out, length, req.maxBody, capped); !s) {
    sinkError = out.sinkError;
    return fail(s.error());
  }
  return resp;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  SteadyTime deadline{};
  // Set once before the loop, so following redirects does not extend the limit.
  if (timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + timeout_;
  // Copies, because a redirect can change all three while req stays as the caller passed it.
  std::string method = req.method, url = req.url, body = req.body;
  for (int redirects = 0;; ++redirects) {
    std::optional<Error> sinkError;
    auto r = exchange(method, url, req, body, deadline, sinkError);
    if (!r && sinkError) return fail(*sinkError);
    if (!r) {
      // One flat error, as the libcurl build gives: its text, whether it
      // was the time limit, and the system error behind it.
      const Error& e = r.error();
      int sysErrno = 0;
      // Takes the first non-zero errno from the outermost error inwards.
      for (const Error* c = &e; c && !sysErrno; c = c->cause()) sysErrno = c->sysErrno();
      return fail(Error(method + " " + url + ": " + e.message(),
                        hasKind(e, ErrorKind::Timeout) ? ErrorKind::Timeout : ErrorKind::None, sysErrno));
    }
    auto loc = r->header("Location");
    if (!isRedirect(r->status) || !loc || loc->empty()) return r;
    // The counter starts at 0, so ten redirects are followed and an eleventh becomes an error.
    if (redirects == kMaxRedirects)
      return fail(Error(method + " " + url + ": stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    // As browsers and libcurl do: a 303, or a 301/302 after a POST, goes on
    // with GET and no body; 307 and 308 repeat the request as it was.
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      // exchange() derives Content-Length from this string, so the GET that follows announces no
      // length.
      body.clear();
    }
    // The new URL also becomes the base for the next relative Location.
    url = resolveLocation(url, *loc);
  }
}

}  // namespace q7

/*
 * Runs a TLS client session over a non-blocking socket and presents it as a DataStream. Each
 * operation makes one OpenSSL call under a mutex, and when that call wants the socket readable or
 * writable, it drops the mutex, waits on the socket and tries again. A reader and a writer on
 * different threads can therefore share one session. The factory sets up the peer name check and
 * completes the handshake before handing the stream out, so callers never see an unverified one.
 */
#include "protocol/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <mutex>

#include "base/tls_roots.h"

namespace q7 {
namespace {

SSL_CTX* clientContext() {
  // Built once on first use, with thread-safe static initialisation, and shared by all
  // connections. A null result is kept too.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = newVerifyingClientContext();
    if (!c) return c;
    // A write may take only part of the bytes, which writeAllStream() continues from, and a retry
    // may pass the same data at another address.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read ahead into a buffer of several records: one system call brings
    // in what the socket holds instead of a header read and a body read
    // per record.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_read_buffer_len(c, 131072);
    return c;
  }();
  return ctx;
}

class TLSStream final : public DataStream {
 public:
  TLSStream(std::unique_ptr<Socket> sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {}
  ~TLSStream() override {
    // Must come before SSL_free, because close() still uses ssl_ for its shutdown message.
    close();
    SSL_free(ssl_);
  }

  Status handshake() {
    for (;;) {
      int r, err;
      {
        std::lock_guard lk(mu_);
        // SSL_get_error also looks at the thread's error queue, so an old entry left by another
        // call would misclassify this result.
        ERR_clear_error();
        r = SSL_connect(ssl_);
        err = SSL_get_error(ssl_, r);
        if (r == 1) return {};
        // Picked out first so that the caller learns the certificate problem rather than a general
        // handshake failure.
        if (err == SSL_ERROR_SSL && SSL_get_verify_result(ssl_) != X509_V_OK) {
          long v = SSL_get_verify_result(ssl_);
          ERR_clear_error();
          return fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(v));
        }
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail(ioError(err, "handshake failed"));
      if (auto w = waitFor(err); !w) return w;
    }
  }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    for (;;) {
      if (sock_->closed()) return fail(closedError());
      int r, err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        // OpenSSL takes an int length, so a 3 GiB request is cut to 1 GiB; the caller sees a short
        // read.
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = SSL_get_error(ssl_, r);
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return fail(Error("EOF", ErrorKind::EndOfStream));
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail(ioError(err, "read failed"));
      // Either direction can be wanted, since TLS may have to send protocol data during a read.
      // The lock is already released, so a writer can go on meanwhile.
      if (auto w = waitFor(err); !w) return fail(w.error());
    }
  }

  size_t readNoWait(uint8_t* buf, size_t n) override {
    if (sock_->closed()) return 0;
    std::lock_guard lk(mu_);
    ERR_clear_error();
    // The non-blocking socket makes this return at once. An error is cleared from the queue and
    // reported as 0 bytes.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return static_cast<size_t>(r);
    ERR_clear_error();
    return 0;
  }

  Result<size_t> write(const uint8_t* buf, size_t n) override {
    for (;;) {
      if (sock_->closed()) return fail(closedError());
      int r, err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = SSL_get_error(ssl_, r);
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail(ioError(err, "write failed"));
      if (auto w = waitFor(err); !w) return fail(w.error());
    }
  }

  void setDeadline(SteadyTime t) override { sock_->setDeadline(t); }

  Status close() override {
    std::call_once(closeOnce_, [this] {
      {
        // Best effort close_notify; the socket is non-blocking, so this
        // never waits for the peer.
        std::lock_guard lk(mu_);
        ERR_clear_error();
        // Shutting down in mid-handshake is an error in OpenSSL, so the message is sent only on an
        // established session.
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      // Closing the socket also ends waits in progress. Later callers get this stored result, and
      // concurrent ones wait in call_once until it is set.
      closeResult_ = sock_->close();
    });
    return closeResult_;
  }

  std::optional<IPAddr> remoteIP() const override { return sock_->remoteIP(); }

 private:
  Status waitFor(int err) {
    if (err == SSL_ERROR_WANT_READ) return sock_->wait(POLLIN);
    if (err == SSL_ERROR_WANT_WRITE) return sock_->wait(POLLOUT);
    return {};
  }
  Error ioError(int err, const char* fallback) {
    // Checked first, so that a local close() during an operation reads as closed and not as
    // whatever error the call ran into.
    if (sock_->closed()) return closedError();
    // With errno 0 there was no system error: the peer ended the connection without close_notify,
    // reported below as end of stream.
    if (err == SSL_ERROR_SYSCALL && errno != 0) return sysError("tls", errno);
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) return Error("EOF", ErrorKind::EndOfStream);
    return Error(opensslReason(fallback));
  }

  std::unique_ptr<Socket> sock_;
  SSL* ssl_;
  std::mutex mu_;  // one OpenSSL call at a time; never held while waiting
  std::once_flag closeOnce_;
  Status closeResult_;
};

}  // namespace

Result<std::unique_ptr<DataStream>> tlsClient(std::unique_ptr<Socket> sock, const std::string& serverName) {
  SSL_CTX* ctx = clientContext();
  if (!ctx) return fail(opensslReason("tls context"));
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return fail(opensslReason("tls session"));
  bool isIP = parseIP(serverName).has_value();
  bool ok = SSL_set_fd(ssl, sock->fd()) == 1;
  // An IP literal is matched against the certificate's address entries and sends no server name; a
  // host name is both sent and checked.
  if (isIP) {
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
  } else {
    ok = ok && SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 && SSL_set1_host(ssl, serverName.c_str()) == 1;
  }
  if (!ok) {
    // No stream owns ssl yet, so it is freed by hand; the socket goes with its unique_ptr.
    SSL_free(ssl);
    return fail(opensslReason("tls setup"));
  }
  // From here the stream owns both the socket and ssl, and its destructor releases them on the
  // failure path too.
  auto s = std::make_unique<TLSStream>(std::move(sock), ssl);
  if (auto h = s->handshake(); !h) {
    s->close();
    return fail(h.error());
  }
  return std::unique_ptr<DataStream>(std::move(s));
}

}  // namespace q7

#pragma once
// Fixtures for the authorization tests: a P-256 key that signs manifests the
// way the service does, and a loopback HTTP server whose answer a test sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "authority/json_value.h"
#include "authority/manifest.h"
#include "base/crypto.h"

namespace q7::testing {

class ManifestKey {
 public:
  ManifestKey() {
    key_ = EVP_EC_gen("P-256");
    if (!key_) throw std::runtime_error("cannot generate a P-256 key");
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_, &der);
    if (n <= 0) throw std::runtime_error("cannot encode the public key");
    pubB64_ = base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  ~ManifestKey() { EVP_PKEY_free(key_); }
  ManifestKey(const ManifestKey&) = delete;
  ManifestKey& operator=(const ManifestKey&) = delete;

  const std::string& pubB64() const { return pubB64_; }

  // base64 of a DER ECDSA signature over SHA-256(message).
  std::string signB64(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(80, '\0');
    size_t len = sig.size();
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    sig.resize(len);
    return base64Encode(sig);
  }

  // The document with a valid top-level "signature".
  JsonValue sign(JsonValue doc) const {
    doc.erase("signature");
    doc.set("signature", JsonValue::string(signB64(canonicalSignedPayload(doc))));
    return doc;
  }
  // Decodes `json`, signs it and returns it as indented text.
  std::string signText(std::string_view json) const {
    auto doc = DecodeJSONMap(json);
    if (!doc) throw std::runtime_error("bad fixture JSON: " + doc.error().message());
    return encodeIndentedJSON(sign(std::move(*doc)));
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pubB64_;
};

// One-request-per-connection HTTP/1.1 server on 127.0.0.1. Every request is
// answered with the current status and body; the server counts requests and
// keeps the head of the last one.
class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void respond(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url(std::string_view path = "/.well-known/q7/infra.json") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return requests_.load(); }
  std::string lastRequestHead() const {
    std::lock_guard lk(mu_);
    return lastHead_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (!head.contains("\r\n\r\n")) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lk(mu_);
        lastHead_ = head;
        out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      ++requests_;
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client may stop reading at its cap
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string lastHead_;
  std::thread thread_;
};

}  // namespace q7::testing

#pragma once
// The TLS 1.3 server role of the tests' QUIC server, on the same library as
// the client's handshake (Q7_QUIC_TLS): handshake bytes in and out per level
// (0 Initial, 1 Handshake, 2 1-RTT), secrets out, transport parameters both
// ways, a session ticket after the handshake; optionally one cipher suite only.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/packet_protection_suite.h"

#if Q7_TEST_TLS_WOLFSSL
#include <wolfssl/wolfcrypt/settings.h>
#include <wolfssl/ssl.h>
#include <wolfssl/quic.h>
#else
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

namespace q7::quic::test {

struct ServerTlsHooks {
  std::function<void(size_t level, CipherSuite, const uint8_t* rd, const uint8_t* wr, size_t n)> secrets;
  std::function<void(size_t level, const uint8_t* data, size_t n)> out;
  std::function<std::vector<uint8_t>()> params;  // ours, asked for when the handshake needs them
  std::function<void(const uint8_t* data, size_t n)> clientParams;
};

#if Q7_TEST_TLS_WOLFSSL

class ServerTls {
 public:
  explicit ServerTls(ServerTlsHooks h) : h_(std::move(h)) {
    wolfSSL_Init();
    auto read = [](const char* path) {
      std::ifstream f(path, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    auto crt = read(Q7_TEST_QUIC_CERT), key = read(Q7_TEST_QUIC_KEY);
    ctx_ = wolfSSL_CTX_new(wolfTLSv1_3_server_method());
    wolfSSL_CTX_use_certificate_buffer(ctx_, crt.data(), long(crt.size()), WOLFSSL_FILETYPE_ASN1);
    wolfSSL_CTX_use_PrivateKey_buffer(ctx_, key.data(), long(key.size()), WOLFSSL_FILETYPE_ASN1);
    wolfSSL_CTX_set_quic_method(ctx_, &kMethod);
  }
  ~ServerTls() {
    reset();
    wolfSSL_CTX_free(ctx_);
  }
  void reset() {
    if (ssl_) wolfSSL_free(ssl_);
    ssl_ = nullptr;
    done_ = paramsSeen_ = false;
  }
  void start(std::optional<CipherSuite> only) {
    ssl_ = wolfSSL_new(ctx_);
    wolfSSL_set_ex_data(ssl_, 0, this);
    wolfSSL_set_accept_state(ssl_);
    if (only)
      wolfSSL_set_cipher_list(ssl_, *only == CipherSuite::Aes128Gcm   ? "TLS13-AES128-GCM-SHA256"
                                    : *only == CipherSuite::Aes256Gcm ? "TLS13-AES256-GCM-SHA384"
                                                                      : "TLS13-CHACHA20-POLY1305-SHA256");
    wolfSSL_UseALPN(ssl_, const_cast<char*>("q7core/1"), 8, WOLFSSL_ALPN_FAILED_ON_MISMATCH);
    wolfSSL_set_quic_use_legacy_codepoint(ssl_, 0);
    auto p = h_.params();
    wolfSSL_set_quic_transport_params(ssl_, p.data(), p.size());
  }
  // Returns whether the handshake is complete.
  bool write(size_t level, std::span<const uint8_t> data) {
    wolfSSL_provide_quic_data(ssl_, toLevel(level), data.data(), data.size());
    if (done_) return true;
    done_ = wolfSSL_quic_do_handshake(ssl_) == WOLFSSL_SUCCESS;
    if (!paramsSeen_) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      wolfSSL_get_peer_quic_transport_params(ssl_, &p, &n);
      if (p) {
        paramsSeen_ = true;
        h_.clientParams(p, n);
      }
    }
    return done_;
  }

 private:
  static WOLFSSL_ENCRYPTION_LEVEL toLevel(size_t li) {
    return li == 0 ? wolfssl_encryption_initial : li == 1 ? wolfssl_encryption_handshake : wolfssl_encryption_application;
  }
  static size_t fromLevel(WOLFSSL_ENCRYPTION_LEVEL l) {
    return l == wolfssl_encryption_initial ? 0 : l == wolfssl_encryption_handshake ? 1 : 2;
  }
  static ServerTls* self(WOLFSSL* s) { return static_cast<ServerTls*>(wolfSSL_get_ex_data(s, 0)); }
  static int secretsFn(WOLFSSL* s, WOLFSSL_ENCRYPTION_LEVEL l, const uint8_t* rd, const uint8_t* wr, size_t n) {
    if (l == wolfssl_encryption_early_data) return 1;
    int id = wolfSSL_get_current_cipher_suite(s) & 0xffff;
    CipherSuite suite = id == 0x1302 ? CipherSuite::Aes256Gcm : id == 0x1303 ? CipherSuite::ChaCha20Poly1305 : CipherSuite::Aes128Gcm;
    self(s)->h_.secrets(fromLevel(l), suite, rd, wr, n);
    return 1;
  }
  static int outFn(WOLFSSL* s, WOLFSSL_ENCRYPTION_LEVEL l, const uint8_t* data, size_t n) {
    self(s)->h_.out(fromLevel(l), data, n);
    return 1;
  }
  static int flushFn(WOLFSSL*) { return 1; }
  static int alertFn(WOLFSSL*, WOLFSSL_ENCRYPTION_LEVEL, uint8_t) { return 1; }
  static constexpr WOLFSSL_QUIC_METHOD kMethod = {&secretsFn, &outFn, &flushFn, &alertFn};

  ServerTlsHooks h_;
  WOLFSSL_CTX* ctx_ = nullptr;
  WOLFSSL* ssl_ = nullptr;
  bool done_ = false, paramsSeen_ = false;
};

#else

class ServerTls {
 public:
  explicit ServerTls(ServerTlsHooks h) : h_(std::move(h)) {
    gnutls_x509_privkey_init(&key_);
    gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt_);
    gnutls_x509_crt_set_version(crt_, 3);
    unsigned char serial[1] = {1};
    gnutls_x509_crt_set_serial(crt_, serial, 1);
    gnutls_x509_crt_set_activation_time(crt_, time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt_, time(nullptr) + 3600);
    gnutls_x509_crt_set_dn(crt_, "CN=q7.test", nullptr);
    gnutls_x509_crt_set_key(crt_, key_);
    gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0);
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_certificate_set_x509_key(cred_, &crt_, 1, key_);
  }
  ~ServerTls() {
    reset();
    gnutls_certificate_free_credentials(cred_);
    if (ticketKey_.data) gnutls_free(ticketKey_.data);
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
  }
  void reset() {
    if (s_) gnutls_deinit(s_);
    s_ = nullptr;
    done_ = false;
  }
  void start(std::optional<CipherSuite> only) {
    gnutls_init(&s_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_session_set_ptr(s_, this);
    std::string prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
    if (only)
      prio += *only == CipherSuite::Aes128Gcm   ? ":-CIPHER-ALL:+AES-128-GCM"
              : *only == CipherSuite::Aes256Gcm ? ":-CIPHER-ALL:+AES-256-GCM"
                                                : ":-CIPHER-ALL:+CHACHA20-POLY1305";
    gnutls_priority_set_direct(s_, prio.c_str(), nullptr);
    gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cred_);
    if (!ticketKey_.data) gnutls_session_ticket_key_generate(&ticketKey_);
    gnutls_session_ticket_enable_server(s_, &ticketKey_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("q7core/1")), 8};
    gnutls_alpn_set_protocols(s_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_secret_function(s_, &ServerTls::secretFn);
    gnutls_handshake_set_read_function(s_, &ServerTls::readFn);
    gnutls_transport_set_ptr(s_, s_);
    gnutls_transport_set_pull_function(s_, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
      gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EAGAIN);
      return -1;
    });
    gnutls_transport_set_push_function(s_, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t { return ssize_t(n); });
    gnutls_session_ext_register(s_, "quic_transport_parameters", 0x39, GNUTLS_EXT_TLS, &ServerTls::extRecv,
                                &ServerTls::extSend, nullptr, nullptr, nullptr,
                                GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  }
  // Returns whether the handshake is complete.
  bool write(size_t level, std::span<const uint8_t> data) {
    gnutls_handshake_write(s_, toLevel(level), data.data(), data.size());
    if (!done_ && gnutls_handshake(s_) == 0) done_ = true;
    return done_;
  }

 private:
  static gnutls_record_encryption_level_t toLevel(size_t li) {
    return li == 0 ? GNUTLS_ENCRYPTION_LEVEL_INITIAL
           : li == 1 ? GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE
                     : GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  static ServerTls* self(gnutls_session_t s) { return static_cast<ServerTls*>(gnutls_session_get_ptr(s)); }
  static int secretFn(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr,
                      size_t n) {
    CipherSuite suite = gnutls_cipher_get(s) == GNUTLS_CIPHER_AES_256_GCM        ? CipherSuite::Aes256Gcm
                        : gnutls_cipher_get(s) == GNUTLS_CIPHER_CHACHA20_POLY1305 ? CipherSuite::ChaCha20Poly1305
                                                                                  : CipherSuite::Aes128Gcm;
    size_t li = level == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE ? 1 : 2;
    self(s)->h_.secrets(li, suite, static_cast<const uint8_t*>(rd), static_cast<const uint8_t*>(wr), n);
    return 0;
  }
  static int readFn(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t,
                    const void* data, size_t n) {
    size_t li = level == GNUTLS_ENCRYPTION_LEVEL_INITIAL ? 0 : level == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE ? 1 : 2;
    self(s)->h_.out(li, static_cast<const uint8_t*>(data), n);
    return 0;
  }
  static int extRecv(gnutls_session_t s, const unsigned char* data, size_t n) {
    self(s)->h_.clientParams(data, n);
    return 0;
  }
  static int extSend(gnutls_session_t s, gnutls_buffer_t buf) {
    auto enc = self(s)->h_.params();
    gnutls_buffer_append_data(buf, enc.data(), enc.size());
    return int(enc.size());
  }

  ServerTlsHooks h_;
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t s_ = nullptr;
  gnutls_datum_t ticketKey_{};
  bool done_ = false;
};

#endif

}  // namespace q7::quic::test

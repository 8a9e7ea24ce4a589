// The QUIC client's TLS 1.3 handshake over wolfSSL's QUIC API, compiled into
// the executable (the static router build). wolfSSL hands out handshake bytes
// and secrets per level through a QUIC method table and carries the
// transport parameters in the extension 0x39 itself.
#include <wolfssl/wolfcrypt/settings.h>
#include <wolfssl/ssl.h>
#include <wolfssl/quic.h>

#include <mutex>

#include "base/netaddr.h"
#include "quic/tls_handshake.h"

namespace q7::quic {

struct TlsHandshake::Session {
  WOLFSSL_CTX* ctx = nullptr;
  WOLFSSL* ssl = nullptr;
  ~Session() {
    if (ssl) wolfSSL_free(ssl);
    if (ctx) wolfSSL_CTX_free(ctx);
  }
};

namespace {

// wolfSSL's global state (its RNG seeding, error queue) is set up once per
// process and never torn down: handshakes may run until the process ends.
Status initLibrary() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = wolfSSL_Init(); });
  if (rc != WOLFSSL_SUCCESS) return fail("quic tls: cannot initialise wolfSSL");
  return {};
}

EncryptionLevel fromWolf(WOLFSSL_ENCRYPTION_LEVEL l) {
  switch (l) {
    case wolfssl_encryption_initial: return EncryptionLevel::Initial;
    case wolfssl_encryption_handshake: return EncryptionLevel::Handshake;
    default: return EncryptionLevel::Application;
  }
}

WOLFSSL_ENCRYPTION_LEVEL toWolf(EncryptionLevel l) {
  switch (l) {
    case EncryptionLevel::Initial: return wolfssl_encryption_initial;
    case EncryptionLevel::Handshake: return wolfssl_encryption_handshake;
    case EncryptionLevel::Application: break;
  }
  return wolfssl_encryption_application;
}

std::string wolfError(WOLFSSL* ssl, int rc) {
  int err = wolfSSL_get_error(ssl, rc);
  char buf[WOLFSSL_MAX_ERROR_SZ];
  wolfSSL_ERR_error_string_n(static_cast<unsigned long>(err), buf, sizeof buf);
  return buf;
}

}  // namespace

struct TlsHandshake::Glue {
  static TlsHandshake* self(WOLFSSL* ssl) { return static_cast<TlsHandshake*>(wolfSSL_get_ex_data(ssl, 0)); }

  static int secrets(WOLFSSL* ssl, WOLFSSL_ENCRYPTION_LEVEL level, const uint8_t* rd, const uint8_t* wr, size_t size) {
    if (level == wolfssl_encryption_early_data) return 1;
    CipherSuite suite;
    // The suite's IANA number: 0x13 then 0x01..0x03 for TLS 1.3.
    switch (wolfSSL_get_current_cipher_suite(ssl) & 0xffff) {
      case 0x1301: suite = CipherSuite::Aes128Gcm; break;
      case 0x1302: suite = CipherSuite::Aes256Gcm; break;
      case 0x1303: suite = CipherSuite::ChaCha20Poly1305; break;
      default: return 0;
    }
    TlsHandshake* t = self(ssl);
    std::span<const uint8_t> r, w;
    if (rd) r = {rd, size};
    if (wr) w = {wr, size};
    if (t->cb_.secrets) t->cb_.secrets(fromWolf(level), suite, r, w);
    return 1;
  }

  static int handshakeData(WOLFSSL* ssl, WOLFSSL_ENCRYPTION_LEVEL level, const uint8_t* data, size_t len) {
    TlsHandshake* t = self(ssl);
    if (t->cb_.sendCrypto) t->cb_.sendCrypto(fromWolf(level), {data, len});
    return 1;
  }

  // CRYPTO frames leave with the connection's next packets anyway.
  static int flush(WOLFSSL*) { return 1; }

  static int alert(WOLFSSL* ssl, WOLFSSL_ENCRYPTION_LEVEL, uint8_t desc) {
    self(ssl)->alert_ = desc;
    return 1;
  }

  static constexpr WOLFSSL_QUIC_METHOD kMethod = {&secrets, &handshakeData, &flush, &alert};
};

TlsHandshake::~TlsHandshake() = default;

Result<std::unique_ptr<TlsHandshake>> TlsHandshake::client(const std::string& serverName,
                                                           const std::vector<std::string>& alpn,
                                                           std::vector<uint8_t> transportParams, Callbacks cb) {
  if (auto st = initLibrary(); !st) return fail(st.error());
  std::unique_ptr<TlsHandshake> t(new TlsHandshake());
  t->cb_ = std::move(cb);
  t->localParams_ = std::move(transportParams);
  t->s_ = std::make_unique<Session>();
  Session& s = *t->s_;
  s.ctx = wolfSSL_CTX_new(wolfTLSv1_3_client_method());
  if (!s.ctx) return fail("quic tls: init: out of memory");
  // Frames are authenticated by the session cipher; the certificate is not checked.
  wolfSSL_CTX_set_verify(s.ctx, WOLFSSL_VERIFY_NONE, nullptr);
  if (wolfSSL_CTX_set_quic_method(s.ctx, &Glue::kMethod) != WOLFSSL_SUCCESS) return fail("quic tls: quic method");
  s.ssl = wolfSSL_new(s.ctx);
  if (!s.ssl) return fail("quic tls: init: out of memory");
  wolfSSL_set_ex_data(s.ssl, 0, t.get());
  wolfSSL_set_connect_state(s.ssl);
  auto werr = [&](const char* what) { return fail(std::string("quic tls: ") + what + " refused"); };
  // SNI carries host names only, never address literals.
  if (!serverName.empty() && !parseIP(serverName)) {
    if (wolfSSL_UseSNI(s.ssl, WOLFSSL_SNI_HOST_NAME, serverName.data(), uint16_t(serverName.size())) != WOLFSSL_SUCCESS)
      return werr("server name");
  }
  if (!alpn.empty()) {
    // wolfSSL takes the protocol list as comma-separated text.
    std::string list;
    for (const auto& a : alpn) list += (list.empty() ? "" : ",") + a;
    if (wolfSSL_UseALPN(s.ssl, list.data(), unsigned(list.size()), WOLFSSL_ALPN_FAILED_ON_MISMATCH) != WOLFSSL_SUCCESS)
      return werr("alpn");
  }
  // RFC 9001's codepoint only, not the drafts' as well.
  wolfSSL_set_quic_use_legacy_codepoint(s.ssl, 0);
  if (wolfSSL_set_quic_transport_params(s.ssl, t->localParams_.data(), t->localParams_.size()) != WOLFSSL_SUCCESS)
    return werr("transport parameters extension");
  return t;
}

Status TlsHandshake::start() { return advance(); }

Status TlsHandshake::advance() {
  if (complete_) return {};
  WOLFSSL* ssl = s_->ssl;
  int rc = wolfSSL_quic_do_handshake(ssl);
  if (!peerParamsSeen_) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    wolfSSL_get_peer_quic_transport_params(ssl, &p, &n);
    if (p) {
      peerParams_.assign(p, p + n);
      peerParamsSeen_ = true;
    }
  }
  if (rc == WOLFSSL_SUCCESS) {
    complete_ = true;
    return {};
  }
  int err = wolfSSL_get_error(ssl, rc);
  if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) return {};
  std::string msg = wolfError(ssl, rc);
  if (!alert_) alert_ = 80;  // internal_error
  return fail("quic tls: handshake: " + msg);
}

Status TlsHandshake::receive(EncryptionLevel level, std::span<const uint8_t> data) {
  WOLFSSL* ssl = s_->ssl;
  if (wolfSSL_provide_quic_data(ssl, toWolf(level), data.data(), data.size()) != WOLFSSL_SUCCESS) {
    if (complete_) return {};  // post-handshake messages (tickets) are optional for us
    if (!alert_) alert_ = 10;  // unexpected_message
    return fail("quic tls: " + wolfError(ssl, 0));
  }
  if (complete_) {
    // Session tickets: read and dropped, nothing is resumed.
    (void)wolfSSL_process_quic_post_handshake(ssl);
    return {};
  }
  return advance();
}

std::string TlsHandshake::alpn() const {
  char* name = nullptr;
  unsigned short size = 0;
  if (wolfSSL_ALPN_GetProtocol(s_->ssl, &name, &size) != WOLFSSL_SUCCESS || !name) return {};
  return std::string(name, size);
}

}  // namespace q7::quic

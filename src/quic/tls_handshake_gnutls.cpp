#include "quic/tls_handshake.h"

#include <cerrno>
#include <cstring>

#include "base/netaddr.h"
#include "quic/gnutls_api.h"

namespace q7::quic {
namespace {

// Valid once gnutlsApi() has succeeded, which client() checks before any
// session exists.
const GnutlsApi& g() { return **gnutlsApi(); }

}  // namespace

struct TlsHandshake::Session {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~Session() {
    if (s) g().gnutls_deinit(s);
    if (cred) g().gnutls_certificate_free_credentials(cred);
  }
};

namespace {

EncryptionLevel fromGnutls(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncryptionLevel::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
    default: return EncryptionLevel::Application;
  }
}

gnutls_record_encryption_level_t toGnutls(EncryptionLevel l) {
  switch (l) {
    case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case EncryptionLevel::Application: break;
  }
  return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
}

// Records never travel over a transport of their own here: all handshake
// bytes go through the QUIC hooks.
ssize_t noPull(gnutls_transport_ptr_t ptr, void*, size_t) {
  g().gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
  return -1;
}
ssize_t noPush(gnutls_transport_ptr_t, const void*, size_t len) { return ssize_t(len); }

constexpr int kTransportParamsExt = 0x39;

}  // namespace

struct TlsHandshake::Glue {
  static TlsHandshake* self(gnutls_session_t s) { return static_cast<TlsHandshake*>(g().gnutls_session_get_ptr(s)); }

  static int secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr,
                    size_t size) {
    TlsHandshake* t = self(s);
    CipherSuite suite;
    switch (g().gnutls_cipher_get(s)) {
      case GNUTLS_CIPHER_AES_128_GCM: suite = CipherSuite::Aes128Gcm; break;
      case GNUTLS_CIPHER_AES_256_GCM: suite = CipherSuite::Aes256Gcm; break;
      case GNUTLS_CIPHER_CHACHA20_POLY1305: suite = CipherSuite::ChaCha20Poly1305; break;
      default: return -1;
    }
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) return 0;
    std::span<const uint8_t> r, w;
    if (rd) r = {static_cast<const uint8_t*>(rd), size};
    if (wr) w = {static_cast<const uint8_t*>(wr), size};
    if (t->cb_.secrets) t->cb_.secrets(fromGnutls(level), suite, r, w);
    return 0;
  }

  static int read(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t htype,
                  const void* data, size_t size) {
    // ChangeCipherSpec is never sent in QUIC.
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    TlsHandshake* t = self(s);
    if (t->cb_.sendCrypto) t->cb_.sendCrypto(fromGnutls(level), {static_cast<const uint8_t*>(data), size});
    return 0;
  }

  static int alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) {
    self(s)->alert_ = uint8_t(desc);
    return 0;
  }

  static int extSend(gnutls_session_t s, gnutls_buffer_t buf) {
    TlsHandshake* t = self(s);
    if (g().gnutls_buffer_append_data(buf, t->localParams_.data(), t->localParams_.size()) < 0) return -1;
    return int(t->localParams_.size());
  }

  static int extRecv(gnutls_session_t s, const unsigned char* data, size_t len) {
    TlsHandshake* t = self(s);
    t->peerParams_.assign(data, data + len);
    t->peerParamsSeen_ = true;
    return 0;
  }
};

TlsHandshake::~TlsHandshake() = default;

Result<std::unique_ptr<TlsHandshake>> TlsHandshake::client(const std::string& serverName,
                                                           const std::vector<std::string>& alpn,
                                                           std::vector<uint8_t> transportParams, Callbacks cb) {
  if (auto api = gnutlsApi(); !api) return fail(api.error());
  std::unique_ptr<TlsHandshake> t(new TlsHandshake());
  t->cb_ = std::move(cb);
  t->localParams_ = std::move(transportParams);
  t->s_ = std::make_unique<Session>();
  auto gerr = [](const char* what, int rc) { return fail(std::string("quic tls: ") + what + ": " + g().gnutls_strerror(rc)); };
  int rc = g().gnutls_init(&t->s_->s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return gerr("init", rc);
  gnutls_session_t s = t->s_->s;
  g().gnutls_session_set_ptr(s, t.get());
  rc = g().gnutls_priority_set_direct(
      s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
      nullptr);
  if (rc < 0) return gerr("priority", rc);
  rc = g().gnutls_certificate_allocate_credentials(&t->s_->cred);
  if (rc < 0) return gerr("credentials", rc);
  rc = g().gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, t->s_->cred);
  if (rc < 0) return gerr("credentials", rc);
  // SNI carries host names only, never address literals.
  if (!serverName.empty() && !parseIP(serverName)) {
    rc = g().gnutls_server_name_set(s, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
    if (rc < 0) return gerr("server name", rc);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  if (!protos.empty()) {
    rc = g().gnutls_alpn_set_protocols(s, protos.data(), unsigned(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rc < 0) return gerr("alpn", rc);
  }
  g().gnutls_handshake_set_secret_function(s, &Glue::secret);
  g().gnutls_handshake_set_read_function(s, &Glue::read);
  g().gnutls_alert_set_read_function(s, &Glue::alert);
  g().gnutls_transport_set_ptr(s, s);
  g().gnutls_transport_set_pull_function(s, &noPull);
  g().gnutls_transport_set_push_function(s, &noPush);
  rc = g().gnutls_session_ext_register(s, "quic_transport_parameters", kTransportParamsExt, GNUTLS_EXT_TLS, &Glue::extRecv,
                                   &Glue::extSend, nullptr, nullptr, nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return gerr("transport parameters extension", rc);
  return t;
}

Status TlsHandshake::start() { return advance(); }

Status TlsHandshake::advance() {
  if (complete_) return {};
  int rc = g().gnutls_handshake(s_->s);
  if (rc == 0) {
    complete_ = true;
    return {};
  }
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return {};
  if (!alert_ && rc == GNUTLS_E_NO_APPLICATION_PROTOCOL) alert_ = 120;  // no_application_protocol
  if (!alert_) alert_ = 80;                                             // internal_error
  return fail(std::string("quic tls: handshake: ") + g().gnutls_strerror(rc));
}

Status TlsHandshake::receive(EncryptionLevel level, std::span<const uint8_t> data) {
  int rc = g().gnutls_handshake_write(s_->s, toGnutls(level), data.data(), data.size());
  if (rc < 0) {
    if (complete_) return {};  // post-handshake messages (tickets) are optional for us
    if (!alert_) alert_ = 10;  // unexpected_message
    return fail(std::string("quic tls: ") + g().gnutls_strerror(rc));
  }
  return advance();
}

std::string TlsHandshake::alpn() const {
  gnutls_datum_t d{};
  if (g().gnutls_alpn_get_selected_protocol(s_->s, &d) < 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace q7::quic

#pragma once
// The TLS 1.3 handshake of a QUIC client, run by a TLS library through its
// QUIC hooks: handshake messages go in and out as CRYPTO frame data per
// encryption level, traffic secrets come out per level, and the transport
// parameters travel in the extension 0x39. The server certificate is not
// verified. Two implementations (Q7_QUIC_TLS): tls_handshake_gnutls.cpp
// (GnuTLS, loaded on the first handshake) and tls_handshake_wolfssl.cpp
// (wolfSSL, linked in: the static router build).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/packet_protection_suite.h"

namespace q7::quic {

enum class EncryptionLevel : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

class TlsHandshake {
 public:
  struct Callbacks {
    // Handshake bytes to send in CRYPTO frames at this level.
    std::function<void(EncryptionLevel, std::span<const uint8_t>)> sendCrypto;
    // New traffic secrets for a level; either may be empty (installed later).
    std::function<void(EncryptionLevel, CipherSuite, std::span<const uint8_t> read, std::span<const uint8_t> write)>
        secrets;
  };

  static Result<std::unique_ptr<TlsHandshake>> client(const std::string& serverName,
                                                      const std::vector<std::string>& alpn,
                                                      std::vector<uint8_t> transportParams, Callbacks cb);
  ~TlsHandshake();
  TlsHandshake(const TlsHandshake&) = delete;
  TlsHandshake& operator=(const TlsHandshake&) = delete;

  // Produces the ClientHello.
  Status start();
  // In-order CRYPTO data from the server at a level; advances the handshake.
  Status receive(EncryptionLevel level, std::span<const uint8_t> data);
  bool complete() const { return complete_; }
  // The server's transport parameters (empty until its EncryptedExtensions).
  const std::vector<uint8_t>& peerTransportParams() const { return peerParams_; }
  bool peerSentTransportParams() const { return peerParamsSeen_; }
  std::string alpn() const;
  // The TLS alert the handshake failed with (0 when none), for the CRYPTO_ERROR code.
  uint8_t alert() const { return alert_; }

  struct Glue;  // the library's callbacks

 private:
  TlsHandshake() = default;
  Status advance();
  Callbacks cb_;
  std::vector<uint8_t> localParams_, peerParams_;
  bool peerParamsSeen_ = false;
  bool complete_ = false;
  uint8_t alert_ = 0;
  struct Session;
  std::unique_ptr<Session> s_;
};

}  // namespace q7::quic

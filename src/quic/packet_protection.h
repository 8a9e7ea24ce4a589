#pragma once
// Packet protection (RFC 9001 section 5): key derivation from TLS secrets and
// the initial secrets, and AEAD sealing/opening of packet payloads. Each
// direction has its own PacketProtection with one cipher context created at
// key installation and reused for every packet.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quic/header_protection.h"
#include "quic/packet_protection_suite.h"

namespace q7::quic {

// HKDF-Extract and HKDF-Expand-Label (TLS 1.3) with the suite's hash.
std::vector<uint8_t> hkdfExtract(CipherSuite suite, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
std::vector<uint8_t> hkdfExpandLabel(CipherSuite suite, std::span<const uint8_t> secret, std::string_view label,
                                     size_t length);

struct InitialSecrets {
  std::vector<uint8_t> client, server;
};
// The Initial secrets for QUIC v1 from the client's first destination connection id.
InitialSecrets initialSecrets(std::span<const uint8_t> clientDstConnID);

struct TrafficKeys {
  std::vector<uint8_t> key, iv, hp;
};
TrafficKeys deriveTrafficKeys(CipherSuite suite, std::span<const uint8_t> secret);
// The secret of the next key phase ("quic ku").
std::vector<uint8_t> nextKeyPhaseSecret(CipherSuite suite, std::span<const uint8_t> secret);

class PacketProtection {
 public:
  // Keys, IV and header protection derived from a traffic secret.
  static Result<std::unique_ptr<PacketProtection>> fromSecret(CipherSuite suite, std::span<const uint8_t> secret);
  ~PacketProtection();
  PacketProtection(const PacketProtection&) = delete;
  PacketProtection& operator=(const PacketProtection&) = delete;

  CipherSuite suite() const { return suite_; }
  const std::vector<uint8_t>& secret() const { return secret_; }
  HeaderProtection& headerProtection() { return *hp_; }

  // Encrypts payload in place and appends the 16-byte tag after it (the
  // buffer must have room); the header is the associated data.
  bool seal(uint64_t packetNumber, std::span<const uint8_t> header, uint8_t* payload, size_t payloadLen);
  // Decrypts sealed (ciphertext and tag) in place; false when it does not authenticate.
  bool open(uint64_t packetNumber, std::span<const uint8_t> header, uint8_t* sealed, size_t sealedLen);

  // The same keys for the next key phase (header protection unchanged).
  Result<std::unique_ptr<PacketProtection>> nextPhase(std::span<const uint8_t> hpKey) const;
  const std::vector<uint8_t>& hpKey() const { return hpKey_; }

 private:
  PacketProtection() = default;
  static Result<std::unique_ptr<PacketProtection>> build(CipherSuite suite, std::span<const uint8_t> secret,
                                                         std::span<const uint8_t> hpKeyOverride);
  void nonce(uint64_t pn, uint8_t out[kIVSize]) const;
  CipherSuite suite_ = CipherSuite::Aes128Gcm;
  std::vector<uint8_t> secret_, iv_, hpKey_;
  std::unique_ptr<HeaderProtection> hp_;
  struct Ctx;
  std::unique_ptr<Ctx> seal_, open_;
};

}  // namespace q7::quic

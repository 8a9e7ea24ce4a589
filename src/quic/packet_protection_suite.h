#pragma once
// The TLS 1.3 cipher suites QUIC packets are protected with.
#include <cstddef>

namespace q7::quic {

enum class CipherSuite { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

constexpr size_t keySize(CipherSuite s) { return s == CipherSuite::Aes128Gcm ? 16 : 32; }
// Length of the suite's hash (the secrets' size): SHA-384 for AES-256-GCM.
constexpr size_t hashSize(CipherSuite s) { return s == CipherSuite::Aes256Gcm ? 48 : 32; }
constexpr size_t kIVSize = 12;
constexpr size_t kAEADTagSize = 16;

}  // namespace q7::quic

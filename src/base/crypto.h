#pragma once
// Thin wrappers over OpenSSL: AEAD with reusable contexts, HKDF-SHA256,
// SHA-1/SHA-256, base64, ECDSA P-256 verification and the CSPRNG.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace q7 {

Status randomBytes(uint8_t* out, size_t n);

std::array<uint8_t, 32> sha256(std::string_view data);
std::array<uint8_t, 20> sha1(std::string_view data);

// SHA-256 over data fed in pieces (a download hashed while it is copied).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything fed so far; the object is then spent.
  std::array<uint8_t, 32> final();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// HKDF (RFC 5869) with SHA-256.
Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t outLen);

std::string base64Encode(std::string_view data);
// Standard alphabet with padding, strict; nullopt on malformed input.
std::optional<std::string> base64Decode(std::string_view text);

// Verifies a DER ECDSA signature over SHA-256(message) with a DER
// SubjectPublicKeyInfo; false for any key or signature that does not parse.
bool ecdsaVerifySha256(std::string_view spkiDer, std::string_view message, std::string_view sigDer);

// AES-128-GCM or ChaCha20-Poly1305 with 12-byte nonces and 16-byte tags.
// One cipher context per direction, created once and reused for every packet;
// each direction is guarded by its own lock.
class Aead {
 public:
  enum class Algo { Aes128Gcm, ChaCha20Poly1305 };
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  static Result<std::unique_ptr<Aead>> create(Algo algo, std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  Algo algo() const { return algo_; }
  // Writes n + 16 bytes (ciphertext then tag) to out. out may equal plain.
  Status seal(const uint8_t* nonce, const uint8_t* plain, size_t n, uint8_t* out,
              const uint8_t* aad = nullptr, size_t aadLen = 0);
  // Opens n bytes (ciphertext with tag, n >= 16); writes n - 16 bytes to out.
  Status open(const uint8_t* nonce, const uint8_t* sealed, size_t n, uint8_t* out,
              const uint8_t* aad = nullptr, size_t aadLen = 0);

 private:
  Aead() = default;
  Algo algo_ = Algo::Aes128Gcm;
  struct Ctx;
  std::unique_ptr<Ctx> seal_, open_;
};

}  // namespace q7

/*
 * Computes the mask from a packet sample with OpenSSL and XORs it over the header bits and packet
 * number. create keys one cipher context, mask reuses it for each packet, and
 * applyHeaderProtection does the work in both directions. As mask changes the context, one object
 * must not be used from two threads at once.
 */
#include "quic/header_protection.h"

#include <openssl/evp.h>

namespace q7::quic {

struct HeaderProtection::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// Defined here because unique_ptr needs the complete Ctx to delete it.
HeaderProtection::~HeaderProtection() = default;

Result<std::unique_ptr<HeaderProtection>> HeaderProtection::create(CipherSuite suite, std::span<const uint8_t> hpKey) {
  if (hpKey.size() != keySize(suite)) return fail("quic: header protection key has the wrong size");
  std::unique_ptr<HeaderProtection> hp(new HeaderProtection());
  hp->suite_ = suite;
  hp->ctx_ = std::make_unique<Ctx>();
  hp->ctx_->c = EVP_CIPHER_CTX_new();
  if (!hp->ctx_->c) return fail("quic: cannot allocate a cipher context");
  const EVP_CIPHER* cipher = suite == CipherSuite::Aes128Gcm   ? EVP_aes_128_ecb()
                             : suite == CipherSuite::Aes256Gcm ? EVP_aes_256_ecb()
                                                               : EVP_chacha20();
  // ChaCha20 takes its counter and nonce per sample; the key is set once.
  if (EVP_EncryptInit_ex(hp->ctx_->c, cipher, nullptr, hpKey.data(), nullptr) != 1)
    return fail("quic: header protection key setup failed");
  EVP_CIPHER_CTX_set_padding(hp->ctx_->c, 0);
  return hp;
}

bool HeaderProtection::mask(const uint8_t* sample, std::array<uint8_t, 5>& out) {
  uint8_t buf[32];
  int n = 0;
  if (suite_ == CipherSuite::ChaCha20Poly1305) {
    // The 16-byte IV is the sample: a 4-byte little-endian counter, then the nonce.
    static const uint8_t zeros[5] = {};
    // Null cipher and key keep those from create; only the IV changes, restarting the keystream.
    // Encrypting zeros then yields the keystream itself.
    if (EVP_EncryptInit_ex(ctx_->c, nullptr, nullptr, nullptr, sample) != 1) return false;
    if (EVP_EncryptUpdate(ctx_->c, buf, &n, zeros, 5) != 1 || n != 5) return false;
  } else {
    // ECB carries no state from block to block, so no reset is needed between samples.
    if (EVP_EncryptUpdate(ctx_->c, buf, &n, sample, 16) != 1 || n != 16) return false;
  }
  for (size_t i = 0; i < 5; ++i) out[i] = buf[i];
  return true;
}

bool applyHeaderProtection(HeaderProtection& hp, std::span<uint8_t> packet, size_t pnOffset, bool remove) {
  // With pnOffset 18 the packet needs at least 18 + 4 + 16 = 38 bytes.
  if (packet.size() < pnOffset + 4 + HeaderProtection::kSampleSize) return false;
  std::array<uint8_t, 5> m;
  if (!hp.mask(packet.data() + pnOffset + 4, m)) return false;
  bool longHeader = packet[0] & 0x80;
  // Long headers protect the low four bits, short headers the low five. The top bit stays
  // readable, so the form is known before unmasking.
  uint8_t firstMask = longHeader ? 0x0f : 0x1f;
  size_t pnLen;
  if (remove) {
    packet[0] ^= m[0] & firstMask;
    pnLen = (packet[0] & 3) + 1;
  } else {
    // The length must be read while its two bits are plain: before masking here, after unmasking
    // above. A first byte of 0x41 means two bytes, masked with m[1] and m[2].
    pnLen = (packet[0] & 3) + 1;
    packet[0] ^= m[0] & firstMask;
  }
  for (size_t i = 0; i < pnLen; ++i) packet[pnOffset + i] ^= m[1 + i];
  return true;
}

}  // namespace q7::quic

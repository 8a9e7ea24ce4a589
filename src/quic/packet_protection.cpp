/*
 * Derives QUIC packet keys from secrets and uses them to encrypt and decrypt packet payloads with
 * an AEAD. A secret is expanded into key, IV and header protection key; build stores these and
 * prepares one encrypting and one decrypting context with the key already set. After that seal and
 * open supply just a nonce per packet, made from the IV and the packet number. Both change their
 * context, so calls to the same method on one object must not overlap. A key update makes a new
 * object from the old one's secret.
 */
#include "quic/packet_protection.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace q7::quic {
namespace {

const EVP_MD* hashOf(CipherSuite s) { return s == CipherSuite::Aes256Gcm ? EVP_sha384() : EVP_sha256(); }

const EVP_CIPHER* aeadOf(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes128Gcm: return EVP_aes_128_gcm();
    case CipherSuite::Aes256Gcm: return EVP_aes_256_gcm();
    case CipherSuite::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

}  // namespace

std::vector<uint8_t> hkdfExtract(CipherSuite suite, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // Sized for the largest digest, then cut to the length HMAC reports.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(hashOf(suite), salt.data(), int(salt.size()), ikm.data(), ikm.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// Builds the output from chained HMAC blocks, each over the previous block, info and a counter
// starting at 1. For "quic key" with length 16, info is 00 10, the length byte 14, the 14
// characters of "tls13 quic key" and a final 0.
std::vector<uint8_t> hkdfExpandLabel(CipherSuite suite, std::span<const uint8_t> secret, std::string_view label,
                                     size_t length) {
  // HkdfLabel: length (2), "tls13 " + label with a length byte, empty context.
  std::vector<uint8_t> info;
  info.push_back(uint8_t(length >> 8));
  info.push_back(uint8_t(length));
  std::string full = "tls13 " + std::string(label);
  info.push_back(uint8_t(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);

  const EVP_MD* md = hashOf(suite);
  size_t hashLen = size_t(EVP_MD_get_size(md));
  std::vector<uint8_t> out;
  std::vector<uint8_t> t;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // Empty in the first round, so the first block covers info and the counter alone.
    std::vector<uint8_t> msg = t;
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(counter);
    t.assign(EVP_MAX_MD_SIZE, 0);
    unsigned n = 0;
    HMAC(md, secret.data(), int(secret.size()), msg.data(), msg.size(), t.data(), &n);
    t.resize(n);
    // The last block is cut to what is still needed: a 16-byte key takes the first half of one
    // SHA-256 block.
    out.insert(out.end(), t.begin(), t.begin() + std::min(hashLen, length - out.size()));
  }
  return out;
}

InitialSecrets initialSecrets(std::span<const uint8_t> clientDstConnID) {
  auto initial = hkdfExtract(CipherSuite::Aes128Gcm, kInitialSaltV1, clientDstConnID);
  // 32 bytes is the SHA-256 hash size. Each side seals with its own secret and opens with the
  // other's, so both are needed.
  return {hkdfExpandLabel(CipherSuite::Aes128Gcm, initial, "client in", 32),
          hkdfExpandLabel(CipherSuite::Aes128Gcm, initial, "server in", 32)};
}

TrafficKeys deriveTrafficKeys(CipherSuite suite, std::span<const uint8_t> secret) {
  return {hkdfExpandLabel(suite, secret, "quic key", keySize(suite)), hkdfExpandLabel(suite, secret, "quic iv", kIVSize),
          hkdfExpandLabel(suite, secret, "quic hp", keySize(suite))};
}

std::vector<uint8_t> nextKeyPhaseSecret(CipherSuite suite, std::span<const uint8_t> secret) {
  return hkdfExpandLabel(suite, secret, "quic ku", hashSize(suite));
}

struct PacketProtection::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// Defined here because unique_ptr needs the complete Ctx to delete it, and the header only
// declares that type.
PacketProtection::~PacketProtection() = default;

Result<std::unique_ptr<PacketProtection>> PacketProtection::fromSecret(CipherSuite suite,
                                                                       std::span<const uint8_t> secret) {
  return build(suite, secret, {});
}

// Pass the current header protection key: an empty hpKey makes build derive a new one from the
// next secret, while QUIC keeps that key across key updates.
Result<std::unique_ptr<PacketProtection>> PacketProtection::nextPhase(std::span<const uint8_t> hpKey) const {
  auto next = nextKeyPhaseSecret(suite_, secret_);
  return build(suite_, next, hpKey);
}

Result<std::unique_ptr<PacketProtection>> PacketProtection::build(CipherSuite suite, std::span<const uint8_t> secret,
                                                                  std::span<const uint8_t> hpKeyOverride) {
  std::unique_ptr<PacketProtection> p(new PacketProtection());
  p->suite_ = suite;
  p->secret_.assign(secret.begin(), secret.end());
  TrafficKeys k = deriveTrafficKeys(suite, secret);
  p->iv_ = k.iv;
  p->hpKey_ = hpKeyOverride.empty() ? k.hp : std::vector<uint8_t>(hpKeyOverride.begin(), hpKeyOverride.end());
  auto hp = HeaderProtection::create(suite, p->hpKey_);
  if (!hp) return fail(hp.error());
  p->hp_ = std::move(*hp);
  for (int dir = 0; dir < 2; ++dir) {
    // Owned from the start, so each early return below frees the context.
    auto ctx = std::make_unique<Ctx>();
    ctx->c = EVP_CIPHER_CTX_new();
    if (!ctx->c) return fail("quic: cannot allocate a cipher context");
    int ok = dir == 0 ? EVP_EncryptInit_ex(ctx->c, aeadOf(suite), nullptr, nullptr, nullptr)
                      : EVP_DecryptInit_ex(ctx->c, aeadOf(suite), nullptr, nullptr, nullptr);
    // The cipher has to be chosen before its IV length can be set; key and nonce follow in later
    // calls.
    if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx->c, EVP_CTRL_AEAD_SET_IVLEN, int(kIVSize), nullptr) != 1)
      return fail("quic: packet cipher setup failed");
    ok = dir == 0 ? EVP_EncryptInit_ex(ctx->c, nullptr, nullptr, k.key.data(), nullptr)
                  : EVP_DecryptInit_ex(ctx->c, nullptr, nullptr, k.key.data(), nullptr);
    if (ok != 1) return fail("quic: packet key setup failed");
    (dir == 0 ? p->seal_ : p->open_) = std::move(ctx);
  }
  return p;
}

// XORs the packet number, big-endian, into the last 8 bytes of the IV. For pn 0x0102, out[11] is
// XORed with 0x02 and out[10] with 0x01. A packet number must not be sealed twice under one key,
// since that would repeat the nonce.
void PacketProtection::nonce(uint64_t pn, uint8_t out[kIVSize]) const {
  std::memcpy(out, iv_.data(), kIVSize);
  for (size_t i = 0; i < 8; ++i) out[kIVSize - 1 - i] ^= uint8_t(pn >> (8 * i));
}

bool PacketProtection::seal(uint64_t packetNumber, std::span<const uint8_t> header, uint8_t* payload,
                            size_t payloadLen) {
  uint8_t n[kIVSize];
  nonce(packetNumber, n);
  EVP_CIPHER_CTX* c = seal_->c;
  int len = 0;
  // Null cipher and key keep those set in build; only the nonce changes.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, n) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &len, header.data(), int(header.size())) != 1) return false;
  if (EVP_EncryptUpdate(c, payload, &len, payload, int(payloadLen)) != 1) return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(c, payload + len, &fin) != 1) return false;
  // The ciphertext is as long as the plaintext, so the tag starts at payloadLen and the buffer
  // needs 16 bytes beyond it.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kAEADTagSize), payload + payloadLen) == 1;
}

bool PacketProtection::open(uint64_t packetNumber, std::span<const uint8_t> header, uint8_t* sealed,
                            size_t sealedLen) {
  // Keeps the subtraction below from wrapping. A sealed size of 1200 leaves 1184 bytes of
  // ciphertext.
  if (sealedLen < kAEADTagSize) return false;
  size_t ctLen = sealedLen - kAEADTagSize;
  uint8_t n[kIVSize];
  nonce(packetNumber, n);
  EVP_CIPHER_CTX* c = open_->c;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, n) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &len, header.data(), int(header.size())) != 1) return false;
  // This overwrites the buffer before the tag has been checked, so after a false result its
  // contents must not be used.
  if (EVP_DecryptUpdate(c, sealed, &len, sealed, int(ctLen)) != 1) return false;
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kAEADTagSize), sealed + ctLen) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(c, sealed + len, &fin) == 1;
}

}  // namespace q7::quic

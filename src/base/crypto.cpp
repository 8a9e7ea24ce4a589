/*
 * Wraps OpenSSL for hashing, key derivation, base64, signature checks and packet encryption,
 * turning its return codes into Status, Result, optional or bool. An Aead is keyed once in create,
 * which prepares one context for sealing and one for opening; each later call only loads a new
 * nonce, so the key setup is not repeated. Sha256 likewise carries its context from the
 * constructor through the update calls to final.
 */
#include "base/crypto.h"

#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace q7 {

Status randomBytes(uint8_t* out, size_t n) {
  if (n == 0) return {};
  // RAND_bytes reports success with 1 alone, so both of its failure values, 0 and -1, end here;
  // out must not be used then.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return fail("crypto/rand: read failed");
  return {};
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
  // A constructor has no Status to return, so a failed setup ends the process and update can count
  // on an initialised context.
  if (!st_->ctx || EVP_DigestInit_ex(st_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;
void Sha256::update(std::string_view data) { EVP_DigestUpdate(st_->ctx, data.data(), data.size()); }
std::array<uint8_t, 32> Sha256::final() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(st_->ctx, out.data(), &n);
  return out;
}

std::array<uint8_t, 20> sha1(std::string_view data) {
  std::array<uint8_t, 20> out{};
  SHA1(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("hkdf: unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped at once, even
  // when ctx came back null.
  EVP_KDF_free(kdf);
  if (!ctx) return fail("hkdf: context");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  // The params only point at digest and the caller's bytes, which must stay alive until
  // EVP_KDF_derive returns. Length 0 makes OpenSSL measure digest with strlen.
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[4] = OSSL_PARAM_construct_end();
  std::string out(outLen, '\0');
  // HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes; a larger outLen fails here.
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<uint8_t*>(out.data()), outLen, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail("hkdf: derive failed");
  return out;
}

std::string base64Encode(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. For 4 bytes that is 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()),
                          reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  static const auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Line breaks inside the text are skipped, as standard decoders do.
  std::string joined;
  // The copy is made only when there is a line break to drop. text then views joined, which
  // therefore has to live as long as the loop below.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : text)
      if (c != '\r' && c != '\n') joined += c;
    text = joined;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=') {
        // Padding may stand only in the last group and only as its third or fourth character.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // After the first '=' only another '=' may follow, so "AB=C" is refused.
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, cut into bytes from the top. "TWE=" gives 19, 22, 4, 0, so w
    // is 0x4D6100; with pad 1 the bytes 0x4D and 0x61 ("Ma") are written and the third is left
    // out.
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(w & 0xFF);
    // Non-zero bits after the last byte are ignored, as non-strict decoders do.
  }
  return out;
}

bool ecdsaVerifySha256(std::string_view spkiDer, std::string_view message, std::string_view sigDer) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const uint8_t*>(spkiDer.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size()));
  if (!key) return false;
  bool ok = false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    // EVP_PKEY_verify takes the finished digest, not the message, so the hashing happens here.
    auto digest = sha256(message);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx && EVP_PKEY_verify_init(ctx) == 1) {
      // A mismatch returns 0 and an error may be negative, so only a comparison with 1 means
      // verified.
      ok = EVP_PKEY_verify(ctx, reinterpret_cast<const uint8_t*>(sigDer.data()), sigDer.size(),
                           digest.data(), digest.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return ok;
}

// State of one direction. The lock must be held from loading the nonce to the tag step, because
// the context carries the running packet between those calls.
struct Aead::Ctx {
  std::mutex mu;
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::unique_ptr<Aead>> Aead::create(Algo algo, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  if (algo == Algo::Aes128Gcm) {
    if (key.size() < 16) return fail("invalid AES-128 session key");
    // Longer key material is accepted for AES and its first 16 bytes are used, while
    // ChaCha20-Poly1305 below wants exactly 32.
    key = key.substr(0, 16);
    cipher = EVP_aes_128_gcm();
  } else {
    if (key.size() != 32) return fail("invalid ChaCha20-Poly1305 session key");
    cipher = EVP_chacha20_poly1305();
  }
  std::unique_ptr<Aead> a(new Aead());
  a->algo_ = algo;
  for (auto* slot : {&a->seal_, &a->open_}) {
    *slot = std::make_unique<Ctx>();
    (*slot)->ctx = EVP_CIPHER_CTX_new();
    if (!(*slot)->ctx) return fail("cipher: context allocation failed");
    int enc = slot == &a->seal_ ? 1 : 0;
    // Sets cipher, key and direction but no nonce; seal and open supply that per packet. An early
    // return frees the contexts made so far through a.
    if (EVP_CipherInit_ex((*slot)->ctx, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                          nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl((*slot)->ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1)
      return fail("cipher: init failed");
  }
  return a;
}

Aead::~Aead() = default;

Status Aead::seal(const uint8_t* nonce, const uint8_t* plain, size_t n, uint8_t* out,
                  const uint8_t* aad, size_t aadLen) {
  std::lock_guard lk(seal_->mu);
  EVP_CIPHER_CTX* c = seal_->ctx;
  int len = 0;
  // Null cipher and key keep those set in create, so only the nonce changes and the state of the
  // previous packet is reset. The caller must never repeat a nonce under the same key.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1) return fail("cipher: seal init");
  // A null output pointer tells OpenSSL that the input is additional data, authenticated but not
  // encrypted. It has to go in before the plaintext.
  if (aadLen && EVP_CipherUpdate(c, nullptr, &len, aad, static_cast<int>(aadLen)) != 1)
    return fail("cipher: seal aad");
  if (n && EVP_CipherUpdate(c, out, &len, plain, static_cast<int>(n)) != 1) return fail("cipher: seal");
  if (EVP_CipherFinal_ex(c, out + n, &len) != 1) return fail("cipher: seal final");
  // The tag exists only after the final step. With n = 0 the output is just these 16 bytes.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) != 1) return fail("cipher: tag");
  return {};
}

Status Aead::open(const uint8_t* nonce, const uint8_t* sealed, size_t n, uint8_t* out,
                  const uint8_t* aad, size_t aadLen) {
  // Checked before the subtraction below, which would wrap around for n < 16. Exactly 16 is valid
  // and means an empty message.
  if (n < kTagSize) return fail("cipher: message authentication failed");
  std::lock_guard lk(open_->mu);
  EVP_CIPHER_CTX* c = open_->ctx;
  int len = 0;
  size_t ctLen = n - kTagSize;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1) return fail("cipher: open init");
  if (aadLen && EVP_CipherUpdate(c, nullptr, &len, aad, static_cast<int>(aadLen)) != 1)
    return fail("cipher: open aad");
  if (ctLen && EVP_CipherUpdate(c, out, &len, sealed, static_cast<int>(ctLen)) != 1)
    return fail("cipher: message authentication failed");
  // The expected tag must be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(sealed + ctLen)) != 1)
    return fail("cipher: tag");
  // The plaintext is already in out at this point but is authenticated only if this succeeds, so
  // callers must not use out after a failure.
  if (EVP_CipherFinal_ex(c, out + ctLen, &len) != 1) return fail("cipher: message authentication failed");
  return {};
}

}  // namespace q7

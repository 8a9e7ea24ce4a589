/*
 * Checks key derivation, authenticated encryption and Base64 against fixed results. Two local
 * helpers turn hex text into raw bytes and back, so that keys and vectors can be written as
 * readable strings. The encryption test seals, opens and then corrupts one buffer per algorithm,
 * and the Base64 test settles which malformed inputs are refused and which are tolerated.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace q7 {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits per step, so "0b0c" gives the bytes 0x0b and 0x0c; a last odd digit is
  // dropped because i + 1 must stay inside the text.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
std::string hex(std::string_view s) { return hexLower(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

TEST(Crypto, HkdfRfc5869Case1) {
  auto okm = hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                        unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, AeadRoundTripAndTamper) {
  for (auto algo : {Aead::Algo::Aes128Gcm, Aead::Algo::ChaCha20Poly1305}) {
    // Both algorithms get a 32-byte key, so AES-128 must accept more than the 16 bytes its cipher
    // uses.
    auto a = Aead::create(algo, std::string(32, 'k'));
    ASSERT_TRUE(a);
    uint8_t nonce[12] = {1};
    std::string plain = "hello tunnel";
    // Sealing appends a 16-byte tag: the 12 bytes of plaintext become 28.
    std::string sealed(plain.size() + 16, '\0');
    ASSERT_TRUE((*a)->seal(nonce, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                           reinterpret_cast<uint8_t*>(sealed.data())));
    std::string out(plain.size(), '\0');
    ASSERT_TRUE((*a)->open(nonce, reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                           reinterpret_cast<uint8_t*>(out.data())));
    EXPECT_EQ(out, plain);
    sealed[0] ^= 1;
    auto bad = (*a)->open(nonce, reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                          reinterpret_cast<uint8_t*>(out.data()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
  }
  EXPECT_EQ(Aead::create(Aead::Algo::Aes128Gcm, "short").error().message(), "invalid AES-128 session key");
  EXPECT_EQ(Aead::create(Aead::Algo::ChaCha20Poly1305, std::string(31, 'k')).error().message(),
            "invalid ChaCha20-Poly1305 session key");
}

TEST(Crypto, Base64) {
  EXPECT_EQ(base64Decode("aGk="), "hi");
  EXPECT_EQ(base64Encode("hi"), "aGk=");
  EXPECT_FALSE(base64Decode("aGk"));
  EXPECT_FALSE(base64Decode("aG=k"));
  EXPECT_FALSE(base64Decode("aGk=aGk="));
  EXPECT_FALSE(base64Decode("aG k="));
  // Like the standard non-strict decoder: line breaks anywhere are skipped
  // and bits after the last byte are ignored.
  EXPECT_EQ(base64Decode("aGl="), "hi");
  // 'a' is 011010 and 'R' is 010001: the first eight bits give 0x69, "i", and the left-over 0001
  // is dropped although it is not zero.
  EXPECT_EQ(base64Decode("aR=="), "i");
  EXPECT_EQ(base64Decode("aG\r\nk="), "hi");
  EXPECT_EQ(base64Decode("\naGVs\nbG8=\r\n"), "hello");
  EXPECT_EQ(base64Decode("\r\n"), "");
}

}  // namespace q7

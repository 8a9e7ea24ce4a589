// Packet protection against the test vectors of RFC 9001 appendix A.
#include <gtest/gtest.h>

#include "quic/packet.h"
#include "quic/packet_protection.h"
#include "unit/quic/hex.h"

namespace q7::quic {
namespace {
using test::hex;
using test::unhex;

// Both directions start from the connection ID the client chose, and each secret then yields its
// own key, IV and header protection key. Checking every stage separately shows which derivation
// broke.
TEST(QuicKeys, InitialSecretsAndKeysMatchTheRFCVectors) {
  auto s = initialSecrets(unhex("83987db708c8b0e3"));
  EXPECT_EQ(hex(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(hex(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  auto c = deriveTrafficKeys(CipherSuite::Aes128Gcm, s.client);
  EXPECT_EQ(hex(c.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(c.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(c.hp), "9f50449e04a0e810283a1e9933adedd2");
  auto sv = deriveTrafficKeys(CipherSuite::Aes128Gcm, s.server);
  EXPECT_EQ(hex(sv.key), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(hex(sv.iv), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(hex(sv.hp), "c206b8d9b9f0f37644430b490eeaa314");
}

// One header protection vector: client selects the direction whose secret is used, sample is 16
// bytes of ciphertext and mask the five bytes expected from it.
struct HPCase {
  const char* name;
  bool client;
  const char* sample;
  const char* mask;
};

TEST(QuicHeaderProtection, MasksMatchTheRFCVectors) {
  auto s = initialSecrets(unhex("83987db708c8b0e3"));
  const HPCase cases[] = {
      {"client initial", true, "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server initial", false, "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
  };
  for (const auto& c : cases) {
    auto k = deriveTrafficKeys(CipherSuite::Aes128Gcm, c.client ? s.client : s.server);
    auto hp = HeaderProtection::create(CipherSuite::Aes128Gcm, k.hp);
    ASSERT_TRUE(hp) << c.name;
    std::array<uint8_t, 5> m;
    // The pointer goes into a temporary, which lives until the whole expression has been
    // evaluated, so it must not be kept beyond this call.
    ASSERT_TRUE((*hp)->mask(unhex(c.sample).data(), m));
    EXPECT_EQ(hex(m), c.mask) << c.name;
  }
}

TEST(QuicHeaderProtection, ClientInitialHeaderIsProtectedAsInTheRFC) {
  auto s = initialSecrets(unhex("83987db708c8b0e3"));
  auto k = deriveTrafficKeys(CipherSuite::Aes128Gcm, s.client);
  auto hp = HeaderProtection::create(CipherSuite::Aes128Gcm, k.hp);
  ASSERT_TRUE(hp);
  // Header, then the sample where the ciphertext starts (4 bytes after the packet number offset).
  auto pkt = unhex("c3000000010883987db708c8b0e30000449e00000002");
  // The header is 22 bytes and ends with a four-byte packet number, so the offset is 18.
  size_t pnOffset = pkt.size() - 4;
  auto sample = unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
  // The sample is taken four bytes after the packet number offset whatever the number's real
  // length, here at 18 + 4 = 22, right behind the header.
  pkt.insert(pkt.end(), sample.begin(), sample.end());
  // With mask 437b9aec36 the first byte changes in its low four bits alone: c3 ^ 03 = c0. The
  // packet number becomes 00000002 ^ 7b9aec36 = 7b9aec34.
  ASSERT_TRUE(applyHeaderProtection(**hp, pkt, pnOffset, false));
  EXPECT_EQ(hex(pkt.data(), 22), "c0000000010883987db708c8b0e30000449e7b9aec34");
  ASSERT_TRUE(applyHeaderProtection(**hp, pkt, pnOffset, true));
  EXPECT_EQ(hex(pkt.data(), 22), "c3000000010883987db708c8b0e30000449e00000002");
}

TEST(QuicPacketProtection, ChaCha20ShortHeaderPacketMatchesTheRFC) {
  auto secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto k = deriveTrafficKeys(CipherSuite::ChaCha20Poly1305, secret);
  EXPECT_EQ(hex(k.key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(hex(k.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(hex(k.hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  EXPECT_EQ(hex(nextKeyPhaseSecret(CipherSuite::ChaCha20Poly1305, secret)),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  auto pp = PacketProtection::fromSecret(CipherSuite::ChaCha20Poly1305, secret);
  ASSERT_TRUE(pp);
  const uint64_t pn = 654360564;
  // The low two bits of 0x42 are 2, meaning a three-byte packet number: 00bff4 is the low end of
  // 654360564 = 0x2700bff4.
  std::vector<uint8_t> pkt = unhex("4200bff4");
  pkt.push_back(0x01);                 // payload: PING
  pkt.resize(pkt.size() + 16);         // room for the tag
  // Sealing has to come before header protection: the clear header is the authenticated data, and
  // the mask is computed from the ciphertext that sealing produces in place.
  ASSERT_TRUE((*pp)->seal(pn, {pkt.data(), 4}, pkt.data() + 4, 1));
  // The packet number starts at 1 because the connection ID is empty. The sample then covers bytes
  // 5 to 20, so this 21-byte packet is just long enough.
  ASSERT_TRUE(applyHeaderProtection((*pp)->headerProtection(), pkt, 1, false));
  EXPECT_EQ(hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  // And back.
  auto open = PacketProtection::fromSecret(CipherSuite::ChaCha20Poly1305, secret);
  ASSERT_TRUE(applyHeaderProtection((*open)->headerProtection(), pkt, 1, true));
  // The length can be read only after the mask is off: the protected first byte 4c would give 1
  // instead of 3.
  size_t pnLen = (pkt[0] & 3) + 1;
  ASSERT_EQ(pnLen, 3u);
  uint64_t truncated = uint64_t(pkt[1]) << 16 | uint64_t(pkt[2]) << 8 | pkt[3];
  EXPECT_EQ(decodePacketNumber(654360563, truncated, pnLen), pn);
  ASSERT_TRUE((*open)->open(pn, {pkt.data(), 4}, pkt.data() + 4, pkt.size() - 4));
  EXPECT_EQ(pkt[4], 0x01);
}

TEST(QuicPacketProtection, EverySuiteRoundTripsAndRejectsTampering) {
  // The secret is as long as the suite's hash, so its size changes with the suite.
  for (CipherSuite suite : {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305}) {
    std::vector<uint8_t> secret(hashSize(suite), 0x5a);
    auto a = PacketProtection::fromSecret(suite, secret);
    auto b = PacketProtection::fromSecret(suite, secret);
    ASSERT_TRUE(a && b);
    for (uint64_t pn : {0ull, 1ull, 1000000ull}) {  // one context, many packets
      std::vector<uint8_t> hdr = {0x41, 1, 2, 3};
      std::vector<uint8_t> body(100 + 16, 0x33);
      ASSERT_TRUE((*a)->seal(pn, hdr, body.data(), 100));
      // Opening decrypts in place, so each attempt needs a new copy of the sealed body.
      auto copy = body;
      ASSERT_TRUE((*b)->open(pn, hdr, copy.data(), copy.size()));
      EXPECT_EQ(copy[0], 0x33);
      copy = body;
      copy[5] ^= 1;
      EXPECT_FALSE((*b)->open(pn, hdr, copy.data(), copy.size()));
      copy = body;
      // The packet number is part of the nonce, so an intact packet opened under the wrong number
      // fails too.
      EXPECT_FALSE((*b)->open(pn + 1, hdr, copy.data(), copy.size()));
    }
  }
}

TEST(QuicRetry, IntegrityTagMatchesTheRFCVector) {
  // RFC 9001 A.4: Retry for the client's dcid 8394c8f03e515708.
  auto retry = unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(retryTagValid(unhex("83987db708c8b0e3"), retry));
  // Byte 10 lies in the source connection ID, which shows that the tag covers the header as well
  // as the token.
  retry[10] ^= 1;
  EXPECT_FALSE(retryTagValid(unhex("83987db708c8b0e3"), retry));
}

TEST(QuicPacketNumber, DecodesAsTheRFCExample) {
  // The candidate nearest to the next expected number wins: a82f9b32 is 0x6a47 above a82f30eb,
  // less than half of the 16-bit window.
  EXPECT_EQ(decodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  // A largest of -1 stands for nothing received yet, so 0 is expected next.
  EXPECT_EQ(decodePacketNumber(-1, 0, 1), 0u);
  EXPECT_EQ(decodePacketNumber(255, 0x00, 1), 256u);
  // Two bytes suffice while twice the distance to the largest acknowledged number fits in 16 bits:
  // 2 x 29519 = 59038 does, 2 x 65611 in the next line does not.
  EXPECT_EQ(packetNumberLength(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(packetNumberLength(0xace8fe, 0xabe8b3), 3u);
}

}  // namespace
}  // namespace q7::quic

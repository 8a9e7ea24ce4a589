/*
 * Reads the unprotected part of QUIC packet headers, converts packet numbers between full and
 * shortened form, and computes and checks the tag on Retry packets. Parsing leaves the packet
 * number encrypted and only reports its place in pnOffset; header protection has to come off there
 * before decodePacketNumber can use the number. No state is kept between calls. The spans in a
 * parsed header do not own their bytes, so the datagram must outlive them.
 */
#include "quic/packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "quic/varint.h"

namespace q7::quic {

std::optional<PacketHeader> parsePacketHeader(std::span<const uint8_t> data, size_t shortDcidLen) {
  WireReader r(data);
  PacketHeader h;
  uint8_t first = r.u8();
  if (r.failed()) return std::nullopt;
  if (!(first & 0x80)) {
    // Short header: the fixed bit must be set; the packet runs to the datagram's end.
    if (!(first & 0x40)) return std::nullopt;
    h.type = PacketType::OneRTT;
    h.dcid = r.bytes(shortDcidLen);
    if (r.failed()) return std::nullopt;
    h.pnOffset = r.position();
    h.length = data.size();
    return h;
  }
  h.version = uint32_t(r.uint(4));
  size_t dcidLen = r.u8();
  h.dcid = r.bytes(dcidLen);
  size_t scidLen = r.u8();
  h.scid = r.bytes(scidLen);
  if (r.failed()) return std::nullopt;
  // Tested before the id length limit and the fixed bit, so neither applies to Version Negotiation
  // packets.
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    h.versions = r.rest();
    if (h.versions.empty() || h.versions.size() % 4 != 0) return std::nullopt;
    h.length = data.size();
    return h;
  }
  // Only v1 has known long header types; other versions' packets are dropped.
  if (h.version != kVersion1 || dcidLen > kMaxConnIDLength || scidLen > kMaxConnIDLength) return std::nullopt;
  if (!(first & 0x40)) return std::nullopt;
  switch ((first >> 4) & 3) {
    case 0: h.type = PacketType::Initial; break;
    case 1: h.type = PacketType::ZeroRTT; break;
    case 2: h.type = PacketType::Handshake; break;
    case 3: h.type = PacketType::Retry; break;
  }
  if (h.type == PacketType::Retry) {
    // A Retry has no length field: the last 16 bytes are the tag and whatever lies before them is
    // the token. The check keeps the subtraction below from wrapping.
    if (r.remaining() < 16) return std::nullopt;
    h.token = r.bytes(r.remaining() - 16);
    h.retryTag = r.bytes(16);
    h.length = data.size();
    return h;
  }
  if (h.type == PacketType::Initial) {
    uint64_t tokenLen = r.varint();
    // Compared as 64 bits before the cast to size_t, so a huge length cannot be cut down to one
    // that fits.
    if (r.failed() || tokenLen > r.remaining()) return std::nullopt;
    h.token = r.bytes(size_t(tokenLen));
  }
  uint64_t len = r.varint();
  if (r.failed() || len > r.remaining()) return std::nullopt;
  h.pnOffset = r.position();
  // The length field counts the packet number and payload. With pnOffset 30 and len 100 the packet
  // is 130 bytes, and a coalesced packet would start at offset 130.
  h.length = h.pnOffset + size_t(len);
  return h;
}

// Picks the number closest to the expected one whose low bytes match. With largestReceived 0x1fe,
// truncated 0x02 and pnLen 1, expected is 0x1ff and the candidate 0x102 is more than half a window
// behind, so the result is 0x202. A largestReceived of -1 makes expected 0.
uint64_t decodePacketNumber(int64_t largestReceived, uint64_t truncated, size_t pnLen) {
  uint64_t expected = uint64_t(largestReceived + 1);
  uint64_t win = 1ull << (pnLen * 8);
  uint64_t hwin = win / 2, mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (1ull << 62) - win) return candidate + win;
  // Requiring candidate >= win stops the subtraction from wrapping below zero.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

size_t packetNumberLength(uint64_t pn, int64_t largestAcked) {
  // With pn 1000 and largestAcked 900, 100 packets are open and one byte will do; from 128 on it
  // takes two.
  uint64_t unacked = largestAcked < 0 ? pn + 1 : pn - uint64_t(largestAcked);
  // Room for twice the number of unacknowledged packets.
  if (unacked < (1u << 7)) return 1;
  if (unacked < (1u << 15)) return 2;
  if (unacked < (1u << 23)) return 3;
  return 4;
}

bool retryIntegrityTag(std::span<const uint8_t> originalDcid, std::span<const uint8_t> retryWithoutTag,
                       uint8_t tag[16]) {
  static const uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static const uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  std::vector<uint8_t> aad;
  // The id's length goes in front of it, so the boundary between id and packet is part of what is
  // authenticated.
  aad.push_back(uint8_t(originalDcid.size()));
  aad.insert(aad.end(), originalDcid.begin(), originalDcid.end());
  aad.insert(aad.end(), retryWithoutTag.begin(), retryWithoutTag.end());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  int len = 0;
  // There is no plaintext: a null output pointer feeds the bytes in as associated data, and the
  // tag is the sole result. The chain stops at the first failure, and the context is freed either
  // way.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, kKey, kNonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1 &&
            EVP_EncryptFinal_ex(c, nullptr, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

bool retryTagValid(std::span<const uint8_t> originalDcid, std::span<const uint8_t> retryPacket) {
  if (retryPacket.size() < 16) return false;
  uint8_t tag[16];
  if (!retryIntegrityTag(originalDcid, retryPacket.first(retryPacket.size() - 16), tag)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(tag, retryPacket.data() + retryPacket.size() - 16, 16) == 0;
}

}  // namespace q7::quic

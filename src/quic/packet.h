#pragma once
// QUIC v1 packet headers (RFC 9000 section 17): parsing the packets of a
// received datagram (coalesced packets one at a time), packet number
// encoding and decoding, and the Retry integrity tag (RFC 9001 section 5.8).
#include <cstdint>
#include <optional>
#include <span>

namespace q7::quic {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr size_t kMaxConnIDLength = 20;

enum class PacketType : uint8_t { Initial, ZeroRTT, Handshake, Retry, VersionNegotiation, OneRTT };

// A packet's header as far as it can be read before removing header protection.
struct PacketHeader {
  PacketType type = PacketType::OneRTT;
  uint32_t version = 0;
  std::span<const uint8_t> dcid, scid;
  std::span<const uint8_t> token;            // Initial: the token; Retry: the retry token
  std::span<const uint8_t> retryTag;         // Retry: the 16-byte integrity tag
  std::span<const uint8_t> versions;         // Version Negotiation: 4-byte versions
  size_t pnOffset = 0;                       // where the protected packet number starts
  size_t length = 0;                         // bytes of this packet in the datagram
};

// Reads the header of the packet at the start of data. Short headers carry
// no connection id length: shortDcidLen is ours. none when the packet is
// malformed or truncated (the rest of the datagram is then dropped).
std::optional<PacketHeader> parsePacketHeader(std::span<const uint8_t> data, size_t shortDcidLen);

// The full packet number from its truncated form (RFC 9000 appendix A.3).
uint64_t decodePacketNumber(int64_t largestReceived, uint64_t truncated, size_t pnLen);
// Bytes needed to send pn while largestAcked (-1: none) is the peer's latest ack.
size_t packetNumberLength(uint64_t pn, int64_t largestAcked);

// The Retry packet's integrity tag over the original destination connection
// id and the packet without its tag.
bool retryIntegrityTag(std::span<const uint8_t> originalDcid, std::span<const uint8_t> retryWithoutTag,
                       uint8_t tag[16]);
bool retryTagValid(std::span<const uint8_t> originalDcid, std::span<const uint8_t> retryPacket);

}  // namespace q7::quic

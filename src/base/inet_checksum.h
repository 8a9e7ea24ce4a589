#pragma once
// The Internet checksum (RFC 1071) in pieces: partial sums that can be added
// up across headers and payloads, folded once at the end.
#include <cstddef>
#include <cstdint>

namespace q7 {

// Adds the bytes (big-endian 16-bit words; an odd last byte is padded with
// zero) to a running partial sum. Chunks other than the last must have even length.
uint64_t checksumAdd(uint64_t sum, const uint8_t* data, size_t len);

// Folds a partial sum into 16 bits (not complemented).
uint16_t checksumFold(uint64_t sum);

// Partial sum of the IPv4 pseudo-header: addresses at src/dst (4 bytes each),
// protocol, and the transport length.
uint64_t pseudoHeaderSumIPv4(const uint8_t* src, const uint8_t* dst, uint8_t proto, size_t length);

// Recomputes the IPv4 header checksum in place (header length from byte 0).
void setIPv4HeaderChecksum(uint8_t* ip);

// True when the transport checksum of one IPv4 TCP or UDP packet verifies
// (a UDP checksum of zero means "none" and passes). Other protocols: false.
bool transportChecksumOK(const uint8_t* pkt, size_t len);

}  // namespace q7

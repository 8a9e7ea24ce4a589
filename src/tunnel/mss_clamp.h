#pragma once
#include <cstddef>
#include <cstdint>

namespace q7 {

// Lowers the MSS option of a TCP SYN / SYN-ACK in one IPv4 packet to `mss`
// (never raises it) and fixes the TCP checksum incrementally (RFC 1624).
// Anything else is left untouched.
void clampTCPMSS(uint8_t* pkt, size_t len, int mss);

}  // namespace q7

#include "base/inet_checksum.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"

namespace q7 {

uint64_t checksumAdd(uint64_t sum, const uint8_t* data, size_t len) {
  // The ones' complement sum does not depend on byte order (RFC 1071): the
  // bulk is summed as native 32-bit words in four independent lanes (no
  // byte swaps, and the compiler may keep the lanes in vector registers),
  // folded to 16 bits, and only that result is turned big-endian. Up to
  // 2^32 words per lane cannot overflow 64 bits.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (len >= 16) {
    uint32_t w[4];
    std::memcpy(w, data, sizeof w);
    a += w[0];
    b += w[1];
    c += w[2];
    d += w[3];
    data += 16;
    len -= 16;
  }
  uint64_t native = a + b + c + d;
  while (len >= 4) {
    uint32_t w;
    std::memcpy(&w, data, 4);
    native += w;
    data += 4;
    len -= 4;
  }
  uint16_t bulk = checksumFold(native);
  if constexpr (std::endian::native == std::endian::little) bulk = __builtin_bswap16(bulk);
  sum += bulk;
  while (len >= 2) {
    sum += loadBE16(data);
    data += 2;
    len -= 2;
  }
  if (len == 1) sum += static_cast<uint64_t>(data[0]) << 8;
  return sum;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t pseudoHeaderSumIPv4(const uint8_t* src, const uint8_t* dst, uint8_t proto, size_t length) {
  uint64_t sum = checksumAdd(0, src, 4);
  sum = checksumAdd(sum, dst, 4);
  return sum + proto + length;
}

void setIPv4HeaderChecksum(uint8_t* ip) {
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  // The field is part of the summed bytes, so an old value would spoil the result.
  ip[10] = ip[11] = 0;
  const uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(0, ip, ihl)));
  storeBE16(ip + 10, c);
}

bool transportChecksumOK(const uint8_t* pkt, size_t len) {
  if (len < 20 || (pkt[0] >> 4) != 4) return false;
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  const size_t total = loadBE16(pkt + 2);
  if (ihl < 20 || total < ihl || total > len) return false;
  const uint8_t proto = pkt[9];
  const size_t tlen = total - ihl;
  const uint8_t* t = pkt + ihl;
  if (proto == 6) {
    if (tlen < 20) return false;
  } else if (proto == 17) {
    if (tlen < 8) return false;
    if (t[6] == 0 && t[7] == 0) return true;
  } else {
    return false;
  }
  uint64_t sum = pseudoHeaderSumIPv4(pkt + 12, pkt + 16, proto, tlen);
  // A valid packet sums to 0xFFFF with its stored checksum included.
  return checksumFold(checksumAdd(sum, t, tlen)) == 0xFFFF;
}

}  // namespace q7

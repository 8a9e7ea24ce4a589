#include "tunnel/mss_clamp.h"
#include "base/bytes.h"

namespace q7 {

namespace {


// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m').
uint16_t adjustChecksum(uint16_t hc, uint16_t oldVal, uint16_t newVal) {
  uint32_t sum = static_cast<uint16_t>(~hc);
  sum += static_cast<uint16_t>(~oldVal);
  sum += newVal;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

void clampTCPMSS(uint8_t* pkt, size_t len, int mss) {
  if (mss < 1 || pkt == nullptr || len < 20) return;
  if ((pkt[0] >> 4) != 4) return;
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || len < ihl + 20 || pkt[9] != 6) return;

  uint8_t* tcp = pkt + ihl;
  if ((tcp[13] & 0x02) == 0) return;  // SYN and SYN-ACK only
  const size_t dataOff = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (dataOff < 20 || dataOff > len - ihl) return;

  uint8_t* opts = tcp + 20;
  const size_t n = dataOff - 20;
  size_t i = 0;
  while (true) {
    if (i + 1 >= n) return;
    const uint8_t kind = opts[i];
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    const size_t optLen = opts[i + 1];
    if (optLen < 2 || i + optLen > n) return;
    if (kind == 2 && optLen == 4) break;
    i += optLen;
  }

  const uint16_t cur = loadBE16(opts + i + 2);
  // A limit above 65535 can never lower a 16-bit MSS.
  const uint16_t limit = mss > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(mss);
  if (cur <= limit) return;
  storeBE16(opts + i + 2, limit);
  // The checksum sums 16-bit words from the start of the TCP header; an MSS
  // value at an odd offset (options without padding) straddles two words and
  // enters the sum with its bytes swapped.
  const bool odd = ((20 + i + 2) & 1) != 0;
  auto word = [odd](uint16_t v) { return odd ? static_cast<uint16_t>((v << 8) | (v >> 8)) : v; };
  storeBE16(tcp + 16, adjustChecksum(loadBE16(tcp + 16), word(cur), word(limit)));
}

}  // namespace q7

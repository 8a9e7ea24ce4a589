// MSS clamping on arbitrary IPv4 packets. Input: a flags byte, the MSS limit
// (2 bytes), then the packet. With flag bit 0 the target first gives the
// packet a correct TCP checksum, so the checksum invariant gets exercised.
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/inet_checksum.h"
#include "fuzz_target.h"
#include "tunnel/mss_clamp.h"

namespace {

// The TCP header (with its options) lies inside the IPv4 total length.
bool tcpHeaderInside(const std::vector<uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  size_t ihl = size_t(p[0] & 15) * 4, total = q7::loadBE16(&p[2]);
  if (ihl < 20 || total > p.size() || total < ihl + 20) return false;
  return ihl + size_t(p[ihl + 12] >> 4) * 4 <= total;
}

void fixTCPChecksum(std::vector<uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return;
  size_t ihl = size_t(p[0] & 15) * 4, total = q7::loadBE16(&p[2]);
  if (ihl < 20 || total > p.size() || total < ihl + 20) return;
  uint8_t* t = p.data() + ihl;
  t[16] = t[17] = 0;
  uint64_t sum = q7::pseudoHeaderSumIPv4(&p[12], &p[16], 6, total - ihl);
  uint16_t c = uint16_t(~q7::checksumFold(q7::checksumAdd(sum, t, total - ihl)));
  q7::storeBE16(t + 16, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  uint8_t flags = in.u8();
  int mss = in.u16();
  if (flags & 2) mss = -mss;      // nonsense limits are ignored
  if (flags & 4) mss += 0x10000;  // limits beyond 16 bits cap at 65535
  auto body = in.rest();
  std::vector<uint8_t> before(body.begin(), body.end());
  if (flags & 1) fixTCPChecksum(before);

  // An exact-size heap buffer, so a write past the packet is caught.
  std::vector<uint8_t> after = before;
  q7::clampTCPMSS(after.data(), after.size(), mss);

  std::vector<size_t> changed;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed.push_back(i);
  if (changed.empty()) return 0;

  // Only the MSS value and the TCP checksum may change, and the MSS only downwards.
  FUZZ_CHECK(mss >= 1);
  FUZZ_CHECK(before.size() >= 40 && (before[0] >> 4) == 4 && before[9] == 6);
  const size_t ihl = size_t(before[0] & 15) * 4;
  const size_t csum = ihl + 16;
  size_t mssAt = SIZE_MAX;
  for (size_t i : changed)
    if (i != csum && i != csum + 1) {
      FUZZ_CHECK(i > ihl + 20);
      if (mssAt == SIZE_MAX || i < mssAt) mssAt = i;
    }
  if (mssAt != SIZE_MAX) {
    // mssAt is the first changed MSS byte; the value may start one earlier
    // when its high byte stayed the same.
    size_t start = (mssAt >= 2 && before[mssAt - 2] == 2 && before[mssAt - 1] == 4) ? mssAt : mssAt - 1;
    FUZZ_CHECK(before[start - 2] == 2 && before[start - 1] == 4);
    for (size_t i : changed) FUZZ_CHECK(i == csum || i == csum + 1 || i == start || i == start + 1);
    size_t oldV = q7::loadBE16(&before[start]), newV = q7::loadBE16(&after[start]);
    size_t limit = mss > 0xFFFF ? 0xFFFF : size_t(mss);
    FUZZ_CHECK(newV == limit && oldV > limit);
  } else {
    FUZZ_CHECK(false && "checksum changed without an MSS change");
  }

  if (tcpHeaderInside(before) && q7::transportChecksumOK(before.data(), before.size()))
    FUZZ_CHECK(q7::transportChecksumOK(after.data(), after.size()));

  // A second pass finds nothing left to lower.
  std::vector<uint8_t> again = after;
  q7::clampTCPMSS(again.data(), again.size(), mss);
  FUZZ_CHECK(again == after);
  return 0;
}

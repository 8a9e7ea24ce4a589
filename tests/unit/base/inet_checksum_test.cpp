#include "base/inet_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace q7 {
namespace {

// The textbook sum: big-endian 16-bit words, an odd last byte padded.
uint16_t referenceFold(const uint8_t* p, size_t len) {
  uint64_t s = 0;
  for (size_t i = 0; i + 1 < len; i += 2) s += (uint32_t(p[i]) << 8) | p[i + 1];
  if (len % 2) s += uint32_t(p[len - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

TEST(InetChecksum, MatchesTheTextbookSumAtEveryLengthAndAlignment) {
  // The example of RFC 1071, section 3.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(checksumFold(checksumAdd(0, rfc, sizeof rfc)), 0xddf2);

  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1600);
  for (int round = 0; round < 3; ++round) {
    for (auto& b : buf) b = uint8_t(round == 2 ? 0xFF : rng());  // all ones: the folding edge
    for (size_t off = 0; off < 4; ++off)
      for (size_t len = 0; len + off <= buf.size(); len += (len < 80 ? 1 : 37)) {
        const uint8_t* p = buf.data() + off;
        ASSERT_EQ(checksumFold(checksumAdd(0, p, len)), referenceFold(p, len)) << "len " << len << " off " << off;
        // Even chunks add up to the whole, with a running sum carried in.
        size_t cut = (len / 3) & ~size_t{1};
        uint64_t parts = checksumAdd(checksumAdd(0x1234, p, cut), p + cut, len - cut);
        ASSERT_EQ(checksumFold(parts), checksumFold(checksumAdd(0x1234, p, len))) << "len " << len;
      }
  }
  std::vector<uint8_t> zeros(100, 0);
  EXPECT_EQ(checksumFold(checksumAdd(0, zeros.data(), zeros.size())), 0);
}

}  // namespace
}  // namespace q7

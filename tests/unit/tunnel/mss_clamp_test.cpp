/*
 * Builds IPv4 TCP segments byte by byte and checks that clampTCPMSS either lowers the MSS option
 * of a SYN to the limit or leaves the packet exactly as it was. The tests take a well-formed
 * packet from segment(), in some cases spoil one field, clamp in place and compare with a copy or
 * an expected value. Without IP options the TCP options start at byte 40, which fixes the offsets
 * used in the assertions.
 */
#include "tunnel/mss_clamp.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/inet_checksum.h"

namespace q7 {
namespace {

constexpr uint8_t SYN = 0x02, ACK = 0x10;

// An IPv4 TCP segment 192.0.2.1:40000 -> 198.51.100.1:443 with the given
// options (padded with EOL to a 4-byte boundary) and valid checksums.
std::vector<uint8_t> segment(std::vector<uint8_t> opts, uint8_t flags = SYN, size_t ipOptions = 0,
                             std::vector<uint8_t> payload = {}) {
  while (opts.size() % 4) opts.push_back(0);
  // Both lengths must be multiples of 4 and at most 60, because the header fields count 4-byte
  // words in four bits: ipOptions = 4 gives 24 / 4 = 6 and a first byte of 0x46.
  const size_t ihl = 20 + ipOptions, thl = 20 + opts.size();
  std::vector<uint8_t> p(ihl + thl + payload.size(), 0);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64, p[9] = 6;
  const uint8_t src[] = {192, 0, 2, 1}, dst[] = {198, 51, 100, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  for (size_t i = 20; i < ihl; ++i) p[i] = 1;  // IP no-op options
  uint8_t* t = p.data() + ihl;
  t[0] = 0x9C, t[1] = 0x40, t[2] = 0x01, t[3] = 0xBB;
  t[4] = 0x12, t[5] = 0x34, t[6] = 0x56, t[7] = 0x78;
  t[12] = static_cast<uint8_t>((thl / 4) << 4);
  t[13] = flags;
  t[14] = 0xFA, t[15] = 0xF0;
  std::copy(opts.begin(), opts.end(), t + 20);
  std::copy(payload.begin(), payload.end(), t + thl);
  setIPv4HeaderChecksum(p.data());
  const size_t tl = p.size() - ihl;
  // The checksum field is still zero from the initial fill, and options and payload are already in
  // place, so the sum covers the finished segment. A later edit of the TCP part leaves this value
  // stale.
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(pseudoHeaderSumIPv4(src, dst, 6, tl), t, tl)));
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return p;
}

std::vector<uint8_t> mssOpt(uint16_t mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClampTCPMSS, Table) {
  const int limit = 1380 - 40;
  // The expected offset adds both headers, any options before the MSS, and its kind and length
  // bytes: 20 + 20 + 3 + 2 = 45 after the window scale. There the value straddles two 16-bit
  // checksum words.
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    int limit;
    int wantMSSAt;  // offset of the MSS value, or -1 when the packet must stay byte for byte
    uint16_t want;
  } cases[] = {
      {"SYN 1400 lowered", segment(mssOpt(1400)), limit, 22 + 20, 1340},
      {"SYN-ACK lowered", segment(mssOpt(1460), SYN | ACK), limit, 42, 1340},
      {"two NOPs then MSS", segment(cat({{1, 1}, mssOpt(1460)})), limit, 44, 1340},
      {"after window scale", segment(cat({{3, 3, 7}, mssOpt(1460)})), limit, 45, 1340},
      {"behind IP options", segment(mssOpt(1460), SYN, 4), limit, 46, 1340},
      {"SYN carrying data", segment(mssOpt(9000), SYN, 0, {1, 2, 3, 4, 5}), limit, 42, 1340},
      {"limit above 16 bits", segment(mssOpt(1460)), 70000, -1, 0},
      {"SYN 1200 untouched", segment(mssOpt(1200)), limit, -1, 0},
      {"equal to the limit", segment(mssOpt(1340)), limit, -1, 0},
      {"end of options first", segment(cat({{0, 1}, mssOpt(1460)})), limit, -1, 0},
      {"MSS length 3", segment({2, 3, 5, 0xB4}), limit, -1, 0},
      {"option runs past data offset", segment({1, 1, 8, 10, 0, 0, 0, 0}), limit, -1, 0},
      {"option length below 2", segment(cat({{8, 1}, mssOpt(1460)})), limit, -1, 0},
      {"no options", segment({}), limit, -1, 0},
      {"plain ACK", segment(mssOpt(1460), ACK), limit, -1, 0},
      {"limit 0", segment(mssOpt(1460)), 0, -1, 0},
      {"negative limit", segment(mssOpt(1460)), -1, -1, 0},
  };
  for (auto& c : cases) {
    auto pkt = c.pkt;
    clampTCPMSS(pkt.data(), pkt.size(), c.limit);
    // A malformed option also ends here: in {1, 1, 8, 10, ...} the option at byte 2 would end at
    // 12, past the 8 option bytes.
    if (c.wantMSSAt < 0) {
      EXPECT_EQ(pkt, c.pkt) << c.name;
      continue;
    }
    EXPECT_EQ((pkt[c.wantMSSAt] << 8) | pkt[c.wantMSSAt + 1], c.want) << c.name;
    EXPECT_TRUE(transportChecksumOK(pkt.data(), pkt.size())) << c.name;
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + 20, c.pkt.begin())) << c.name << ": IP header changed";
  }
}

TEST(ClampTCPMSS, OtherPacketsStayUntouched) {
  // The limit of 1000 used below is under the 1460 in these packets, so it is the one changed byte
  // that must prevent the clamp.
  auto udp = segment(mssOpt(1460));
  udp[9] = 17;
  auto v6 = segment(mssOpt(1460));
  v6[0] = 0x65;
  auto badIHL = segment(mssOpt(1460));
  // A low nibble of 4 means a 16-byte IP header, under the 20-byte minimum; tinyOffset does the
  // same to the TCP header.
  badIHL[0] = 0x44;
  auto hugeOffset = segment(mssOpt(1460));
  hugeOffset[32] = 0xF0;  // 60-byte TCP header in a 44-byte segment
  auto tinyOffset = segment(mssOpt(1460));
  tinyOffset[32] = 0x40;
  auto full = segment(mssOpt(1460));
  for (auto* p : {&udp, &v6, &badIHL, &hugeOffset, &tinyOffset}) {
    auto before = *p;
    clampTCPMSS(p->data(), p->size(), 1000);
    EXPECT_EQ(*p, before);
  }
  // Cut short: fewer bytes than IP + TCP header, or than the data offset claims.
  for (size_t len : {size_t{0}, size_t{19}, size_t{39}, size_t{43}}) {
    // The buffer keeps all 44 bytes and just the passed length shrinks, so a write beyond that
    // length would show up too.
    auto p = full;
    clampTCPMSS(p.data(), len, 1000);
    EXPECT_EQ(p, full) << len;
  }
}

TEST(ClampTCPMSS, IncrementalChecksumMatchesRecomputation) {
  // Many MSS values, limits and payloads: every clamped segment must verify.
  for (uint32_t mss = 1; mss <= 0xFFFF; mss += 251) {
    for (int lim : {1, 536, 1200, 1340, 8960}) {
      // Payloads of 0 to 6 bytes give both even and odd segment lengths; an odd last byte is
      // summed as if followed by zero.
      std::vector<uint8_t> payload(mss % 7, static_cast<uint8_t>(mss));
      auto p = segment(mssOpt(static_cast<uint16_t>(mss)), SYN, 0, payload);
      clampTCPMSS(p.data(), p.size(), lim);
      ASSERT_TRUE(transportChecksumOK(p.data(), p.size())) << mss << " " << lim;
      // An MSS of 1005 becomes 536 under limit 536 but stays 1005 under limit 1200.
      EXPECT_EQ((p[42] << 8) | p[43], std::min<int>(static_cast<int>(mss), lim));
    }
  }
}

}  // namespace
}  // namespace q7

#include "tunnel/data_workers.h"

#include <sched.h>

#include <algorithm>

#include "base/bytes.h"

namespace q7 {

int dataPathWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, kMaxDataWorkers);
}

uint32_t flowShardHash(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  const size_t ihl = size_t(p[0] & 0x0F) * 4;
  const uint8_t proto = p[9];
  const bool fragment = (loadBE16(p.data() + 6) & 0x3FFF) != 0;  // MF or an offset
  uint32_t h = 2166136261u;  // FNV-1a
  auto mix = [&](uint8_t b) {
    h ^= b;
    h *= 16777619u;
  };
  for (size_t i = 12; i < 20; ++i) mix(p[i]);
  mix(proto);
  if ((proto == 6 || proto == 17) && !fragment && ihl >= 20 && p.size() >= ihl + 4)
    for (size_t i = ihl; i < ihl + 4; ++i) mix(p[i]);
  return h;
}

}  // namespace q7

// Header-only so the receive path can inline the per-packet callback.
#include <fmt/format.h>

#include "base/bytes.h"

namespace q7 {

template <typename Fn>
Status ForEachIPv4BatchPacket(std::span<const uint8_t> payload, Fn&& fn) {
  if (payload.size() < 2) return fail("batch too short");
  size_t count = loadBE16(payload.data());
  if (count < 1 || count > 64) return fail(fmt::format("invalid batch count {}", count));
  size_t off = 2;
  for (size_t i = 0; i < count; ++i) {
    if (payload.size() - off < 2) return fail(fmt::format("missing packet length at item {}", i));
    size_t len = loadBE16(payload.data() + off);
    off += 2;
    if (len == 0 || len > payload.size() - off)
      return fail(fmt::format("invalid packet length {} at item {}", len, i));
    if (Status st = fn(payload.subspan(off, len)); !st) return st;
    off += len;
  }
  if (off != payload.size()) return fail(fmt::format("trailing batch payload bytes: {}", payload.size() - off));
  return {};
}

}  // namespace q7

#pragma once
// Big-endian (network order) integers in byte buffers: every multi-byte
// integer on the wire is big-endian.
#include <cstdint>
#include <string>
#include <vector>

namespace q7 {

constexpr uint16_t loadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t loadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
constexpr uint64_t loadBE64(const uint8_t* p) { return (uint64_t(loadBE32(p)) << 32) | loadBE32(p + 4); }

constexpr void storeBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void storeBE32(uint8_t* p, uint32_t v) {
  storeBE16(p, static_cast<uint16_t>(v >> 16));
  storeBE16(p + 2, static_cast<uint16_t>(v));
}
constexpr void storeBE64(uint8_t* p, uint64_t v) {
  storeBE32(p, static_cast<uint32_t>(v >> 32));
  storeBE32(p + 4, static_cast<uint32_t>(v));
}

// The same over char buffers (std::string holds wire bytes too).
inline uint16_t loadBE16(const char* p) { return loadBE16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t loadBE32(const char* p) { return loadBE32(reinterpret_cast<const uint8_t*>(p)); }
inline uint64_t loadBE64(const char* p) { return loadBE64(reinterpret_cast<const uint8_t*>(p)); }

// Appends v in big-endian order to a byte string or byte vector.
template <typename Bytes>
void appendBE16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<typename Bytes::value_type>(v >> 8));
  out.push_back(static_cast<typename Bytes::value_type>(v));
}
template <typename Bytes>
void appendBE32(Bytes& out, uint32_t v) {
  appendBE16(out, static_cast<uint16_t>(v >> 16));
  appendBE16(out, static_cast<uint16_t>(v));
}
template <typename Bytes>
void appendBE64(Bytes& out, uint64_t v) {
  appendBE32(out, static_cast<uint32_t>(v >> 32));
  appendBE32(out, static_cast<uint32_t>(v));
}

}  // namespace q7

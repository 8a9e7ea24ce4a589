/*
 * Walks a TLS ClientHello in place, moving a bounds-checked cursor through the handshake body, the
 * extension block and the name list. A field is read only after a check that it lies wholly in
 * what is left, so one that is cut short ends the parse with an empty string. The first host name
 * entry is normalized and returned.
 */
#include "flow/sni.h"

#include <algorithm>
#include <string_view>

#include "base/bytes.h"
#include "flow/classifier.h"

namespace q7::flow {
namespace {

struct cursor {
  const uint8_t* p;
  size_t left;
  bool skip(size_t n) {
    if (left < n) return false;
    p += n;
    left -= n;
    return true;
  }
  // One length-prefixed field (1- or 2-byte length).
  bool readVec8(std::span<const uint8_t>& out) {
    if (left < 1) return false;
    size_t n = p[0];
    if (left < 1 + n) return false;
    out = {p + 1, n};
    return skip(1 + n);
  }
  bool readVec16(std::span<const uint8_t>& out) {
    if (left < 2) return false;
    size_t n = loadBE16(p);
    if (left < 2 + n) return false;
    out = {p + 2, n};
    return skip(2 + n);
  }
};

}  // namespace

std::string SNIFromClientHello(std::span<const uint8_t> b) {
  if (b.size() < 5 || b[0] != 22) return "";
  size_t recLen = std::min<size_t>(loadBE16(b.data() + 3), b.size() - 5);
  if (recLen < 4) return "";
  const uint8_t* body = b.data() + 5;
  if (body[0] != 1) return "";
  // The 24-bit length is clamped to the bytes at hand, so a hello cut after its extensions still
  // parses: 00 02 00 claims 512, but with recLen 304 only 300 are used.
  size_t hsLen = (size_t(body[1]) << 16) | (size_t(body[2]) << 8) | body[3];
  hsLen = std::min(hsLen, recLen - 4);
  if (hsLen < 34) return "";
  // Skips the 2-byte version and 32-byte random; session id, cipher suites and compression methods
  // follow.
  cursor c{body + 4 + 34, hsLen - 34};
  std::span<const uint8_t> v, exts;
  if (!c.readVec8(v) || !c.readVec16(v) || !c.readVec8(v) || !c.readVec16(exts)) return "";
  cursor e{exts.data(), exts.size()};
  while (e.left >= 4) {
    uint16_t type = loadBE16(e.p);
    size_t len = loadBE16(e.p + 2);
    if (e.left < len + 4) return "";
    const uint8_t* data = e.p + 4;
    e.skip(len + 4);
    if (type != 0) continue;
    if (len < 2) return "";
    size_t listLen = loadBE16(data);
    if (len < 2 + listLen) return "";
    cursor l{data + 2, listLen};
    while (l.left >= 3) {
      uint8_t nameType = l.p[0];
      size_t nameLen = loadBE16(l.p + 1);
      if (l.left < nameLen + 3) return "";
      std::string_view name(reinterpret_cast<const char*>(l.p + 3), nameLen);
      if (nameType == 0) return normalizeDomain(name);
      l.skip(nameLen + 3);
    }
    return "";
  }
  return "";
}

}  // namespace q7::flow

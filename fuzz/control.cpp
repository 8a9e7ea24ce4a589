// Control answers. The first input byte picks the path:
//   0: the rest is the raw response frame as read from the wire (length
//      checks; opening always fails without the key);
//   1: the rest is a response plaintext, sealed here with the right key, so
//      the length prefix and padding rules get exercised;
//   2: the rest is the JSON answer, wrapped and sealed here, so the decoder
//      gets the bytes the server would send.
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "fuzz_target.h"
#include "protocol/control.h"
#include "protocol/control_channel.h"
#include "settings/settings.h"

namespace {

constexpr std::string_view kSecret = "fuzz-access-key-0123";

q7::Result<q7::ControlResponse> exchange(std::string_view wire) {
  size_t off = 0;
  auto readFull = [&](uint8_t* buf, size_t n) -> q7::Status {
    if (wire.size() - off < n) return q7::fail("unexpected EOF");
    std::memcpy(buf, wire.data() + off, n);
    off += n;
    return {};
  };
  auto writeAll = [](const uint8_t*, size_t) -> q7::Status { return {}; };
  return q7::aeadExchange(writeAll, readFull, kSecret, "request");
}

std::string sealResponse(std::string_view plain) {
  auto frame = q7::sealAeadFrame(kSecret, q7::settings().controlLabelS2C, plain);
  FUZZ_CHECK(frame.has_value());
  return *frame;
}

bool sameResponse(const q7::ControlResponse& a, const q7::ControlResponse& b) {
  return a.Status == b.Status && a.Message == b.Message && a.SessionID == b.SessionID &&
         a.SessionKey == b.SessionKey && a.TunnelIP == b.TunnelIP && a.TunnelMTU == b.TunnelMTU &&
         a.DataPort == b.DataPort && a.Nodes.size() == b.Nodes.size() && a.Transport == b.Transport &&
         a.Routing.DirectDomains == b.Routing.DirectDomains && a.TrafficLimitBytes == b.TrafficLimitBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  const uint8_t mode = in.u8() % 3;
  const std::string_view rest = q7fuzz::asText(in.rest());

  if (mode == 0) {
    auto r = exchange(rest);
    FUZZ_CHECK(!r.has_value());
    if (rest.size() >= q7::kAeadHeaderSize) {
      size_t n = q7::loadBE16(rest.data() + 32);
      if (n <= q7::Aead::kTagSize) FUZZ_CHECK(r.error().message() == "aead frame bad length");
    }
    return 0;
  }

  if (mode == 1) {
    if (rest.size() + q7::Aead::kTagSize > q7::kAeadMaxBody) return 0;
    auto r = exchange(sealResponse(rest));
    if (rest.empty()) {  // a bare tag: the reader refuses such a frame
      FUZZ_CHECK(!r && r.error().message() == "aead frame bad length");
      return 0;
    }
    if (rest.size() < 2) {
      FUZZ_CHECK(!r && r.error().message() == "aead response too short");
      return 0;
    }
    size_t l = q7::loadBE16(rest.data());
    if (rest.size() < 2 + l) {
      FUZZ_CHECK(!r && r.error().message() == "aead response truncated");
      return 0;
    }
    auto direct = q7::decodeControlResponse(rest.substr(2, l));
    FUZZ_CHECK(r.has_value() == direct.has_value());
    if (r) FUZZ_CHECK(sameResponse(*r, *direct));
    return 0;
  }

  // mode 2: a well-formed sealed answer around arbitrary JSON, with padding.
  if (rest.size() > 0xFFFF - 64) return 0;
  std::string plain;
  q7::appendBE16(plain, static_cast<uint16_t>(rest.size()));
  plain += rest;
  plain.append(size % 37, '\xAA');
  auto r = exchange(sealResponse(plain));
  auto direct = q7::decodeControlResponse(rest);
  FUZZ_CHECK(r.has_value() == direct.has_value());
  if (r) FUZZ_CHECK(sameResponse(*r, *direct));
  if (!r) FUZZ_CHECK(!r.error().message().empty());
  return 0;
}

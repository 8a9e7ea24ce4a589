#pragma once
// The sealed frames of the control channel. A frame is a fresh 32-byte salt,
// a 2-byte body length and the body: AES-128-GCM under a key derived from the
// access key, the salt and a direction label, so no key seals two frames.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/socket.h"
#include "protocol/control.h"

namespace q7 {

inline constexpr size_t kAeadSaltSize = 32;
inline constexpr size_t kAeadHeaderSize = kAeadSaltSize + 2;
inline constexpr size_t kAeadMaxBody = 65535;
inline constexpr int kControlPort = 8603;
inline constexpr std::chrono::seconds kControlDialLimit{10};
inline constexpr std::chrono::seconds kControlIOLimit{10};

// HKDF-SHA256(ikm = secret, salt, info = label), 32 bytes.
Result<std::string> aeadDeriveKey(std::string_view secret, std::string_view salt, std::string_view label);
// AES-128-GCM over the first 16 bytes of a derived key.
Result<std::unique_ptr<Aead>> aeadCipher(std::string_view key);

// salt | length | body, with a fresh salt. A body over 65535 bytes is refused.
Result<std::string> sealAeadFrame(std::string_view secret, std::string_view label, std::string_view plaintext);

struct AeadFrameParts {
  std::string salt;
  std::string body;
};
// Reads exactly n bytes into buf or fails.
using ReadFullFunc = std::function<Status(uint8_t* buf, size_t n)>;
// The 34-byte header, then exactly N body bytes (N must exceed 16).
Result<AeadFrameParts> readAeadResponseFrame(const ReadFullFunc& readFull);
Result<AeadFrameParts> readAeadResponseFrame(Socket& conn);
Result<std::string> openAeadFrameParts(std::string_view secret, std::string_view label, std::string_view salt,
                                       std::string_view body);

// timestamp | 16 random bytes | JSON length | JSON | random padding.
Result<std::string> encodeAeadRequest(std::string_view json);
Result<std::string> encodeAeadRequestAt(std::string_view json, WallTime serverNow);
// 0..255 random bytes, the count itself drawn at random.
Result<std::string> aeadRandomPad();
// The JSON text inside a response plaintext (length-prefixed, padding ignored).
Result<std::string_view> aeadResponseJSON(std::string_view plaintext);

// Writes all n bytes in one call or fails.
using WriteAllFunc = std::function<Status(const uint8_t* buf, size_t n)>;
// Steps of one exchange after the connection is made: write the request
// frame, read and open the answer, decode it. Any byte-stream carrier fits.
Result<ControlResponse> aeadExchange(const WriteAllFunc& writeAll, const ReadFullFunc& readFull,
                                     std::string_view secret, std::string_view requestFrame);
// The same on a TCP connection, with the 10-second I/O deadline. The caller owns conn.
Result<ControlResponse> aeadExchange(Socket& conn, std::string_view secret, std::string_view requestFrame);

}  // namespace q7

#pragma once
// Header protection (RFC 9001 section 5.4): a 5-byte mask computed from a
// 16-byte sample of the protected payload. One OpenSSL context, reused.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "quic/packet_protection_suite.h"

namespace q7::quic {

class HeaderProtection {
 public:
  static constexpr size_t kSampleSize = 16;
  static Result<std::unique_ptr<HeaderProtection>> create(CipherSuite suite, std::span<const uint8_t> hpKey);
  ~HeaderProtection();
  HeaderProtection(const HeaderProtection&) = delete;
  HeaderProtection& operator=(const HeaderProtection&) = delete;

  // The mask for this sample; false on a library failure.
  bool mask(const uint8_t* sample, std::array<uint8_t, 5>& out);

 private:
  HeaderProtection() = default;
  CipherSuite suite_ = CipherSuite::Aes128Gcm;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Applies (or removes: the operation is its own inverse once the packet
// number length is known) the mask to the first byte and the packet number.
// pnOffset is where the packet number starts; the sample is taken 4 bytes
// after it. When removing, the packet number length comes from the unmasked
// first byte.
bool applyHeaderProtection(HeaderProtection& hp, std::span<uint8_t> packet, size_t pnOffset, bool remove);

}  // namespace q7::quic

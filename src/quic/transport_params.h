#pragma once
// QUIC transport parameters (RFC 9000 section 18, max_datagram_frame_size of
// RFC 9221), carried in the TLS extension 0x39.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace q7::quic {

struct TransportParams {
  std::optional<std::vector<uint8_t>> originalDcid, initialScid, retryScid;
  std::optional<std::array<uint8_t, 16>> statelessResetToken;
  uint64_t maxIdleTimeoutMs = 0;
  uint64_t maxUdpPayloadSize = 65527;
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0, initialMaxStreamDataBidiRemote = 0, initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0, initialMaxStreamsUni = 0;
  uint64_t ackDelayExponent = 3;
  uint64_t maxAckDelayMs = 25;
  bool disableActiveMigration = false;
  uint64_t activeConnectionIdLimit = 2;
  uint64_t maxDatagramFrameSize = 0;  // 0: no datagrams
};

std::vector<uint8_t> encodeTransportParams(const TransportParams& p);
// The server's parameters; an error for a malformed or invalid set.
Result<TransportParams> decodeTransportParams(std::span<const uint8_t> data);

}  // namespace q7::quic

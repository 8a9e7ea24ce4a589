#include "quic/datagram.h"

#include <algorithm>

#include "quic/packet_protection_suite.h"
#include "quic/varint.h"

namespace q7::quic {

size_t maxDatagramPayloadFor(size_t packetSize, size_t dcidLen, uint64_t peerMaxFrameSize) {
  // Short header: first byte, connection id, packet number of up to 4 bytes; then the tag.
  size_t overhead = 1 + dcidLen + 4 + kAEADTagSize;
  if (packetSize <= overhead + 3) return 0;
  // A frame type byte and a 2-byte length field.
  size_t room = packetSize - overhead - 3;
  if (peerMaxFrameSize <= 3) return 0;
  uint64_t peer = peerMaxFrameSize - 1 - varintSize(peerMaxFrameSize);
  return size_t(std::min<uint64_t>(room, peer));
}

}  // namespace q7::quic

#pragma once
// How the packet loop spreads its work over the CPUs: the number of sealing
// and opening workers, and the flow hash that keeps each flow on one worker.
#include <cstddef>
#include <cstdint>
#include <span>

namespace q7 {

// Workers per direction at most: beyond four the single TUN reader and the
// ordered device writes are the limit, and every worker costs buffers.
inline constexpr int kMaxDataWorkers = 4;

// The CPUs this process may run on (sched_getaffinity), capped at
// kMaxDataWorkers; 1 when the count is unknown.
int dataPathWorkers();

// Which flow an upstream IPv4 packet belongs to: addresses, protocol and,
// for TCP and UDP, ports. Fragments of a datagram carry ports only in the
// first one, so every fragment (the first included) is hashed without
// them: all of them stay on one worker and keep their order.
uint32_t flowShardHash(std::span<const uint8_t> pkt);

}  // namespace q7

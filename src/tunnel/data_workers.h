#pragma once
// How many threads per direction the packet loop spreads its work over.

namespace q7 {

// Workers per direction at most: beyond four the reads and the ordered
// sends and device writes, one at a time, are the limit, and every worker
// costs buffers.
inline constexpr int kMaxDataWorkers = 4;

// The CPUs this process may run on (sched_getaffinity), capped at
// kMaxDataWorkers; 1 when the count is unknown.
int dataPathWorkers();

}  // namespace q7

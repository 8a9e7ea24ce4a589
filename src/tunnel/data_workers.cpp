#include "tunnel/data_workers.h"

#include <sched.h>

#include <algorithm>

namespace q7 {

int dataPathWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, kMaxDataWorkers);
}

}  // namespace q7

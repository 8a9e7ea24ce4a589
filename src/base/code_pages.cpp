#include "base/code_pages.h"

#include <sys/mman.h>

#include <string>

#include "base/file_util.h"

namespace q7 {

size_t releaseCodePages() {
  // One read of the whole list: the mappings do not move while it is walked,
  // and unmapping pages does not change the list itself.
  auto text = readFile("/proc/self/smaps");
  if (!text) return 0;
  return forEachReleasableMapping(*text, [](uintptr_t start, size_t len) {
    (void)::madvise(reinterpret_cast<void*>(start), len, MADV_DONTNEED);
  });
}

}  // namespace q7

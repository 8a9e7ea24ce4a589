#pragma once
// Lets go of the page mappings of program code and read-only data once
// start-up is over.
//
// The kernel maps file pages into a process in whole page-cache folios
// (64 KiB here) around every page it touches, so the code that start-up ran
// once (option parsing, TLS set-up, the control exchange, OpenSSL's and the
// C++ library's initialisation) stays resident, and counted, for the life
// of the process. Unmapping the read-only, unmodified mappings of files
// leaves the pages in the page cache, where the kernel may reclaim them like
// any unmapped file page; what the process runs from then on is mapped again
// on first use by a minor fault.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace q7 {

struct releasableMappings {
  std::vector<std::pair<uintptr_t, size_t>> ranges;  // start and length
  size_t residentKiB = 0;                             // what they hold resident
};

// From the text of /proc/self/smaps: every private, file-backed mapping that
// is read-only or read-only and executable and holds no page of the
// process's own (no anonymous or swapped copy-on-write page: anything
// relocated or patched in memory keeps its mapping). A mapping whose entry
// gives no count of anonymous pages is left out.
releasableMappings findReleasableMappings(std::string_view smaps);

// Unmaps what findReleasableMappings names for this process. Returns the
// KiB that were resident in them; 0 when the mapping list cannot be read.
size_t releaseCodePages();

}  // namespace q7

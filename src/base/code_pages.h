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
#include <string_view>

namespace q7 {

// Unmaps every private, file-backed mapping that is read-only or read-only
// and executable and holds no page of the process's own (no copy-on-write
// page: anything relocated or patched in memory keeps its mapping). Returns
// the KiB that were resident in the mappings it let go; 0 when the mapping
// list cannot be read.
size_t releaseCodePages();

// For tests: the same over the text of /proc/self/smaps given, calling drop
// (start, length) for each mapping to let go. Returns the resident KiB of
// those mappings.
template <class Drop>
size_t forEachReleasableMapping(std::string_view smaps, Drop&& drop);

}  // namespace q7

#include "base/code_pages.inl"

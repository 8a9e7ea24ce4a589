#pragma once
// Every benchmark program replaces the global operator new with a counting
// one (alloc_counter.cpp), so a benchmark can report allocations per
// operation: read the count before and after.
#include <cstdint>

namespace q7bench {

uint64_t allocationCount();

}  // namespace q7bench

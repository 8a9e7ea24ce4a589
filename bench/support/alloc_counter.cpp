/*
 * Sends the global operator new forms through two helpers that bump one shared counter and then
 * take memory from the C heap, while the delete forms just free it. A benchmark reads the counter
 * before and after its loop, and the difference covers all threads of the process.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// (GCC cannot see that these replace the global pairs.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> gAllocs{0};

// A zero-byte malloc may return null, so one byte is requested and null can only mean failure.
// Failure aborts, even for the nothrow forms.
void* countedAlloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) std::abort();
  return p;
}

void* countedAligned(size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  size_t al = static_cast<size_t>(a);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 128.
  void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
  if (!p) std::abort();
  return p;
}

}  // namespace

namespace q7bench {
uint64_t allocationCount() { return gAllocs.load(std::memory_order_relaxed); }
}  // namespace q7bench

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new(size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return countedAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

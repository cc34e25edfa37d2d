// Counts the heap of every operator new and delete of the test program, for heap_peak.hpp. A block
// is counted at its usable size both ways, so the figure stays exact whichever delete frees it.

#include "heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace heap_peak {
namespace {

// Each replaced operator new goes through take, which adds the block to held and raises peak, and
// each replaced delete through give, which subtracts it. Both totals are shared by all threads,
// while calls belongs to the calling thread. A test resets the peak, runs its span, then reads the
// figures. Relaxed ordering is enough, as the counters guard no other data.
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};
thread_local std::size_t calls = 0;

void* take(std::size_t n) {
  // malloc may answer null for zero bytes, which would pass for running out of memory, so one byte
  // is asked for instead.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) return nullptr;
  ++calls;
  const std::size_t size = ::malloc_usable_size(p);
  const std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
  // least as high as now.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, after which p no longer names a block.
  held.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace
}  // namespace heap_peak

namespace server_test {

std::size_t new_heap_bytes() { return heap_peak::held.load(std::memory_order_relaxed); }
std::size_t new_heap_peak_bytes() { return heap_peak::peak.load(std::memory_order_relaxed); }
std::size_t new_calls() { return heap_peak::calls; }
void reset_new_heap_peak() { heap_peak::peak.store(heap_peak::held.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace server_test

void* operator new(std::size_t n) {
  if (void* p = heap_peak::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = heap_peak::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return heap_peak::take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return heap_peak::take(n); }
void operator delete(void* p) noexcept { heap_peak::give(p); }
void operator delete[](void* p) noexcept { heap_peak::give(p); }
void operator delete(void* p, std::size_t) noexcept { heap_peak::give(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_peak::give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap_peak::give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap_peak::give(p); }

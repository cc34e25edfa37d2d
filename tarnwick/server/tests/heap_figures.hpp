#pragma once
// What this process holds in memory, for tests that bound what a server keeps after churn.
// Plain resident memory does not serve there: the allocator keeps the pages of a churn's peak
// once they are freed, so it ends near that peak whatever the server still holds.

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (its header is not installed with the compiler here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace server_test {

// Heap bytes held in live allocations: a leak of a few hundred bytes per session shows here.
inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Resident memory once the allocator has handed its free pages back, bytes (not meaningful
// under AddressSanitizer, whose allocator keeps freed blocks in quarantine).
inline std::size_t resident_bytes_trimmed() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace server_test

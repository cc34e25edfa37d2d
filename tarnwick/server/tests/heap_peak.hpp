#pragma once
// The most heap this process held at once, for tests that bound what one request makes the
// server allocate. Every operator new and delete of the test program is counted (heap_peak.cpp
// replaces them); a test takes the figure over the span it cares about.

#include <cstddef>

namespace server_test {

// Bytes held now in blocks handed out by operator new (their usable size).
std::size_t new_heap_bytes();
// The most held at once since the last reset_new_heap_peak().
std::size_t new_heap_peak_bytes();
// Starts a new span: its peak begins at what is held now.
void reset_new_heap_peak();
// Blocks handed out by operator new so far on the calling thread: a span's count is the
// difference. Only this thread's, so that what another test left running meanwhile (a server
// winding down, a resolver) does not count in it.
std::size_t new_calls();

}  // namespace server_test

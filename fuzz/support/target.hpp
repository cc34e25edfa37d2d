#pragma once
// The entry point of a fuzz target. Under libFuzzer (the fuzz preset) each target is a program of
// its own and the entry is libFuzzer's. The replay build links every target into one program: there
// the entry is an ordinary function entered in the driver's table under the target's name, and the
// driver's first argument picks it. A target file wraps its body in a namespace named after the file
// and opens its entry with LUMVAR_FUZZ_TARGET(<file name>) { ... }, so that the files can share one
// translation unit and one program.
#include <cstddef>
#include <cstdint>

#ifdef LUMVAR_FUZZ_REPLAY

namespace fuzz_replay {
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
// Enters a target in the driver's table. Returns true, for a namespace-scope constant to hold.
bool add_target(const char* name, Entry entry);
}  // namespace fuzz_replay

#define LUMVAR_FUZZ_TARGET(name)                                                                 \
  int fuzz_entry(const std::uint8_t* data, std::size_t size);                                   \
  [[maybe_unused]] const bool fuzz_entry_added = ::fuzz_replay::add_target(#name, &fuzz_entry); \
  int fuzz_entry(const std::uint8_t* data, std::size_t size)

#else

#define LUMVAR_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#endif

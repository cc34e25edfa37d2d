// A trace.pcapng of any content loads what it can and reports the rest as messages, and a walk
// handed the bytes in pieces sees exactly what the walk over the whole file sees.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "opc_core/pcapng.hpp"
#include "opc_core/pcapng_walk.hpp"
#include "support/target.hpp"

namespace pcapng {

LUMVAR_FUZZ_TARGET(pcapng) {
  const std::span<const std::uint8_t> file(data, size);
  auto contents = opc_core::read_trace_pcapng(file);
  if (contents.messages.size() > 5) __builtin_trap();

  const std::size_t piece = size == 0 ? 1 : std::size_t{data[0]} % 61 + 1;
  opc_core::TracePcapngWalker walker;
  std::size_t seen = 0;
  std::vector<std::uint8_t> held;
  std::size_t next = 0;
  while (!walker.stopped()) {
    const std::size_t n = std::min(piece, size - next);
    held.insert(held.end(), data + next, data + next + n);
    next += n;
    const bool at_end = next == size;
    const std::size_t taken = walker.walk(held, at_end, [&](const opc_core::RecordedChunkView& r) {
      if (seen == contents.records.size() || r.chunk.size() != contents.records[seen].chunk.size() ||
          !std::equal(r.chunk.begin(), r.chunk.end(), contents.records[seen].chunk.begin()))
        __builtin_trap();
      ++seen;
    });
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
    if (at_end) break;
  }
  if (seen != contents.records.size() || walker.result().messages != contents.messages) __builtin_trap();
  return 0;
}

}  // namespace pcapng

// trace.pcapng walked as its bytes come in: a reader holds a block of the file at a time, not
// all of it, and each record reaches the visitor with its chunk where it lies in that block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "opc_core/pcapng.hpp"

namespace opc_core {

class TracePcapngWalker {
 public:
  explicit TracePcapngWalker(std::string_view file_name = "trace.pcapng") : file_name_(file_name) {}
  // Walks the whole blocks at the front of `bytes`, which go on from the end of the bytes the last call
  // took, and returns how many bytes it took; the rest must be handed again with what follows them.
  // `at_end`: nothing follows, so a block cut short is where the recording was cut off.
  template <class Visit>
  std::size_t walk(std::span<const std::uint8_t> bytes, bool at_end, Visit&& visit) {
    return walk(bytes, at_end,
                [](void* v, const RecordedChunkView& record) { (*static_cast<std::remove_reference_t<Visit>*>(v))(record); },
                static_cast<void*>(&visit));
  }
  bool stopped() const { return result_.stopped; }
  TraceFileWalk& result() { return result_; }

  // The walk with the visitor type-erased at its one call per record.
  std::size_t walk(std::span<const std::uint8_t> bytes, bool at_end, void (*visit)(void*, const RecordedChunkView&),
                   void* visitor);

 private:
  std::string file_name_;
  std::size_t offset_ = 0;  // in the file, of the next byte to walk
  bool swap_ = false;
  bool seen_section_ = false;
  bool have_interface_ = false;
  TraceFileWalk result_;
};

struct TraceStreamWalk : TraceFileWalk {
  bool read_failed = false;  // the stream broke before its end
};

namespace detail {
TraceStreamWalk walk_trace_pcapng(std::istream& in, std::string_view file_name,
                                  void (*visit)(void*, const RecordedChunkView&), void* visitor);
}  // namespace detail

// The walk over a stream read in blocks of 1 MiB (a larger block of the file takes a larger buffer), so
// memory stays at a block however long the file.
template <class Visit>
TraceStreamWalk walk_trace_pcapng(std::istream& in, Visit&& visit, std::string_view file_name = "trace.pcapng") {
  return detail::walk_trace_pcapng(
      in, file_name,
      [](void* v, const RecordedChunkView& record) { (*static_cast<std::remove_reference_t<Visit>*>(v))(record); },
      static_cast<void*>(&visit));
}

}  // namespace opc_core

// trace.pcapng of a recording: one interface of link type 147, every packet one plaintext
// chunk behind a 24-byte record header; the writer's blocks and the loader's checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "opc_core/value.hpp"

namespace opc_core {

inline constexpr std::uint16_t kChunkLinkType = 147;
inline constexpr std::size_t kChunkRecordHeaderSize = 24;

// Appends one option: code, value length (cut to 65,535), value, zero padding to 4 bytes.
void write_pcapng_option(Bytes& buffer, std::uint16_t code, std::span<const std::uint8_t> value);
// The Section Header Block with `application` as shb_userappl, then the Interface Description Block.
Bytes write_pcapng_header(std::string_view application);

// One chunk as the wire tap recorded it.
struct TraceRecord {
  bool received = false;
  std::optional<std::uint32_t> token_id;
  std::uint32_t secure_channel_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::optional<std::uint64_t> extra;  // written only when below 2^32
  Bytes chunk;
};

// The Enhanced Packet Block of one chunk; a capture time before 1970 counts as 0.
Bytes write_chunk_record_header(const TraceRecord& record, std::int64_t capture_micros);

struct PcapngError {
  enum class Kind : std::uint8_t { NoSectionHeader, BadByteOrderMagic, InvalidBlock, TruncatedBlock, WrongLinkType };
  Kind kind;
  std::size_t offset = 0;
  std::uint32_t value = 0;  // the magic, the block length or the link type
  std::string message() const;
};

struct RecordHeaderError {
  enum class Kind : std::uint8_t { TooShort, UnsupportedVersion };
  Kind kind;
  std::size_t value = 0;  // the length or the version byte
  std::string message() const;
};

// What a recorded chunk's packet says about it, before the chunk's own bytes.
struct RecordedChunkHeader {
  std::uint64_t timestamp_micros = 0;
  bool received = false;
  std::optional<std::uint32_t> token_id;
  std::uint32_t secure_channel_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::optional<std::uint32_t> extra;
};

struct RecordedChunk : RecordedChunkHeader {
  Bytes chunk;
};

// One record as it lies in the file: `chunk` points into the file's bytes.
struct RecordedChunkView : RecordedChunkHeader {
  std::span<const std::uint8_t> chunk;
};

// What a walk over the file's blocks noticed; the records went to the visitor.
struct TraceFileWalk {
  std::vector<std::string> messages;  // the first 5
  std::size_t message_count = 0;
  bool stopped = false;  // an error or a cut-off ended the reading
};

// Walks the blocks where they lie and hands each record to `visit` in file order, nothing copied.
template <class Visit>
TraceFileWalk walk_trace_pcapng(std::span<const std::uint8_t> file, Visit&& visit,
                                std::string_view file_name = "trace.pcapng");

struct TraceFileContents {
  std::vector<RecordedChunk> records;  // everything read before a stop
  std::vector<std::string> messages;   // the first 5
  std::size_t message_count = 0;
  bool stopped = false;  // an error or a cut-off ended the reading
};

TraceFileContents read_trace_pcapng(std::span<const std::uint8_t> file, std::string_view file_name = "trace.pcapng");

namespace detail {
// The walk behind walk_trace_pcapng, with the visitor type-erased at its one call per record.
TraceFileWalk walk_trace_pcapng(std::span<const std::uint8_t> file, std::string_view file_name,
                                void (*visit)(void*, const RecordedChunkView&), void* visitor);
}  // namespace detail

template <class Visit>
TraceFileWalk walk_trace_pcapng(std::span<const std::uint8_t> file, Visit&& visit, std::string_view file_name) {
  return detail::walk_trace_pcapng(
      file, file_name,
      [](void* v, const RecordedChunkView& record) { (*static_cast<std::remove_reference_t<Visit>*>(v))(record); },
      static_cast<void*>(&visit));
}

}  // namespace opc_core

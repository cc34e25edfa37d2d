// Joining the chunks of one UA TCP message, and the Trace view's message log that takes chunk
// records one by one, joins them, names the service and pairs requests with responses.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opc_core/dissect.hpp"
#include "opc_core/value.hpp"

namespace opc_core {

struct JoinError {
  enum class Kind : std::uint8_t { NoChunks, ChunkTooShort, NotJoinable, NotFinal };
  Kind kind = Kind::NoChunks;
  std::size_t index = 0;   // ChunkTooShort: place in the list as given
  std::size_t length = 0;  // ChunkTooShort
  std::size_t needed = 24;
  ChunkType chunk_type;  // NotFinal
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// The chunks of one message in any order; sorted by sequence number relative to the first given.
std::expected<Bytes, JoinError> join_chunks(std::span<const std::span<const std::uint8_t>> chunks);
std::expected<Bytes, JoinError> join_chunks(std::span<const Bytes> chunks);

// One captured chunk as the wire tap or a recording hands it over.
struct ChunkRecord {
  Bytes bytes;
  std::uint8_t direction = 0;  // 0 sent, 1 received
  std::uint32_t request_id = 0;
  std::uint32_t sequence_number = 0;
  std::int64_t time_seconds = 0;
  std::uint32_t time_nanos = 0;
  std::optional<std::uint32_t> token_id;   // copied from a message's first chunk
  std::uint32_t secure_channel_id = 0;     // copied from a message's first chunk
  std::optional<std::uint64_t> count;      // summed over a message's chunks while every chunk has it
  bool flag = false;                       // or-ed over a message's chunks
};

struct MessageRow {
  std::uint64_t row = 0;
  std::uint8_t direction = 0;
  std::int64_t time_seconds = 0;
  std::uint32_t time_nanos = 0;
  Bytes bytes;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::optional<std::string_view> service;
  bool aborted = false;
  std::optional<std::uint32_t> token_id;
  std::uint32_t secure_channel_id = 0;
  std::optional<std::uint64_t> count;
  bool flag = false;
  std::optional<std::uint64_t> response_row;  // on a request, once its response arrived
  std::optional<std::uint64_t> request_row;   // on a response
  std::optional<double> round_trip_ms;        // on a response
};

struct PendingMessage {
  std::vector<Bytes> chunks;  // in arrival order
  std::int64_t time_seconds = 0;
  std::uint32_t time_nanos = 0;
  std::optional<std::uint32_t> token_id;
  std::uint32_t secure_channel_id = 0;
  std::optional<std::uint64_t> count;
  bool flag = false;
};

struct PendingKey {
  std::uint8_t direction;
  std::uint32_t request_id;
  friend bool operator==(const PendingKey&, const PendingKey&) = default;
};
struct PendingKeyHash {
  std::size_t operator()(const PendingKey& k) const { return std::hash<std::uint64_t>{}((std::uint64_t{k.direction} << 32) | k.request_id); }
};

// The Trace view's message log; it belongs to its caller.
struct TraceLog {
  std::unordered_map<PendingKey, PendingMessage, PendingKeyHash> pending;
  std::deque<MessageRow> messages;  // oldest first
  std::size_t max_messages = 10000;
  std::size_t max_bytes = 64u << 20;
  std::size_t total_bytes = 0;
  std::uint64_t next_row = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> open_requests;  // request id -> row of the request
  std::unordered_map<std::uint64_t, std::any> row_data;              // the view's per-row data
};

struct ChunkReassembly {
  static void insert(TraceLog& log, const ChunkRecord& record);
};

// The service name of a message found from its TypeId without dissecting it.
std::optional<std::string_view> message_service_name(std::span<const std::uint8_t> bytes);

}  // namespace opc_core

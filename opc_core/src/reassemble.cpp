#include "opc_core/reassemble.hpp"

#include <algorithm>
#include <numeric>

#include "opc_core/schema.hpp"

#include "chunk_bytes.hpp"

namespace opc_core {

namespace {

constexpr std::size_t kHeaders = 24;
constexpr std::size_t kMaxPending = 256;

bool is_type(std::span<const std::uint8_t> b, std::string_view t) {
  return b.size() >= 3 && std::equal(t.begin(), t.end(), b.begin());
}

}  // namespace

std::expected<Bytes, JoinError> join_chunks(std::span<const std::span<const std::uint8_t>> chunks) {
  if (chunks.empty()) return std::unexpected(JoinError{JoinError::Kind::NoChunks});
  if (chunks.size() == 1) return Bytes(chunks[0].begin(), chunks[0].end());
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].size() < kHeaders)
      return std::unexpected(JoinError{JoinError::Kind::ChunkTooShort, i, chunks[i].size(), kHeaders, {}});
  std::uint32_t base = detail::u32_at(chunks[0], 16);
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), 0);
  auto key = [&](std::size_t i) { return static_cast<std::int32_t>(detail::u32_at(chunks[i], 16) - base); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  const auto& first = chunks[order.front()];
  if (!is_type(first, "MSG") && !is_type(first, "CLO")) return std::unexpected(JoinError{JoinError::Kind::NotJoinable});
  const auto& last = chunks[order.back()];
  switch (last[3]) {
    case 'A': return Bytes(last.begin(), last.end());
    case 'F': break;
    default: return std::unexpected(JoinError{JoinError::Kind::NotFinal, 0, 0, kHeaders, ChunkType::from_byte(last[3])});
  }
  std::size_t total = kHeaders;
  for (auto i : order) total += chunks[i].size() - kHeaders;
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), first.begin(), first.begin() + kHeaders);
  for (auto i : order) out.insert(out.end(), chunks[i].begin() + kHeaders, chunks[i].end());
  out[3] = 'F';
  std::uint32_t size = out.size() > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  return out;
}

std::expected<Bytes, JoinError> join_chunks(std::span<const Bytes> chunks) {
  std::vector<std::span<const std::uint8_t>> spans(chunks.begin(), chunks.end());
  return join_chunks(std::span<const std::span<const std::uint8_t>>(spans));
}

std::optional<std::string_view> message_service_name(std::span<const std::uint8_t> b) {
  std::size_t at;
  if ((is_type(b, "MSG") || is_type(b, "CLO")) && b.size() >= 24) {
    at = 24;
  } else if (is_type(b, "OPN") && b.size() >= 16) {
    at = 12;
    for (int k = 0; k < 3; ++k) {
      if (at + 4 > b.size()) return std::nullopt;
      auto len = static_cast<std::int32_t>(detail::u32_at(b, at));
      at += 4;
      std::size_t skip = len < 0 ? 0 : static_cast<std::size_t>(len);
      if (skip > b.size() - at) return std::nullopt;
      at += skip;
    }
    if (b.size() - at < 8) return std::nullopt;
    at += 8;
  } else {
    return std::nullopt;
  }
  if (at >= b.size()) return std::nullopt;
  std::uint32_t id;
  switch (b[at] & 0x3F) {
    case 0:
      if (at + 2 > b.size()) return std::nullopt;
      id = b[at + 1];
      break;
    case 1:
      if (at + 4 > b.size() || b[at + 1] != 0) return std::nullopt;
      id = std::uint32_t{b[at + 2]} | (std::uint32_t{b[at + 3]} << 8);
      break;
    case 2:
      if (at + 7 > b.size() || b[at + 1] != 0 || b[at + 2] != 0) return std::nullopt;
      id = detail::u32_at(b, at + 3);
      break;
    default: return std::nullopt;
  }
  if (const auto* s = schema_by_encoding_id(id)) return s->name;
  return std::nullopt;
}

namespace {

// The row of a completed message: `msg` holds what its chunks noted, `last` its final chunk's facts.
void add_row(TraceLog& log, const ChunkRecord& last, Bytes bytes, const PendingMessage& msg) {
  MessageRow row;
  row.bytes = std::move(bytes);
  row.aborted = row.bytes.size() >= 4 && row.bytes[3] == 'A';
  row.row = log.next_row;
  row.direction = last.direction;
  row.time_seconds = msg.time_seconds;
  row.time_nanos = msg.time_nanos;
  row.sequence_number = row.bytes.size() >= 20 ? detail::u32_at(row.bytes, 16) : last.sequence_number;
  row.request_id = last.request_id;
  row.service = message_service_name(row.bytes);
  row.token_id = msg.token_id;
  row.secure_channel_id = msg.secure_channel_id;
  row.count = msg.count;
  row.flag = msg.flag;

  if (last.direction == 0) {
    log.open_requests[last.request_id] = row.row;
  } else if (auto open = log.open_requests.find(last.request_id); open != log.open_requests.end()) {
    std::uint64_t request_row = open->second;
    log.open_requests.erase(open);
    if (!log.messages.empty() && request_row >= log.messages.front().row) {
      std::size_t idx = static_cast<std::size_t>(request_row - log.messages.front().row);
      if (idx < log.messages.size() && log.messages[idx].row == request_row) {
        auto& req = log.messages[idx];
        req.response_row = row.row;
        row.request_row = request_row;
        double ms = static_cast<double>(row.time_seconds - req.time_seconds) * 1000.0 +
                    (static_cast<double>(row.time_nanos) - static_cast<double>(req.time_nanos)) / 1e6;
        row.round_trip_ms = ms < 0 ? 0.0 : ms;
      }
    }
  }

  log.total_bytes += row.bytes.size();
  log.messages.push_back(std::move(row));
  ++log.next_row;

  while (log.messages.size() >= 2 && (log.messages.size() > log.max_messages || log.total_bytes > log.max_bytes)) {
    log.total_bytes -= log.messages.front().bytes.size();
    log.row_data.erase(log.messages.front().row);
    log.messages.pop_front();
  }
  if (log.open_requests.size() > log.max_messages) {
    std::uint64_t oldest = log.messages.front().row;
    std::erase_if(log.open_requests, [&](const auto& e) { return e.second < oldest; });
  }
}

}  // namespace

void ChunkReassembly::insert(TraceLog& log, const ChunkRecord& record) {
  const auto& bytes = record.bytes;
  const bool intermediate = bytes.size() >= 4 && bytes[3] == 'C';
  const PendingKey key{record.direction, record.request_id};
  auto it = log.pending.find(key);
  if (it == log.pending.end() && !intermediate) {
    // A message in one chunk, the usual case: its row is made from the chunk's bytes, with no pending entry.
    add_row(log, record, bytes,
            PendingMessage{{}, record.time_seconds, record.time_nanos, record.token_id, record.secure_channel_id,
                           record.count, record.flag});
    return;
  }
  if (it == log.pending.end()) {
    it = log.pending.try_emplace(key).first;
    auto& p = it->second;
    p.time_seconds = record.time_seconds;
    p.time_nanos = record.time_nanos;
    p.token_id = record.token_id;
    p.secure_channel_id = record.secure_channel_id;
    p.count = record.count;
    p.flag = record.flag;
  } else {
    auto& p = it->second;
    p.count = (p.count && record.count) ? std::optional<std::uint64_t>(*p.count + *record.count) : std::nullopt;
    p.flag = p.flag || record.flag;
  }
  auto& p = it->second;
  p.chunks.push_back(bytes);

  if (intermediate) {
    // A stream of unfinished messages must not grow the map without bound.
    if (log.pending.size() > kMaxPending) {
      PendingMessage keep = std::move(p);
      log.pending.clear();
      log.pending.emplace(key, std::move(keep));
    }
    return;
  }

  PendingMessage msg = std::move(p);
  log.pending.erase(it);
  auto joined = join_chunks(std::span<const Bytes>(msg.chunks));
  add_row(log, record, joined ? std::move(*joined) : bytes, msg);
}

}  // namespace opc_core

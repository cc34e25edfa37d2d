/*
 * Turns a recording folder into a LoadedRecording that the page can draw. read_recording opens the
 * manifest, streams values.csv into a SeriesTable, feeds trace.pcapng chunk by chunk into the
 * trace, and then derives the chart's grid and items from the table. A missing values or trace
 * file is noted as a problem and the rest still opens, while a file that cannot be opened or read
 * to its end fails the whole load. Problems from both files gather in one Problems object, whose
 * count can exceed the texts it keeps.
 */
#include "lumvar/app/shell/recordings/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/items/rows.hpp"
#include "opc_core/dissect.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/pcapng_walk.hpp"

namespace lumvar::app::shell::recordings {

namespace rec = opc_engine::recording;

namespace {

std::optional<double> number_of(std::string_view text) { return parse_number(text, false); }

}  // namespace

// Reports whether a sent chunk carries a password or token that is already filled with asterisks;
// the chunk itself is not changed. The cheap checks on direction, size and type come first, so the
// full dissection runs just for ActivateSession requests.
bool redact_recorded_chunk(std::uint8_t direction, std::span<const std::uint8_t> chunk) {
  static constexpr std::uint8_t kActivate[] = {0x01, 0x00, 0xD3, 0x01};  // i=467, four-byte form
  // The type id sits behind 24 bytes: the 12 byte message header, the 4 byte token id and the 8
  // byte sequence header. Its own 4 bytes make 28, the least that the comparisons below may read.
  if (direction != 0 || chunk.size() < 28) return false;
  if (!std::equal(chunk.begin(), chunk.begin() + 4, "MSGF")) return false;
  if (!std::equal(chunk.begin() + 24, chunk.begin() + 28, std::begin(kActivate))) return false;
  const auto d = opc_core::dissect_message(chunk, opc_core::DecodeLimits{}, true);
  for (const auto& n : d.nodes) {
    if (n.is_group || (n.label != "Password" && n.label != "TokenData")) continue;
    // A ByteString: four length bytes, then the secret.
    if (n.end > chunk.size() || n.end < n.start + 5) continue;
    if (std::all_of(chunk.begin() + static_cast<std::ptrdiff_t>(n.start + 4),
                    chunk.begin() + static_cast<std::ptrdiff_t>(n.end), [](std::uint8_t b) { return b == '*'; }))
      return true;
  }
  return false;
}

namespace {

// What trace.pcapng says of a chunk, in the shape the trace reassembly takes, into `c` (whose bytes keep
// their storage from one chunk to the next).
void take_chunk(const opc_core::RecordedChunkView& r, opc_core::ChunkRecord& c) {
  c.direction = r.received ? 1 : 0;
  c.request_id = r.request_id;
  c.sequence_number = r.sequence_number;
  // Whole seconds and the rest in nanoseconds: 1,500,250 microseconds become 1 second and
  // 500,250,000 nanoseconds.
  c.time_seconds = static_cast<std::int64_t>(r.timestamp_micros / 1'000'000);
  c.time_nanos = static_cast<std::uint32_t>(r.timestamp_micros % 1'000'000) * 1000;
  c.token_id = r.token_id;
  c.secure_channel_id = r.secure_channel_id;
  // Set to empty when the file has no such value, because the record is reused and would otherwise
  // still hold the previous chunk's count.
  c.count = r.extra ? std::optional<std::uint64_t>(*r.extra) : std::nullopt;
  c.flag = redact_recorded_chunk(c.direction, r.chunk);
  c.bytes.assign(r.chunk.begin(), r.chunk.end());
}

// The walk's notes among the recording's problems; the walk keeps only its first texts, the rest still count.
void add_walk_notes(opc_core::TraceFileWalk& walk, Problems& problems) {
  // With 150 notes and 100 texts kept, the 100 texts are added and the count is raised by the
  // other 50. The comparison also keeps the unsigned subtraction from wrapping.
  const std::size_t kept = walk.messages.size();
  for (auto& m : walk.messages) problems.add(std::move(m));
  if (walk.message_count > kept) problems.count += walk.message_count - kept;
}

}  // namespace

// Reads a trace that is already in memory and gives each chunk a record of its own, so its result
// grows with the file, unlike the single reused record in read_recording.
std::vector<opc_core::ChunkRecord> trace_chunk_records(std::span<const std::uint8_t> file, Problems& problems) {
  std::vector<opc_core::ChunkRecord> out;
  auto walk = opc_core::walk_trace_pcapng(file, [&out](const opc_core::RecordedChunkView& r) {
    take_chunk(r, out.emplace_back());
  });
  add_walk_notes(walk, problems);
  return out;
}

// Picks the smallest whole number of seconds per point that keeps a series to 600 points. A span
// of 1,200,500 ms rounds up to 1201 s, the interval is (1201 + 598) / 599 = 3 s, and 1201 / 3 + 1
// gives 401 points at 3000 ms. An empty table gives 2 points at 1000 ms.
ChartLayout chart_layout(const SeriesTable& table) {
  const std::uint64_t span = table.span ? static_cast<std::uint64_t>(table.span->second - table.span->first) : 0;
  const std::uint64_t secs = (span + 999) / 1000;
  const std::uint64_t interval = std::max<std::uint64_t>(1, (secs + 598) / 599);
  return {std::max<std::uint64_t>(2, secs / interval + 1), interval * 1000};
}

namespace {

// Tries the expanded form first, since it may name its namespace by URI and needs the recorded
// table, then the plain form. Text that fits neither is kept whole as an identifier in namespace
// 0, so the item still appears.
opc_core::NodeId node_of(const std::string& text, const std::vector<std::string>& namespaces) {
  if (auto e = opc_core::parse_expanded_node_id_text(text)) {
    if (auto id = opc_core::resolve_expanded_node_id(opc_core::NamespaceTable(namespaces), *e)) return *id;
  }
  if (auto id = opc_core::parse_node_id_text(text)) return *id;
  return opc_core::NodeId{0, text};
}

}  // namespace

// Takes the table's samples, so the table's points are gone afterwards. Handles are the series'
// positions counted from 1. A name shared by two or more series gets a qualifier made from its
// node, so the items can be told apart.
std::vector<RecordedItem> chart_items(SeriesTable&& table, const std::vector<std::string>& namespaces) {
  std::unordered_map<std::string, std::size_t> names;
  for (const auto& s : table.series) ++names[s.name];
  std::vector<RecordedItem> out;
  out.reserve(table.series.size());
  for (std::size_t i = 0; i < table.series.size(); ++i) {
    auto& s = table.series[i];
    RecordedItem item;
    item.handle = static_cast<std::uint32_t>(i + 1);
    item.node = node_of(s.node, namespaces);
    item.display_name = s.name;
    if (names[s.name] >= 2) item.qualifier = items::node_qualifier(s.node);
    item.unit = s.unit;
    // The last charted point goes before the last text, because a later row with a bad status
    // replaces the text without adding a point. After a good 5 and a bad 0, the item shows 5
    // together with the bad status.
    if (s.numeric && !s.points.empty()) item.value = opc_core::EngineScalar{s.points.back().value};
    else if (s.numeric) item.value = opc_core::EngineScalar{number_of(s.last_text).value_or(0.0)};
    else if (s.data_type == "Boolean") item.value = opc_core::EngineScalar{s.last_text == "true"};
    else item.value = opc_core::EngineScalar{std::optional<std::string>(s.last_text)};
    item.status = s.last_status;
    item.decimals = s.whole_numbers ? 0 : 2;
    item.value_text = item_value_text(item.value, std::nullopt, item.decimals).first;
    // The samples move out here, so the value above has to be read from them first.
    item.history = std::make_shared<const std::vector<chart::Sample>>(std::move(s.points));
    out.push_back(std::move(item));
  }
  return out;
}

std::uint8_t security_mode_of(std::string_view mode) {
  if (mode == "SignAndEncrypt") return 2;
  if (mode == "Sign") return 1;
  return 0;
}

// The code is the position in the list plus one, so the order matters: Basic256 stands third and
// gives 3. Unlisted text gives 0.
std::uint8_t security_policy_of(std::string_view policy) {
  static constexpr std::string_view names[] = {"Basic256Sha256", "Basic128Rsa15", "Basic256", "Aes128_Sha256_RsaOaep",
                                               "Aes256_Sha256_RsaPss"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (policy == names[i]) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

std::expected<std::unique_ptr<LoadedRecording>, std::string> read_recording(const std::filesystem::path& folder) {
  auto summary = rec::open_recording_files(folder);
  if (!summary) return std::unexpected(summary.error().fmt());
  auto out = std::make_unique<LoadedRecording>();
  out->summary = std::move(*summary);
  const auto& manifest = out->summary.manifest;
  SeriesTable table(manifest);
  Problems problems;

  const auto values_path = folder / "values.csv";
  std::error_code ec;
  if (!std::filesystem::exists(values_path, ec)) {
    problems.add("values.csv is missing");
  } else {
    std::ifstream in(values_path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", values_path.string(), std::strerror(errno)));
    auto v = read_values(in, table, problems);
    if (v.failure) return std::unexpected(fmt::format("{}: {}", values_path.string(), *v.failure));
    out->values_read = v.values_read;
  }

  out->trace.security_mode = security_mode_of(manifest.mode);
  out->trace.security_policy = security_policy_of(manifest.policy);
  const auto trace_path = folder / "trace.pcapng";
  if (!std::filesystem::exists(trace_path, ec)) {
    problems.add("trace.pcapng is missing");
  } else {
    std::ifstream in(trace_path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", trace_path.string(), std::strerror(errno)));
    // In blocks, each chunk handed on from the block it lies in through one record: memory follows the
    // rows the trace keeps, not the file's length.
    opc_core::ChunkRecord chunk;
    auto walk = opc_core::walk_trace_pcapng(in, [&](const opc_core::RecordedChunkView& r) {
      take_chunk(r, chunk);
      out->trace.insert(chunk);
    });
    // A read error drops the values read so far as well, rather than showing a shortened trace as
    // if it were whole. Flaws in the content come back as notes and do not stop the load.
    if (walk.read_failed)
      return std::unexpected(fmt::format("{}: the file could not be read to its end", trace_path.string()));
    add_walk_notes(walk, problems);
  }

  // The layout needs just the table's time span and is taken before the table is given away.
  const auto layout = chart_layout(table);
  out->items = chart_items(std::move(table), manifest.namespaces);
  out->points_per_series = layout.points_per_series;
  out->interval_ms = layout.interval_ms;
  out->problems = std::move(problems.texts);
  out->problem_count = problems.count;
  return out;
}

}  // namespace lumvar::app::shell::recordings

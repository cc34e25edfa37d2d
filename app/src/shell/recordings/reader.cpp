#include "lumvar/app/shell/recordings/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/dissect.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::recordings {

namespace rec = opc_engine::recording;

namespace {

std::optional<double> number_of(std::string_view text) { return parse_number(text, false); }

// The whole stream in blocks of 1 MiB: the file's size is not trusted to stay what it was.
std::optional<std::vector<std::uint8_t>> read_to_end(std::istream& in) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::uint8_t> bytes;
  while (in) {
    const auto held = bytes.size();
    bytes.resize(held + kBlock);
    in.read(reinterpret_cast<char*>(bytes.data() + held), static_cast<std::streamsize>(kBlock));
    bytes.resize(held + static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

bool redact_recorded_chunk(std::uint8_t direction, std::span<const std::uint8_t> chunk) {
  static constexpr std::uint8_t kActivate[] = {0x01, 0x00, 0xD3, 0x01};  // i=467, four-byte form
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

// Hands trace.pcapng's chunk records to `visit` in file order, each made from the file's bytes where they
// lie, so nothing is held for the whole file beyond the file itself; the reader's notes go to `problems`.
template <class Visit>
void visit_trace_chunk_records(std::span<const std::uint8_t> file, Problems& problems, Visit&& visit) {
  auto walk = opc_core::walk_trace_pcapng(
      file,
      [&visit](const opc_core::RecordedChunkView& r) {
        opc_core::ChunkRecord c;
        c.direction = r.received ? 1 : 0;
        c.request_id = r.request_id;
        c.sequence_number = r.sequence_number;
        c.time_seconds = static_cast<std::int64_t>(r.timestamp_micros / 1'000'000);
        c.time_nanos = static_cast<std::uint32_t>(r.timestamp_micros % 1'000'000) * 1000;
        c.token_id = r.token_id;
        c.secure_channel_id = r.secure_channel_id;
        if (r.extra) c.count = *r.extra;
        c.flag = redact_recorded_chunk(c.direction, r.chunk);
        c.bytes.assign(r.chunk.begin(), r.chunk.end());
        visit(std::move(c));
      },
      "trace.pcapng");
  for (auto& m : walk.messages) problems.add(std::move(m));
  // The reader keeps only the first texts of its own; the rest still count.
  if (walk.message_count > walk.messages.size()) problems.count += walk.message_count - walk.messages.size();
}

}  // namespace

std::vector<opc_core::ChunkRecord> trace_chunk_records(std::span<const std::uint8_t> file, Problems& problems) {
  std::vector<opc_core::ChunkRecord> out;
  visit_trace_chunk_records(file, problems, [&out](opc_core::ChunkRecord c) { out.push_back(std::move(c)); });
  return out;
}

ChartLayout chart_layout(const SeriesTable& table) {
  std::optional<std::int64_t> lo, hi;
  for (const auto& s : table.series) {
    for (const auto& [t, _] : s.points) {
      lo = lo ? std::min(*lo, t) : t;
      hi = hi ? std::max(*hi, t) : t;
    }
  }
  const std::uint64_t span = lo ? static_cast<std::uint64_t>(*hi - *lo) : 0;
  const std::uint64_t secs = (span + 999) / 1000;
  const std::uint64_t interval = std::max<std::uint64_t>(1, (secs + 598) / 599);
  return {std::max<std::uint64_t>(2, secs / interval + 1), interval * 1000};
}

namespace {

opc_core::NodeId node_of(const std::string& text, const std::vector<std::string>& namespaces) {
  if (auto e = opc_core::parse_expanded_node_id_text(text)) {
    if (auto id = opc_core::resolve_expanded_node_id(opc_core::NamespaceTable(namespaces), *e)) return *id;
  }
  if (auto id = opc_core::parse_node_id_text(text)) return *id;
  return opc_core::NodeId{0, text};
}

std::optional<std::string> qualifier_of(std::string_view node) {
  std::string_view rest;
  if (auto at = node.rfind(";s="); at != std::string_view::npos) rest = node.substr(at + 3);
  else rest = node.starts_with("s=") ? node.substr(2) : node;
  const auto last = rest.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const auto before = rest.substr(0, last);
  const auto prev = before.rfind('.');
  return std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
}

}  // namespace

std::vector<RecordedItem> chart_items(const SeriesTable& table, const std::vector<std::string>& namespaces) {
  std::unordered_map<std::string, std::size_t> names;
  for (const auto& s : table.series) ++names[s.name];
  std::vector<RecordedItem> out;
  out.reserve(table.series.size());
  for (std::size_t i = 0; i < table.series.size(); ++i) {
    const auto& s = table.series[i];
    RecordedItem item;
    item.handle = static_cast<std::uint32_t>(i + 1);
    item.node = node_of(s.node, namespaces);
    item.display_name = s.name;
    if (names[s.name] >= 2) item.qualifier = qualifier_of(s.node);
    item.unit = s.unit;
    if (s.numeric && !s.points.empty()) item.value = opc_core::EngineScalar{s.points.back().second};
    else if (s.numeric) item.value = opc_core::EngineScalar{number_of(s.last_text).value_or(0.0)};
    else if (s.data_type == "Boolean") item.value = opc_core::EngineScalar{s.last_text == "true"};
    else item.value = opc_core::EngineScalar{std::optional<std::string>(s.last_text)};
    item.status = s.last_status;
    item.decimals = std::all_of(s.points.begin(), s.points.end(),
                                [](const auto& p) { return std::floor(p.second) == p.second; })
                        ? 0
                        : 2;
    item.value_text = item_value_text(item.value, std::nullopt, item.decimals).first;
    auto history = std::make_shared<std::vector<chart::Sample>>();
    history->reserve(s.points.size());
    for (const auto& [t, v] : s.points) history->push_back(chart::Sample{t, v});
    item.history = std::move(history);
    out.push_back(std::move(item));
  }
  return out;
}

std::uint8_t security_mode_of(std::string_view mode) {
  if (mode == "SignAndEncrypt") return 2;
  if (mode == "Sign") return 1;
  return 0;
}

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
    auto bytes = read_to_end(in);
    if (!bytes) return std::unexpected(fmt::format("{}: the file could not be read to its end", trace_path.string()));
    visit_trace_chunk_records(*bytes, problems, [&out](const opc_core::ChunkRecord& c) { out->trace.insert(c); });
  }

  out->items = chart_items(table, manifest.namespaces);
  const auto layout = chart_layout(table);
  out->points_per_series = layout.points_per_series;
  out->interval_ms = layout.interval_ms;
  out->problems = std::move(problems.texts);
  out->problem_count = problems.count;
  return out;
}

}  // namespace lumvar::app::shell::recordings

// The recording library: listing the recordings folder, one recording's description and
// sizes, and the chart series of a loaded recording.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::recording {

namespace {
constexpr std::string_view kLibraryTarget = "opc_engine::recording::library";
// recording.json is a few kilobytes; anything far larger is not one of ours.
constexpr std::uintmax_t kManifestLimit = 64u << 20;

std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

std::string LibraryError::fmt() const { return fmt::format("{}: {}", path.string(), cause); }

std::expected<RecordingSummary, LibraryError> open_recording_files(const std::filesystem::path& folder) {
  auto path = folder / "recording.json";
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(LibraryError{path, ec.message()});
  if (size > kManifestLimit) return std::unexpected(LibraryError{path, "the file is too large for a recording description"});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(LibraryError{path, std::strerror(errno)});
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto manifest = read_recording_manifest(bytes);
  if (!manifest) return std::unexpected(LibraryError{path, manifest.error()});
  RecordingSummary s;
  s.manifest = std::move(*manifest);
  s.folder = folder;
  s.size_bytes = file_size_or_zero(folder / "values.csv") + file_size_or_zero(folder / "trace.pcapng");
  return s;
}

void list_recordings(const std::filesystem::path& root, const std::function<void(RecordingSummary)>& visit) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    // The entry's own kind: a link to a folder is not a recording.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    auto summary = open_recording_files(it->path());
    if (!summary) {
      LUMVAR_DEBUG(kLibraryTarget, "not a recording", lumvar::log::field("folder", it->path().string()),
                   lumvar::log::field("error", summary.error().fmt()));
      continue;
    }
    visit(std::move(*summary));
  }
}

void sort_recordings(std::vector<RecordingSummary>& list) {
  std::stable_sort(list.begin(), list.end(), [](const RecordingSummary& a, const RecordingSummary& b) {
    if (a.manifest.started_ms != b.manifest.started_ms) return a.manifest.started_ms > b.manifest.started_ms;
    return a.folder < b.folder;
  });
}

std::size_t series_index(SeriesTable& table, const std::string& node) {
  if (auto it = table.index.find(node); it != table.index.end()) return it->second;
  Series s;
  s.node = node;
  if (auto item = table.items.find(node); item != table.items.end()) {
    s.name = item->second.name;
    s.data_type = item->second.data_type;
    s.unit = item->second.unit;
  } else {
    s.name = node;
  }
  static constexpr std::string_view numeric[] = {"Byte", "SByte", "Int16", "Int32", "Int64",
                                                 "Float", "UInt16", "UInt32", "UInt64", "Double"};
  s.numeric = s.data_type && std::find(std::begin(numeric), std::end(numeric), *s.data_type) != std::end(numeric);
  table.series.push_back(std::move(s));
  table.index.emplace(node, table.series.size() - 1);
  return table.series.size() - 1;
}

}  // namespace opc_engine::recording

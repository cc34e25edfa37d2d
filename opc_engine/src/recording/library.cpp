// The recording library: listing the recordings folder, one recording's description and
// sizes, and the chart series of a loaded recording.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"
#include "recording/folder_lock.hpp"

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

constexpr std::size_t kScanPiece = 1u << 20;

struct Kept {
  std::uint64_t whole_end = 0;  // where the last whole row or block ends
  std::uint64_t units = 0, messages = 0;
  std::optional<std::int64_t> latest_ms;  // the latest time a whole row or block bears
};

void note_time(Kept& k, std::int64_t ms) { k.latest_ms = k.latest_ms ? std::max(*k.latest_ms, ms) : ms; }

// values.csv read in pieces, so that a long recording is never held whole.
Kept whole_rows(const std::filesystem::path& path) {
  Kept k;
  std::ifstream in(path, std::ios::binary);
  if (!in) return k;
  std::string window(kScanPiece, '\0');
  in.read(window.data(), static_cast<std::streamsize>(window.size()));
  window.resize(static_cast<std::size_t>(in.gcount()));
  // A file of a header only keeps it.
  if (auto eol = window.find('\n'); eol != std::string::npos) k.whole_end = eol + 1;
  std::uint64_t base = 0;
  ValuesCsvReader reader(window, !in);
  while (true) {
    while (auto next = reader.next()) {
      const bool cut = !*next && (next->error().kind == CsvReadError::Kind::OpenQuote ||
                                  next->error().kind == CsvReadError::Kind::Unterminated);
      if (cut) continue;
      if (*next) {
        ++k.units;
        if (const auto& time = (*next)->time) note_time(k, opc_core::ticks_to_unix_ms(static_cast<std::int64_t>(*time)));
      }
      k.whole_end = base + reader.consumed();
    }
    if (!reader.wants_more()) break;
    auto used = reader.consumed();
    window.erase(0, used);
    base += used;
    auto old = window.size();
    window.resize(old + kScanPiece);
    in.read(window.data() + old, static_cast<std::streamsize>(kScanPiece));
    window.resize(old + static_cast<std::size_t>(in.gcount()));
    reader.continue_with(window, !in);
  }
  return k;
}

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// trace.pcapng walked block by block from the headers alone: its chunks (Enhanced Packet
// Blocks) and how many of them end a message.
Kept whole_blocks(const std::filesystem::path& path, std::uint64_t size) {
  constexpr std::uint32_t kEnhancedPacket = 6;
  // Block header, the packet block's fields (20 bytes), the chunk record header (24), the chunk's first 4.
  constexpr std::size_t kPeek = 8 + 20 + 24 + 4;
  Kept k;
  std::ifstream in(path, std::ios::binary);
  std::uint64_t at = 0;
  while (in && at + 12 <= size) {
    std::array<std::uint8_t, kPeek> head{};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    in.clear();
    if (got < 8) break;
    auto type = get32(head.data()), length = get32(head.data() + 4);
    if (length < 12 || length % 4 != 0 || at + length > size) break;
    if (type == kEnhancedPacket) {
      ++k.units;
      // Microseconds since 1970, the interface's default resolution.
      if (got >= 20) {
        const auto micros = static_cast<std::uint64_t>(get32(head.data() + 12)) << 32 | get32(head.data() + 16);
        if (micros <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          note_time(k, static_cast<std::int64_t>(micros / 1000));
        }
      }
      auto captured = got >= 24 ? get32(head.data() + 20) : 0;
      bool continued = captured >= 24 + 4 && got >= kPeek && head[8 + 20 + 24 + 3] == 'C';
      if (!continued) ++k.messages;
    }
    at += length;
    k.whole_end = at;
  }
  return k;
}

void cut_to(const std::filesystem::path& path, std::uint64_t size, std::uint64_t whole_end) {
  if (whole_end >= size) return;
  if (::truncate(path.c_str(), static_cast<off_t>(whole_end)) != 0) {
    LUMVAR_WARN(kLibraryTarget, "a cut-off recording file could not be cut back to its last whole part",
                lumvar::log::field("file", path.string()), lumvar::log::field("error", std::strerror(errno)));
  }
}

// What a recording's temporary descriptions are named: a writer that was killed while it
// replaced recording.json leaves one behind.
bool manifest_temporary(const std::filesystem::path& file) {
  const auto name = file.filename().string();
  return name.starts_with("recording.json.") && name.ends_with(".tmp");
}

void remove_manifest_temporaries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (manifest_temporary(it->path())) found.push_back(it->path());
  }
  for (const auto& file : found) {
    std::error_code removed;
    std::filesystem::remove(file, removed);
  }
}

}  // namespace

std::vector<std::filesystem::path> close_interrupted_recordings(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> closed;
  list_recordings(root, [&](RecordingSummary listed) {
    if (listed.manifest.state != ManifestState::Recording) return;
    // A recording whose recorder still runs, in this program or another copy of it, is that
    // recorder's: its files are neither read for a repair nor cut.
    auto lock = FolderLock::take(listed.folder);
    if (!lock) {
      if (lock.error().held) {
        LUMVAR_DEBUG(kLibraryTarget, "a recording another program writes is left to it",
                     lumvar::log::field("folder", listed.folder.string()));
      } else {
        LUMVAR_WARN(kLibraryTarget, "an open recording could not be checked for a writer, so it is left open",
                    lumvar::log::field("folder", listed.folder.string()), lumvar::log::field("error", lock.error().cause));
      }
      return;
    }
    // Read again under the lock: its writer may have closed it since it was listed, or another
    // start may have closed it first.
    auto opened = open_recording_files(listed.folder);
    if (!opened || opened->manifest.state != ManifestState::Recording) return;
    auto& s = *opened;
    auto& m = s.manifest;
    remove_manifest_temporaries(s.folder);
    const auto values = s.folder / "values.csv", trace = s.folder / "trace.pcapng";
    const auto values_size = file_size_or_zero(values), trace_size = file_size_or_zero(trace);
    auto rows = whole_rows(values);
    auto blocks = whole_blocks(trace, trace_size);
    cut_to(values, values_size, rows.whole_end);
    cut_to(trace, trace_size, blocks.whole_end);
    m.values = rows.units;
    m.chunks = blocks.units;
    m.messages = blocks.messages;
    // The end is the latest time the files hold, not when they were last written: a writer
    // flushes up to a second after its last row, and anything that touched them since (a copy,
    // a backup) would move it.
    m.ended_ms = std::max({m.started_ms, rows.latest_ms.value_or(m.started_ms), blocks.latest_ms.value_or(m.started_ms)});
    m.state = ManifestState::Failed;
    m.error = std::string(kInterruptedRecordingError);
    if (auto w = write_recording_manifest(s.folder, m); !w) {
      LUMVAR_WARN(kLibraryTarget, "an interrupted recording could not be closed",
                  lumvar::log::field("folder", s.folder.string()), lumvar::log::field("error", w.error()));
      return;
    }
    closed.push_back(s.folder);
  });
  return closed;
}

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
  s.being_written = s.manifest.state == ManifestState::Recording && recording_being_written(folder);
  return s;
}

bool recording_being_written(const std::filesystem::path& folder) {
  return FolderLock::writer(folder) == FolderLock::Writer::Writing;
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

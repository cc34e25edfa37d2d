#pragma once
// The items CSV export: the text of the shown rows, the default file name, and the writer
// job that puts the text on disk off the GUI thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/shell/toast.hpp"

namespace lumvar::app::shell::items {

inline constexpr std::string_view kCsvHeader =
    "display_name,node_id,value,unit,status,source_timestamp,server_timestamp";

struct CsvExport {
  std::string text;
  std::size_t rows = 0;
};
// The rows whose handle is listed, in item order, each at most once.
CsvExport items_csv(const ConnectionInfo& conn, const SubscriptionView& sub,
                    const std::vector<opc_engine::ItemHandle>& handles, Notation notation);

// One field: quoted when it holds a comma, a quote, CR or LF. A text from a server that a
// spreadsheet would take for a formula (leading =, +, -, @, TAB or CR) gets a leading
// apostrophe first.
void append_server_field(std::string& out, std::string_view text);
void append_field(std::string& out, std::string_view text);
// The value field: integers exactly, floats in their shortest form, texts as they are.
std::string csv_value(const ItemRow& row);
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; empty for 0 or a time with no calendar date.
std::string csv_time(std::int64_t unix_ms);

// A name as a file-name slug: ASCII letters lower-cased, other letters and digits kept, every
// run of anything else one "-", none at either end; empty when nothing is left.
std::string slug_name(std::string_view name);
// The subscription's name as a file name: "pump-line-2.csv", "items.csv" when nothing is left.
std::string default_csv_name(std::string_view subscription_name);
// ".csv" added when the chosen file name has no extension.
std::filesystem::path with_csv_extension(std::filesystem::path p);

struct CsvWritten {
  std::filesystem::path path;
  std::size_t rows = 0;
};
struct CsvFailed {
  std::string text;
};
using CsvJobResult = std::variant<CsvWritten, CsvFailed>;

// Writes the text through a temporary file beside the path, so a failed write never leaves
// the chosen file truncated. Runs on the job's own thread.
CsvJobResult write_items_csv(const std::filesystem::path& path, const std::string& text, std::size_t rows);
Job<CsvJobResult> start_items_csv_job(Repaint repaint, std::filesystem::path path, std::string text, std::size_t rows);

// The notice a finished job gives; none while it runs.
std::optional<Notice> csv_job_notice(const JobPoll<CsvJobResult>& poll);

}  // namespace lumvar::app::shell::items

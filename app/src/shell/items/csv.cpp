#include "lumvar/app/shell/items/csv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::items {

void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_server_field(std::string& out, std::string_view text) {
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r')) {
    std::string guarded = "'";
    guarded += text;
    append_field(out, guarded);
    return;
  }
  append_field(out, text);
}

std::string csv_value(const ItemRow& row) {
  using opc_core::ScalarKind;
  if (row.value.is_null()) return "";
  const auto* s = row.value.scalar();
  if (!s) return item_value_text(row.value, std::nullopt, row.decimals).first;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v));
        } else if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(v)) return item_value_text(row.value, std::nullopt, row.decimals).first;
          return fmt::format("{}", static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return v.value_or("");
        } else {
          return item_value_text(row.value, std::nullopt, row.decimals).first;
        }
      },
      s->base());
}

std::string csv_time(std::int64_t unix_ms) {
  if (unix_ms == 0) return "";
  const std::int64_t ticks = (unix_ms + 11644473600000) * 10000;
  if (unix_ms < -11644473600000 || unix_ms > 253402300799999) return "";
  auto c = opc_core::ticks_to_civil(ticks);
  if (!c) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c->year, c->month, c->day, c->hour, c->minute,
                     c->second, c->millisecond);
}

CsvExport items_csv(const ConnectionInfo& conn, const SubscriptionView& sub,
                    const std::vector<opc_engine::ItemHandle>& handles, Notation notation) {
  CsvExport out;
  out.text.reserve(96 + 120 * handles.size());
  out.text += kCsvHeader;
  out.text += '\n';
  std::vector<opc_engine::ItemHandle> wanted = handles;
  std::sort(wanted.begin(), wanted.end());
  for (const auto& row : sub.items) {
    auto it = std::lower_bound(wanted.begin(), wanted.end(), row.handle);
    if (it == wanted.end() || !(*it == row.handle)) continue;
    wanted.erase(it);  // each item at most once
    auto& t = out.text;
    append_server_field(t, row.display_name);
    t += ',';
    append_field(t, node_text(conn.namespaces, row, notation));
    t += ',';
    const bool is_string = row.value.scalar() && row.value.scalar()->kind() == opc_core::ScalarKind::String;
    if (is_string) {
      append_server_field(t, csv_value(row));
    } else {
      append_field(t, csv_value(row));
    }
    t += ',';
    append_server_field(t, row.unit);
    t += ',';
    append_field(t, opc_core::status_code_label(row.status));
    t += ',';
    t += csv_time(row.source_ms);
    t += ',';
    t += csv_time(row.server_ms);
    t += '\n';
    ++out.rows;
  }
  return out;
}

std::string default_csv_name(std::string_view name) {
  std::string mapped;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
      mapped += static_cast<char>(c);  // letters and digits of other scripts are kept
    } else {
      mapped += '-';
    }
  }
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    const auto j = std::min(mapped.find('-', i), mapped.size());
    if (j > i) {
      if (!out.empty()) out += '-';
      out.append(mapped, i, j - i);
    }
    i = j + 1;
  }
  if (out.empty()) out = "items";
  return out + ".csv";
}

std::filesystem::path with_csv_extension(std::filesystem::path p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) p += ".csv";
  return p;
}

CsvJobResult write_items_csv(const std::filesystem::path& path, const std::string& text, std::size_t rows) {
  auto r = store::atomic_write(path, text, false);
  if (!r) return CsvFailed{r.error()};
  return CsvWritten{path, rows};
}

Job<CsvJobResult> start_items_csv_job(Repaint repaint, std::filesystem::path path, std::string text, std::size_t rows) {
  std::function<CsvJobResult()> work = [path = std::move(path), text = std::move(text), rows] {
    return write_items_csv(path, text, rows);
  };
  return spawn_job<CsvJobResult>(std::move(repaint), "opc-csv-export", std::move(work));
}

std::optional<Notice> csv_job_notice(const JobPoll<CsvJobResult>& poll) {
  if (std::holds_alternative<JobPending>(poll)) return std::nullopt;
  if (std::holds_alternative<JobFailed>(poll)) {
    return Notice{"The CSV file was not written", "The writer stopped.", glyph(glyphs::kFailure)};
  }
  const auto& r = std::get<1>(poll);
  if (const auto* w = std::get_if<CsvWritten>(&r)) {
    const std::string name = w->path.filename().empty() ? w->path.string() : w->path.filename().string();
    return Notice{fmt::format("Exported {}", name), fmt::format("{} rows", w->rows), glyph(0xE0B2)};
  }
  return Notice{"The CSV file was not written", std::get<CsvFailed>(r).text, glyph(glyphs::kFailure)};
}

}  // namespace lumvar::app::shell::items

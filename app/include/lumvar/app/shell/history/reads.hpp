#pragma once
// history_read_and_export: once per frame, after the pages are drawn, what the history pages
// asked for is carried out: reads, next pages and releases go to the engine, answers come
// back into the pages' results, and exports go through a save dialog to a CSV file written
// on a job thread.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lumvar/app/shell/history/model.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::history {

// Starts a save dialog with a title and a default file name; answers on a job.
using SaveDialogStarter = std::function<Job<DialogOutcome>(std::string title, std::string default_name)>;

struct PendingNotice {
  std::string title;
  std::string detail;
  std::string glyph;
  bool failure = false;
};

struct CsvWriteOutcome {
  std::string shown_name;
  std::size_t rows = 0;
  std::optional<std::string> error;
};

struct HistoryPages {
  std::map<std::string, HistoryPageState> pages;
  std::vector<Job<CsvWriteOutcome>> writes;
  SaveDialogStarter start_save_dialog;
  // A read that has no answer after this long is given up; the engine's own request timeout
  // is 60 s, so an answer that was coming has come by then.
  std::chrono::milliseconds answer_deadline{75'000};
};

inline constexpr std::string_view kNoLiveSession = "There is no live session for this server.";
inline constexpr std::string_view kConnectionGone = "The connection closed before the server answered.";

// One frame's work for every page; `open_history_keys` are the keys of the open history tabs.
void history_read_and_export(App& app, HistoryPages& pages, const std::vector<std::string>& open_history_keys,
                             std::vector<PendingNotice>& notices);
// Gives the cursors back with HistoryRelease when the page's connection is live, else drops
// them; the list is empty afterwards.
void release_history_cursors(App& app, const std::string& key, std::vector<opc_engine::HistoryCursor>& cursors);
// The CSV file's writing, as the job runs it.
CsvWriteOutcome write_history_csv(const std::string& path, const std::string& text, std::size_t rows);

// The save dialog of this desktop: zenity when the system has it, else a failure.
Job<DialogOutcome> start_system_save_dialog(std::string title, std::string default_name, Repaint repaint);

}  // namespace lumvar::app::shell::history

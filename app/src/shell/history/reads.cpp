/*
 * Drives the reads and CSV exports of the history pages without blocking the GUI.
 * history_read_and_export is meant to be called repeatedly: it drops closed pages, turns the
 * request flags on each page into engine commands, looks for answers by request id and polls the
 * dialog and file jobs. A read lives in HistoryResults as a phase plus an outstanding request, and
 * the two must change together. Continuation points are held by the server, so a cursor is
 * released before the page that holds it is replaced or erased. The slow parts, the save dialog
 * and the file write, run in background jobs whose results come back as notices.
 */
#include "lumvar/app/shell/history/reads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lumvar/app/platform/file_dialog.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::history {

namespace {

using Clock = std::chrono::steady_clock;

// The ConnId of the page's connection while the engine runs and holds its record.
std::optional<opc_engine::ConnId> live_conn(App& app, const std::string& key) {
  if (!app.engine_running()) return std::nullopt;
  const ConnectionView* v = app.live->view(key);
  if (!v || !app.live->shared) return std::nullopt;
  const opc_engine::ConnId conn = v->conn;
  const bool found = app.live->shared->read([&](const opc_engine::EngineShared& s) { return s.find_record(conn) != nullptr; });
  if (!found) return std::nullopt;
  return conn;
}

// Returns a copy, so the caller holds nothing inside the shared state once read() is over. Empty
// means not answered yet.
std::optional<opc_engine::EngineAnswer> find_answer(App& app, opc_engine::RequestId id) {
  return app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<opc_engine::EngineAnswer> {
    auto it = s.answers.find(id);
    if (it == s.answers.end()) return std::nullopt;
    return it->second.answer;
  });
}

// The notice takes a copy of the sentence before the phase takes the original, so the order of
// these lines matters. Rows and cursor stay as they are: a failed next page does not lose what was
// read before.
void fail_read(HistoryResults& r, std::string sentence, std::vector<PendingNotice>& notices) {
  notices.push_back({"HistoryRead failed", sentence, glyph(glyphs::kFailure), true});
  r.outstanding.reset();
  r.phase = ReadFailed{std::move(sentence)};
}

// Sends the command of a read, or records why it cannot go.
void send_read(App& app, const std::string& key, HistoryResults& r, opc_engine::Command command,
               std::vector<PendingNotice>& notices) {
  // The id has to be read before the command is moved into send(). The command must be one that
  // carries a request id, as the history reads built below do.
  const opc_engine::RequestId id = *opc_engine::command_request(command);
  if (!app.send(std::move(command))) {
    fail_read(r, "The engine did not take the read: it has stopped.", notices);
    return;
  }
  (void)key;
  // Set after the engine took the command, so that collect_answer does not wait for a request that
  // was not sent. The time starts the deadline.
  r.outstanding = Outstanding{id, app.now()};
  r.phase = ReadReading{};
}

// Replaces the page's results with those of a new read. The caller checks that pending_request is
// set. Because the old results go, the id of an older read goes too, and its answer would no
// longer be looked up.
void start_request(App& app, const std::string& key, HistoryPageState& page, std::vector<PendingNotice>& notices) {
  HistoryRequest req = std::move(*page.pending_request);
  page.pending_request.reset();
  // The old cursor would vanish with the old results while the server still kept its continuation
  // point, so it moves to the release list first.
  if (page.results && page.results->cursor) {
    page.release_list.push_back(std::move(*page.results->cursor));
    page.results->cursor.reset();
  }
  release_history_cursors(app, key, page.release_list);
  HistoryResults fresh = fresh_results(req);
  // Starts out as failed, which is what remains when there is no live connection. Otherwise
  // send_read overwrites the phase, with ReadReading or with its own failure.
  fresh.phase = ReadFailed{std::string(kNoLiveSession)};
  if (const auto conn = live_conn(app, key)) {
    const opc_engine::RequestId id = app.live->next_request();
    opc_engine::Command c;
    if (req.processed) {
      c = opc_engine::cmd::HistoryReadProcessed{*conn, id, req.node, req.start, req.end, req.interval_ms,
                                                static_cast<opc_engine::Aggregate>(req.bounds_or_aggregate)};
    } else {
      c = opc_engine::cmd::HistoryReadRaw{*conn, id, req.node, req.start, req.end, req.values_per_node,
                                          req.bounds_or_aggregate != 0};
    }
    send_read(app, key, fresh, std::move(c), notices);
  }
  page.results = std::move(fresh);
}

void next_page(App& app, const std::string& key, HistoryPageState& page, std::vector<PendingNotice>& notices) {
  // Cleared before the checks, so a wish that cannot be met is dropped and not tried again on the
  // next pass.
  page.next_requested = false;
  if (!page.results || page.results->reading() || !page.results->cursor) return;
  HistoryResults& r = *page.results;
  const auto conn = live_conn(app, key);
  if (!conn) {
    fail_read(r, std::string(kNoLiveSession), notices);
    return;
  }
  // The cursor is copied into the command, so the page still has it if the engine does not take
  // the read.
  send_read(app, key, r, opc_engine::cmd::HistoryReadNext{*conn, app.live->next_request(), *r.cursor}, notices);
}

// Ends the wait in one of four ways: the connection is gone, the deadline has passed, the answer
// is a failure or of another kind, or it holds history. Until then it returns with nothing
// changed.
void collect_answer(App& app, const std::string& key, HistoryPageState& page, std::vector<PendingNotice>& notices,
                    std::chrono::milliseconds deadline) {
  if (!page.results || !page.results->outstanding) return;
  HistoryResults& r = *page.results;
  if (!live_conn(app, key)) {
    // The engine stopped or the connection went away: no answer can come any more, and the
    // page must not wait on "Reading…" for it.
    fail_read(r, std::string(kConnectionGone), notices);
    return;
  }
  const Clock::time_point now = app.now();
  const auto since = now - r.outstanding->sent;
  auto answer = find_answer(app, r.outstanding->request);
  if (!answer) {
    // Checked when no answer was found, so an answer that arrives late but is already there still
    // counts. The text shows whole seconds: a deadline of 2500 ms reads as "2 s".
    if (since > deadline) {
      fail_read(r, fmt::format("No answer came within {} s; the read was given up.",
                               std::chrono::duration_cast<std::chrono::seconds>(deadline).count()),
                notices);
    }
    return;
  }
  // A negative span would wrap to a huge number in the unsigned field, so it counts as 0.
  r.elapsed_ms = since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // Cleared before the answer is examined, so that no branch below leaves the page waiting.
  r.outstanding.reset();
  if (const auto* f = opc_engine::failed(*answer)) {
    // A failure answered by the engine is kept in the phase, where result_notices picks it up;
    // unlike fail_read, this adds no PendingNotice.
    r.phase = ReadFailed{opc_core::fmt_status_error(f->error.message, f->error.status)};
    return;
  }
  const auto* h = std::get_if<opc_engine::answer::History>(&*answer);
  if (!h) {
    r.phase = ReadFailed{"The engine answered something else."};
    return;
  }
  take_history_answer(r, *h);
}

void start_export(HistoryPages& pages, HistoryPageState& page) {
  page.export_requested = false;
  // One dialog per page at a time: a further request while it is open is dropped, as is one with
  // no rows to write.
  if (page.export_dialog || !page.results || page.results->rows.empty()) return;
  if (!pages.start_save_dialog) return;
  page.export_dialog = pages.start_save_dialog("Export CSV", export_file_name(page.results->node_text));
}

void poll_export(App& app, HistoryPages& pages, HistoryPageState& page, std::vector<PendingNotice>& notices) {
  if (!page.export_dialog) return;
  auto polled = page.export_dialog->poll();
  if (std::holds_alternative<JobPending>(polled)) return;
  // The result is already in polled, so the job can go. Dropping it here, ahead of the early
  // returns, lets the next export open a dialog whatever the outcome was.
  page.export_dialog.reset();
  if (std::holds_alternative<JobFailed>(polled)) {
    notices.push_back({"No file dialog", "The file dialog failed", glyph(glyphs::kFailure), true});
    return;
  }
  const auto& outcome = std::get<DialogOutcome>(polled);
  if (const auto* f = std::get_if<DialogFailed>(&outcome)) {
    notices.push_back({"No file dialog", f->text, glyph(glyphs::kFailure), true});
    return;
  }
  const auto* chosen = std::get_if<DialogChosen>(&outcome);
  // A cancelled dialog ends here without a notice.
  if (!chosen || !page.results) return;
  const std::string path = export_path(chosen->path);
  // The text is built here, from the rows as they are now; the file is written off the GUI thread.
  auto text = std::make_shared<std::string>(history_csv(page.results->rows));
  const std::size_t rows = page.results->rows.size();
  Repaint repaint;
  if (app.live && app.live->repaint) repaint = std::make_shared<const std::function<void()>>(app.live->repaint);
  // Kept in pages and not in the page, so poll_writes still reports the result after the page's
  // tab has been closed.
  pages.writes.push_back(spawn_job<CsvWriteOutcome>(
      repaint, "opc-history-csv", [path, text, rows] { return write_history_csv(path, *text, rows); }));
}

void poll_writes(HistoryPages& pages, std::vector<PendingNotice>& notices) {
  for (auto it = pages.writes.begin(); it != pages.writes.end();) {
    auto polled = it->poll();
    if (std::holds_alternative<JobPending>(polled)) {
      ++it;
      continue;
    }
    // A finished job gives either an outcome, which may itself carry an error, or a failure of the
    // job. Both ways lead to one notice, and the job is then erased.
    if (const auto* done = std::get_if<CsvWriteOutcome>(&polled)) {
      if (done->error) {
        notices.push_back({"The CSV file was not written", *done->error, glyph(glyphs::kFailure), true});
      } else {
        notices.push_back({"Exported " + done->shown_name, fmt::format("{} rows", done->rows), glyph(0xE0B2), false});
      }
    } else {
      notices.push_back({"The CSV file was not written", std::string(kBackgroundWorkFailed), glyph(glyphs::kFailure), true});
    }
    it = pages.writes.erase(it);
  }
}

}  // namespace

// Without a live connection there is nowhere to send a release, so the cursors are just dropped.
// The list ends empty in both cases, which makes a second call harmless. The results of sending
// are ignored on purpose: the page does not wait for a release.
void release_history_cursors(App& app, const std::string& key, std::vector<opc_engine::HistoryCursor>& cursors) {
  if (cursors.empty()) return;
  if (const auto conn = live_conn(app, key)) {
    for (auto& c : cursors) (void)app.send(opc_engine::cmd::HistoryRelease{*conn, app.live->next_request(), std::move(c)});
  }
  cursors.clear();
}

// One pass over the pages in two loops: closed pages are removed first, so the second loop does no
// work for them. Finished file writes are reported last, for all pages together.
void history_read_and_export(App& app, HistoryPages& pages, const std::vector<std::string>& open_history_keys,
                             std::vector<PendingNotice>& notices) {
  for (auto it = pages.pages.begin(); it != pages.pages.end();) {
    HistoryPageState& page = it->second;
    const bool open = std::find(open_history_keys.begin(), open_history_keys.end(), it->first) != open_history_keys.end();
    // A page can have its entry before its tab is in the list of open keys. It is removed only if
    // it was seen open earlier and is not open now.
    if (open) page.seen_open = true;
    if (page.seen_open && !open) {
      if (page.results && page.results->cursor) page.release_list.push_back(std::move(*page.results->cursor));
      release_history_cursors(app, it->first, page.release_list);
      it = pages.pages.erase(it);
      continue;
    }
    ++it;
  }
  for (auto& [key, page] : pages.pages) {
    // A new read goes before a next-page wish; next_page drops the wish while that read is
    // running. Collecting comes after both, so an answer that is already there is taken in the
    // same pass.
    if (page.pending_request) start_request(app, key, page, notices);
    release_history_cursors(app, key, page.release_list);
    if (page.next_requested) next_page(app, key, page, notices);
    collect_answer(app, key, page, notices, pages.answer_deadline);
    if (page.export_requested) start_export(pages, page);
    poll_export(app, pages, page, notices);
  }
  poll_writes(pages, notices);
}

// Runs inside the background job and works on its arguments alone, without App or page state. A
// failure is returned in error; the row count is passed through for the notice.
CsvWriteOutcome write_history_csv(const std::string& path, const std::string& text, std::size_t rows) {
  CsvWriteOutcome out;
  const std::filesystem::path p(path);
  out.shown_name = p.has_filename() ? p.filename().string() : path;
  out.rows = rows;
  if (auto written = store::atomic_write(p, text, false); !written) out.error = written.error();
  return out;
}

// Opens the dialog inside a job, because it blocks until the user is done. The strings are
// captured by copy since the job outlives this call. An outcome that is neither a chosen path nor
// a failure counts as cancelled.
Job<DialogOutcome> start_system_save_dialog(std::string title, std::string default_name, Repaint repaint) {
  // The same panel as every other export: the desktop portal, else zenity, with a time limit,
  // and none at all without a display.
  return spawn_job<DialogOutcome>(std::move(repaint), "opc-file-dialog", [title, default_name]() -> DialogOutcome {
    const auto outcome = platform::run_native_file_dialog(
        platform::prepare_file_dialog(platform::FileDialogRequest{title, default_name, std::nullopt, {"CSV", {"csv"}}}));
    if (const auto* chosen = std::get_if<platform::file_dialog::Chosen>(&outcome)) return DialogChosen{chosen->path};
    if (const auto* failed = std::get_if<platform::file_dialog::Failed>(&outcome)) return DialogFailed{failed->text};
    return DialogCancelled{};
  });
}

}  // namespace lumvar::app::shell::history

// Starting and stopping a recording, and following the engine's status of the running one
// frame by frame; the frame's single entry point for scan results and reader answers too.

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/recordings/control.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell {

namespace rec = opc_engine::recording;
using recordings::ActiveRecording;

namespace {

const std::string kRecordingGlyph = glyph(0xE345);
const std::string kWarningGlyph = glyph(0xE193);

void notice(App& app, std::string title, std::string detail, const std::string& g,
            std::optional<ui_kit::Color32> colour = std::nullopt) {
  app.show_notice(std::move(title), std::move(detail), g);
  if (colour) app.toast.colour = colour;
}

const ui_kit::Palette& theme(const App& app) { return app.dark ? ui_kit::Palette::DARK : ui_kit::Palette::LIGHT; }

std::optional<opc_engine::ConnId> conn_of(const App& app, std::string_view key) {
  if (!app.live || !app.engine_running()) return std::nullopt;
  if (const auto* v = app.live->view(key)) return v->conn;
  return std::nullopt;
}

std::optional<opc_engine::ConnState> state_of(const App& app, opc_engine::ConnId conn) {
  if (!app.live || !app.live->shared) return std::nullopt;
  std::shared_lock lock(app.live->shared->mutex);
  const auto* r = app.live->shared->find_record(conn);
  if (!r) return std::nullopt;
  return r->state;
}

struct StatusCopy {
  std::chrono::system_clock::time_point started;
  std::uint64_t values, messages, bytes, dropped_values, dropped_chunks;
  std::uint8_t state;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> folder;
};

// The latest recording status of the connection, copied under the table's lock.
std::optional<StatusCopy> status_of(const App& app, opc_engine::ConnId conn) {
  if (!app.live || !app.live->shared) return std::nullopt;
  auto& shared = *app.live->shared;
  std::lock_guard lock(shared.recordings_mutex);
  for (auto it = shared.recordings.rbegin(); it != shared.recordings.rend(); ++it) {
    if (it->first != conn || !it->second.status) continue;
    const auto& s = *it->second.status;
    const auto state = static_cast<std::uint8_t>(s.state.load());
    return StatusCopy{s.started, s.values.load(), s.messages.load(), s.bytes.load(), s.dropped_values.load(),
                      s.dropped_chunks.load(), std::min<std::uint8_t>(state, 4), s.error(), s.folder()};
  }
  return std::nullopt;
}

// The engine's words when it does not take a StartRecording.
bool is_start_refusal(std::string_view message) {
  for (std::string_view words : {"already being recorded", "is being recorded already", "unknown connection",
                                 "the connection is closed", "the recorder thread did not start"}) {
    if (message.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// An engine error about this connection raised since the start was asked for: its refusal.
std::optional<std::string> refusal_since(const App& app, opc_engine::ConnId conn, std::chrono::system_clock::time_point since) {
  if (!app.live || !app.live->shared) return std::nullopt;
  std::shared_lock lock(app.live->shared->mutex);
  for (auto it = app.live->shared->errors.rbegin(); it != app.live->shared->errors.rend(); ++it) {
    if (it->wall < since) break;
    if (it->conn == conn && is_start_refusal(it->error.message)) return it->error.message;
  }
  return std::nullopt;
}

std::string display_of(const App& app, const std::string& key) {
  if (const auto* s = find_server(app.servers, key)) return s->name;
  return key;
}

// The units the items grid shows: for a live connection, of every item the engine monitors, from
// the server's EngineeringUnits as the connection's gathered metadata holds them; the server
// list carries units only for canned items.
std::vector<std::pair<opc_core::NodeId, std::string>> recording_units(const App& app, const std::string& key) {
  std::vector<std::pair<opc_core::NodeId, std::string>> units;
  const ConnectionView* view = app.live ? app.live->view(key) : nullptr;
  if (view && app.live->shared) {
    std::shared_lock lock(app.live->shared->mutex);
    if (const auto* r = app.live->shared->find_record(view->conn)) {
      for (const auto& sub : r->subscriptions) {
        for (const auto& item : sub.items) {
          const auto m = view->meta.items.find(item.node);
          if (m != view->meta.items.end() && !m->second.units.empty()) units.emplace_back(item.node, m->second.units);
        }
      }
    }
    return units;
  }
  if (const ServerEntry* s = find_server(app.servers, key)) {
    for (const auto& sub : s->subscriptions) {
      for (const auto& item : sub.items) {
        if (item.unit.empty()) continue;
        if (auto id = opc_core::parse_node_id_text(item.node_text)) units.emplace_back(std::move(*id), item.unit);
      }
    }
  }
  return units;
}

// Units the window learnt since the recording started (items subscribed during it, metadata that
// came after its start) go to the engine, which gives them to the items that have none.
void hand_over_new_units(App& app, ActiveRecording& a, opc_engine::ConnId conn) {
  const ConnectionView* view = app.live ? app.live->view(a.key) : nullptr;
  if (!view) return;
  const std::pair seen{view->conn.value, view->changes};
  if (a.units_seen == seen) return;
  a.units_seen = seen;
  std::vector<std::pair<opc_core::NodeId, std::string>> fresh;
  for (auto& [node, unit] : recording_units(app, a.key)) {
    if (a.units.emplace(node, unit).second) fresh.emplace_back(std::move(node), std::move(unit));
  }
  if (!fresh.empty()) app.send(opc_engine::cmd::RecordingUnits{conn, std::move(fresh)});
}

// The rows of the listed recordings. This copy's running recording has its row above them, so
// its folder, which a listing made while it records finds being written like another copy's, is
// not one of them: only another copy's live recording is listed as still recording.
void rebuild_entries(App& app) {
  auto& state = app.wire.recordings;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  state.entries = recordings::build_entries(state.summaries, now_ms);
  if (state.active && state.active->folder) {
    std::erase_if(state.entries, [&](const recordings::RecordingListEntry& e) { return e.folder == *state.active->folder; });
  }
  ++state.entries_generation;
}

void stop_running(App& app) {
  auto& a = *app.wire.recordings.active;
  if (a.stopping) return;
  a.stopping = true;
  if (auto conn = conn_of(app, a.key)) app.send(opc_engine::cmd::StopRecording{*conn});
}

}  // namespace

void start_recording(App& app, std::optional<std::string> key) {
  auto& state = app.wire.recordings;
  if (state.active) {
    if (key && *key != state.active->key) {
      notice(app, "A recording is running", fmt::format("Stop {} first: one recording at a time.", state.active->name),
             kRecordingGlyph);
      return;
    }
    stop_running(app);
    return;
  }
  std::optional<std::string> chosen = key;
  if (!chosen) {
    if (const Tab* t = app.nav.active_tab()) {
      if (auto k = tab_server(*t)) {
        if (const auto* s = find_server(app.servers, *k); s && !s->not_ready) chosen = s->key;
      }
    }
  }
  if (!chosen) {
    for (const auto& s : app.servers.servers) {
      if (!s.not_ready) {
        chosen = s.key;
        break;
      }
    }
  }
  if (!chosen) {
    notice(app, "No session to record", "Connect to a server first.", kRecordingGlyph);
    return;
  }
  const std::string name = recordings::recording_name(*chosen, std::chrono::system_clock::now(), state.root);
  std::vector<std::pair<opc_core::NodeId, std::string>> units = recording_units(app, *chosen);
  auto refuse = [&](std::string detail) { notice(app, "Cannot record", std::move(detail), kRecordingGlyph); };
  if (app.fixture()) return refuse("The fixture has no session to record. Run without OPC_LUMVAR_FIXTURE.");
  if (!app.engine_running()) return refuse("The engine is not running.");
  const auto* view = app.live->view(*chosen);
  if (!view) return refuse(fmt::format("{} has no session to record.", *chosen));
  if (state_of(app, view->conn) != opc_engine::ConnState::Connected)
    return refuse("Connect to the server first: a recording needs a live session.");
  ActiveRecording a;
  a.key = *chosen;
  a.conn = view->conn;
  a.name = name;
  a.units.insert(units.begin(), units.end());
  a.units_seen = std::pair{view->conn.value, view->changes};
  a.requested_at = std::chrono::system_clock::now();
  a.started_ui_time = app.ui_time;
  if (!app.send(opc_engine::cmd::StartRecording{view->conn, state.root, name, *chosen, std::move(units)}))
    return refuse("The engine is not running.");
  state.active = std::move(a);
  // The "Recording …" notice waits for the engine to take the recording (poll_recording_status).
}

void poll_recording_status(App& app, const std::function<void()>& repaint) {
  auto& state = app.wire.recordings;
  // Scan result.
  if (state.scan) {
    if (auto list = state.scan->try_take()) {
      state.summaries = std::move(*list);
      state.scan.reset();
      state.list_changed = true;
    } else if (state.scan->closed_without_answer()) {
      state.scan.reset();
    }
  }
  // Reader answers.
  for (auto& [name, load] : state.open) {
    auto* loading = std::get_if<recordings::Loading>(&load);
    if (!loading) continue;
    if (auto answer = loading->reply->try_take()) {
      if (*answer) {
        auto view = std::make_unique<recordings::RecordingView>();
        view->recording = std::move(**answer);
        load = std::move(view);
      } else {
        load = recordings::Failed{answer->error()};
      }
    } else if (loading->reply->closed_without_answer()) {
      load = recordings::Failed{"the reader stopped before it finished"};
    }
  }
  if (state.list_changed) {
    state.list_changed = false;
    if (!app.fixture()) rebuild_entries(app);
  }
  // Recordings whose tab is closed.
  std::erase_if(state.open, [&](const auto& e) {
    for (const auto& t : app.nav.tabs) {
      if (const auto* r = std::get_if<tab::Recording>(&t); r && r->name == e.first) return false;
    }
    return true;
  });
  if (!app.fixture() && recordings::follow_other_writers(state, app.ui_time, repaint))
    app.repaint_after(recordings::kWritersCheckEvery);
  if (state.active) follow_recording(app, repaint);
}

void follow_recording(App& app, const std::function<void()>& repaint) {
  auto& state = app.wire.recordings;
  auto& a = *state.active;
  auto conn = conn_of(app, a.key);
  if (!conn && a.conn && app.engine_running()) {
    // Deleted while recording: the engine ended the recording with the connection.
    conn = a.conn;
    a.connection_gone = true;
    a.stopping = true;
  }
  if (!conn) {
    state.active.reset();
    return;
  }
  const auto status = status_of(app, *conn);
  if (!status || status->started < a.requested_at) {
    // Not taken (yet). The command may still be on its way: give it five seconds, and say so
    // at once when the engine refused it.
    auto refusal = refusal_since(app, *conn, a.requested_at);
    if (refusal || app.ui_time - a.started_ui_time > 5.0) {
      state.active.reset();
      notice(app, "The recording did not start",
             refusal ? *refusal : std::string("The engine did not take it: the session may have ended."), kWarningGlyph);
    } else {
      app.repaint_after(0.25);
    }
    return;
  }
  if (status->folder && a.folder != status->folder) {
    // A listing that came before the engine told where it records may hold the folder.
    a.folder = status->folder;
    if (!app.fixture()) rebuild_entries(app);
  }
  a.values = status->values;
  a.messages = status->messages;
  a.bytes = status->bytes;
  a.dropped = status->dropped_values + status->dropped_chunks;
  const bool running = status->state <= 2;
  if (running && !a.announced) {
    a.announced = true;
    notice(app, fmt::format("Recording {}", display_of(app, a.key)), "Every notification and every service call",
           kRecordingGlyph);
  }
  if (running && !a.stopping) {
    const auto s = state_of(app, *conn);
    if (!s || *s == opc_engine::ConnState::Failed || *s == opc_engine::ConnState::Closed) {
      a.stopping = true;
      app.send(opc_engine::cmd::StopRecording{*conn});
    } else {
      hand_over_new_units(app, a, *conn);
    }
  }
  if (running && a.dropped > 0 && !a.warned) {
    a.warned = true;
    notice(app, "The recording is losing data", "The writer cannot keep up: what does not fit in its queue is dropped.",
           kWarningGlyph, theme(app).warning);
  }
  if (!running) {
    const bool connection_gone = a.connection_gone;
    state.active.reset();
    recordings::spawn_recordings_scan(state, repaint);
    if (status->state == 4) {
      notice(app, "The recording failed", status->error.value_or(""), kWarningGlyph, theme(app).warning);
    } else if (status->dropped_values + status->dropped_chunks > 0) {
      notice(app, "Recording saved with gaps",
             fmt::format("{} values and {} chunks did not fit in the writer's queue.", status->dropped_values,
                         status->dropped_chunks),
             kWarningGlyph, theme(app).warning);
    } else if (connection_gone) {
      notice(app, "Recording saved",
             "The connection was deleted, which ended its recording. Values to CSV, service calls to .pcapng",
             kRecordingGlyph, theme(app).success);
    } else {
      notice(app, "Recording saved", "Values to CSV, service calls to .pcapng", kRecordingGlyph, theme(app).success);
    }
  }
}

}  // namespace lumvar::app::shell

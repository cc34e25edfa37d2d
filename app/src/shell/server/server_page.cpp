/*
 * Reads the Server nodes of a connected server about every five seconds and draws them as a page.
 * Drawing only queues a ReadServerInfo action; apply_read_server_info sends the request,
 * server_frame_step collects the answer or gives up at a deadline, and the next draw shows the
 * result. They meet in app.server_pages, where infos holds the latest result per server and
 * pending the one request under way. A server moves from None through Reading to Read or Failed,
 * and later refreshes keep the old values on screen until their answer is in.
 */
#include "lumvar/app/shell/server/server_page.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/node/node_page.hpp"
#include "lumvar/app/shell/node/node_store.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::server {

using ui_kit::Color32;
using ui_kit::FontId;

// Can be queued again on successive frames without harm: a request under way, a missing
// connection, or a first read that has already been made ends it early. A refresh skips just the
// last of these tests.
void apply_read_server_info(App& app, const action::ReadServerInfo& a) {
  const auto conn = explore::live_conn(app, a.server);
  if (!conn) return;
  ServerPages& pages = app.server_pages;
  if (pages.pending.contains(a.server)) return;
  ServerInfo& info = pages.infos[a.server];
  if (!a.refresh && info.state != ServerInfo::ReadState::None) return;
  const auto request = app.nodes.next_request();
  const auto sent = app.now();
  opc_engine::cmd::Read read{*conn, request, server_nodes(), {opc_engine::AttributeId::Value}};
  // Nothing is recorded until the send has succeeded. After a failed send the state and last_read
  // are as before, so the page asks again on a later frame.
  if (!app.send(std::move(read))) return;
  pages.pending[a.server] = {request, sent};
  // Stamped at sending, not at the answer, so the five-second rhythm in server_page does not
  // stretch with the round trip.
  info.last_read = sent;
  // Only a first read shows the waiting screen. On a refresh, Read keeps the old values visible
  // and Failed keeps its message until the new answer replaces it.
  if (info.state == ServerInfo::ReadState::None) info.state = ServerInfo::ReadState::Reading;
}

// Must run regularly while requests are pending, since it is what moves them out of pages.pending;
// until then apply_read_server_info refuses new reads for those servers.
void server_frame_step(App& app) {
  ServerPages& pages = app.server_pages;
  if (pages.pending.empty() || !app.engine_running() || !app.live->shared) return;
  const auto now = app.now();
  app.live->shared->read([&](const opc_engine::EngineShared& sh) {
    // The loop has no increment of its own: a waiting entry steps on with ++it, and a finished one
    // continues from the iterator that erase returns. Using it after the erase would be invalid.
    for (auto it = pages.pending.begin(); it != pages.pending.end();) {
      const auto a = sh.answers.find(it->second.request);
      ServerInfo& info = pages.infos[it->first];
      if (a == sh.answers.end()) {
        // Still within the deadline, so the entry stays for the next frame. Past it the request is
        // forgotten, and an answer that comes later is not looked up because its id is gone from
        // pending.
        if (now - it->second.sent <= node::kPageReadDeadline) {
          ++it;
          continue;
        }
        info.state = ServerInfo::ReadState::Failed;
        info.failure = node::no_answer_text();
        it = pages.pending.erase(it);
        continue;
      }
      if (const auto* failed = opc_engine::failed(a->second.answer)) {
        info.state = ServerInfo::ReadState::Failed;
        info.failure = failed->error.text();
      } else if (const auto* values = std::get_if<opc_engine::answer::Values>(&a->second.answer)) {
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(a->second.wall.time_since_epoch());
        // Both times were stamped with the answer, so neither the round trip nor the clock offset
        // grows when this frame runs late.
        merge_server_read(info, values->items, it->second.sent, a->second.at, wall.count());
        const ConnectionView* v = app.live->view(it->first);
        // The application URI comes from the certificate in the connection record, not from the
        // nodes read. If the view or record is gone by now, the previous URI stays.
        if (const auto* rec = v ? sh.find_record(v->conn) : nullptr) info.application_uri = application_uri_of(*rec);
      }
      it = pages.pending.erase(it);
    }
    return 0;
  });
  // An answer wakes the window; a read that gets none must still reach its deadline.
  if (!pages.pending.empty()) app.repaint_after(1.0);
}

// A certificate can list several URIs; the first one is taken. No certificate or an empty list
// gives nullopt, which build_rows shows as a dash.
std::optional<std::string> application_uri_of(const opc_engine::ConnectionRecord& record) {
  if (!record.accepted_certificate || record.accepted_certificate->uris.empty()) return std::nullopt;
  return record.accepted_certificate->uris.front();
}

bool has_server_page(const App& app, const tab::Server& t) {
  // The fixture shows its canned server; its other servers have no page.
  if (app.fixture() && !app.server_pages.infos.contains(t.server)) return false;
  return find_server(app.servers, t.server) != nullptr;
}

namespace {

Color32 separator(const ui_kit::Palette& pal) { return pal.dark ? Color32::rgb(47, 49, 53) : Color32::rgb(239, 240, 243); }

// Draws one 23-pixel line per row, with the label on the left and the value segments on the right,
// each under a thin separator.
void value_rows(ui_kit::Ui& ui, const std::vector<ValueRow>& rows) {
  const ui_kit::Palette& pal = ui.palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = ui.available_width();
  // Labels get half the width, capped at 196: a 300-wide section puts values at 150, a 600-wide
  // one at 196. The columns of stacked sections therefore line up.
  const float c = std::min(w / 2, 196.0f);
  for (const auto& r : rows) {
    const ui_kit::Rect at = ui.allocate_space(ImVec2(w, 23));
    // The half pixel puts the one-pixel line on a pixel centre, so it stays sharp instead of
    // smearing over two rows.
    const float top = std::floor(at.Min.y) + 0.5f;
    dl->AddLine(ImVec2(at.Min.x, top), ImVec2(at.Max.x, top), ui_kit::to_im_color(separator(pal)));
    const float mid = (at.Min.y + at.Max.y) / 2;
    const FontId lf = FontId::proportional(11);
    const std::string label = paint::elide(lf, r.label, c - 16);
    paint::text(dl, lf, ImVec2(at.Min.x + 12, mid - paint::measure(lf, "A").y / 2), pal.text_muted, label);
    // Centring uses the height of "A" rather than of the text itself, so labels and values sit at
    // the same height from row to row whatever they contain.
    const FontId vf = FontId::proportional(12);
    node::segments(dl, vf, ImVec2(at.Min.x + c, mid - paint::measure(vf, "A").y / 2),
                   at.Min.x + c + std::max(w - c - 4, 0.0f), r.value, pal);
  }
  ui.add_space(8);
}

void section(ui_kit::Ui& ui, const char* title, std::optional<std::string_view> hint, bool first,
             const std::vector<ValueRow>& rows) {
  ui_kit::section_header(ui, title, hint, first);
  value_rows(ui, rows);
}

// Shows one row per namespace with its index, URI, number of browsed nodes and the subscriptions
// that use it. A null cache is allowed and leaves the counts at 0.
void namespace_table(ui_kit::Ui& ui, const std::vector<std::string>& namespaces, const ServerEntry& row,
                     const explore::NodeCache* cache) {
  const ui_kit::Palette& pal = ui.palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ui_kit::section_header(ui, "NamespaceArray", "i=2255 \xC2\xB7 read at connect; NodeIds in watch lists are resolved against it",
                         false);
  const float w = ui.available_width();
  // The URI column takes 55 % of what the fixed columns leave. For w = 954, u is 440: the URI
  // starts at 56 and is cut at 428 wide, the count ends at 594 and "used by" starts at 610 with
  // 340 to fill.
  const float u = (w - 154) * 0.55f;
  const ui_kit::Rect head = ui.allocate_space(ImVec2(w, 28));
  const float x0 = head.Min.x;
  const FontId hf = FontId::proportional(11);
  const float hmid = (head.Min.y + head.Max.y) / 2 - paint::measure(hf, "A").y / 2;
  paint::text(dl, hf, ImVec2(x0 + 44 - paint::measure(hf, "ns").x, hmid), pal.text_muted, "ns");
  paint::text(dl, hf, ImVec2(x0 + 56, hmid), pal.text_muted, "namespace URI");
  paint::text(dl, hf, ImVec2(x0 + 154 + u - paint::measure(hf, "nodes browsed").x, hmid), pal.text_muted, "nodes browsed");
  paint::text(dl, hf, ImVec2(x0 + 170 + u, hmid), pal.text_muted, "used by");
  paint::hline(dl, head.Min.x, head.Max.x, std::floor(head.Max.y) - 1, pal.border);
  std::vector<std::size_t> counts(namespaces.size(), 0);
  if (cache) {
    const auto& browsed = cache->namespace_counts();
    // The cache may know fewer or more namespaces than the session's list, so the copy stops at
    // the shorter one. Namespaces it lacks keep 0.
    std::copy_n(browsed.begin(), std::min(browsed.size(), counts.size()), counts.begin());
  }
  const FontId mono = ui_kit::font_mono(12);
  // A NodeId holds its namespace index in 16 bits, so entries from 65536 on could not be referred
  // to by a node.
  const std::size_t shown = std::min<std::size_t>(namespaces.size(), 65536);
  for (std::size_t i = 0; i < shown; ++i) {
    const ui_kit::Rect r = ui.allocate_space(ImVec2(w, 24));
    // The space is allocated before this test, so the scroll height stays right while rows out of
    // view skip the text measuring and the search through the subscriptions in namespace_used_by.
    if (!ImGui::IsRectVisible(r.Min, r.Max)) continue;
    paint::hline(dl, r.Min.x, r.Max.x, std::floor(r.Min.y), separator(pal));
    const float mid = (r.Min.y + r.Max.y) / 2 - paint::measure(mono, "A").y / 2;
    const std::string index = fmt::format("{}", i);
    paint::text(dl, mono, ImVec2(x0 + 44 - paint::measure(mono, index).x, mid), pal.text_faint, index);
    paint::text(dl, mono, ImVec2(x0 + 56, mid), pal.text, paint::elide(mono, namespaces[i], u - 12));
    const std::string count = fmt::format("{}", counts[i]);
    paint::text(dl, mono, ImVec2(x0 + 154 + u - paint::measure(mono, count).x, mid), pal.text, count);
    const FontId pf = FontId::proportional(12);
    paint::text(dl, pf, ImVec2(x0 + 170 + u, (r.Min.y + r.Max.y) / 2 - paint::measure(pf, "A").y / 2), pal.text_faint,
                paint::elide(pf, namespace_used_by(i, namespaces[i], row), std::max(w - (170 + u) - 4, 0.0f)));
  }
  ui.add_space(8);
}

void diagnostics(ui_kit::Ui& ui, const ServerInfo& info) {
  const ui_kit::Palette& pal = ui.palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ui_kit::section_header(ui, "ServerDiagnosticsSummary", "i=2275", false);
  const float w = ui.available_width();
  // Comparing the optional with true catches both a flag that is false and one that could not be
  // read. In either case the counters are replaced by a note, because zeros would look like real
  // measurements.
  if (info.diagnostics_enabled != true) {
    const std::string note = fmt::format(
        "ServerDiagnostics/EnabledFlag is {} on this server; the counters read 0. Some servers let an administrator "
        "enable it by writing true to i=2294.",
        info.diagnostics_enabled ? "false" : "not readable");
    const FontId f = FontId::proportional(12);
    // The wrap width here must equal the one used for drawing below, or the reserved height would
    // not fit the text. The 40 is the indent of 28 plus a right margin of 12.
    const ImVec2 m = paint::measure(f, note, w - 40);
    const ui_kit::Rect r = ui.allocate_space(ImVec2(w, m.y + 12));
    const std::string icon = paint::glyph_text(0xE0F9);
    paint::text(dl, ui_kit::font_icons(12), ImVec2(r.Min.x + 8, r.Min.y + 7), pal.text_muted, icon);
    paint::text(dl, f, ImVec2(r.Min.x + 28, r.Min.y + 6), pal.text_muted, note, w - 40);
    return;
  }
  // Labels and hints follow the order of info.counters, which comes from the last six ids in
  // server_nodes. An empty hint draws nothing.
  static constexpr const char* kLabels[] = {"Sessions",         "Cumulated sessions", "Security rejected sessions",
                                            "Session timeouts", "Subscriptions",      "Rejected requests"};
  static constexpr const char* kHints[] = {"current", "since start", "bad certificate or token", "", "current", ""};
  const int n = ui.available_width() >= 600 ? 3 : 1;
  const float cw = w / static_cast<float>(n);
  // The row count rounds up: three columns give (6 + 2) / 3 = 2 rows and a height of 92, one
  // column gives 6 rows and 276.
  const ui_kit::Rect grid = ui.allocate_space(ImVec2(w, 46.0f * static_cast<float>((6 + n - 1) / n)));
  for (int i = 0; i < 6; ++i) {
    // Cells fill row by row: with three columns, i = 4 lands in column 1 of row 1.
    const ImVec2 at(grid.Min.x + cw * static_cast<float>(i % n), grid.Min.y + 46.0f * static_cast<float>(i / n));
    paint::text(dl, FontId::proportional(11), ImVec2(at.x + 2, at.y + 6), pal.text_muted, kLabels[i]);
    const std::uint32_t v = info.counters[static_cast<std::size_t>(i)];
    // The warning colour depends on the label text, so rewording "Security rejected sessions"
    // would switch it off.
    const bool warn = std::string_view(kLabels[i]).starts_with("Security") && v != 0;
    paint::text(dl, ui_kit::FontId{13, ui_kit::FONT_MONO_MEDIUM()}, ImVec2(at.x + 2, at.y + 20),
                warn ? pal.warning : pal.text, format_number_grouped(static_cast<double>(v), 0));
    if (*kHints[i]) paint::text(dl, FontId::proportional(11), ImVec2(at.x + 2, at.y + 34), pal.text_faint, kHints[i]);
  }
}

// The clock-skew band: the sentence and why it matters.
float clock_notice(ImDrawList* dl, ImVec2 at, float width, const std::string& sentence, const ui_kit::Palette& pal) {
  const std::string why =
      "Fine for data; certificate checks and HistoryRead time ranges use the server's clock, so a skew of minutes "
      "breaks them.";
  const FontId sf = ui_kit::font_medium(12), wf = FontId::proportional(12);
  // The text starts 34 in, after a 12 indent, the 14 icon and an 8 gap; the rest is right margin.
  // The floor of 40 keeps the wrap width positive in a very narrow window.
  const float text_w = std::max(40.0f, width - 20 - 12 - 8 - 14 - 8);
  const std::string both = sentence + "  " + why;
  const ImVec2 m = paint::measure(wf, both, text_w);
  const float h = std::max(28.0f, m.y + 8);
  paint::text(dl, ui_kit::font_icons(14), ImVec2(at.x + 12, at.y + 6), pal.accent_text, paint::glyph_text(0xE0F9));
  paint::text(dl, sf, ImVec2(at.x + 34, at.y + 4), pal.text, sentence);
  const float sw = paint::measure(sf, sentence).x + 4;
  // The explanation follows the sentence on the same line if both fit, otherwise it wraps in the
  // lines below.
  if (sw + paint::measure(wf, why).x < text_w) {
    paint::text(dl, wf, ImVec2(at.x + 34 + sw, at.y + 4), pal.text_muted, why);
  } else {
    paint::text(dl, wf, ImVec2(at.x + 34, at.y + 4 + paint::measure(sf, "A").y), pal.text_muted, why, text_w);
  }
  // Reserves the height of the stacked layout in both cases, so the sentence line and the wrapped
  // explanation fit above the border.
  const float hh = std::max(h, paint::measure(sf, "A").y + paint::measure(wf, why, text_w).y + 8);
  paint::hline(dl, at.x, at.x + width - 20, std::floor(at.y + hh) - 1, pal.border);
  return hh;
}

// Server start times count from the Unix epoch, so the uptime has to be taken from the system
// clock.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Draws the page for one tab, or a placeholder while there is nothing to show. It changes no read
// state itself beyond creating an empty infos entry; requests go through app.queue.
void server_page(App& app, ImVec2 min, ImVec2 max, const tab::Server& t) {
  const ServerEntry* row = find_server(app.servers, t.server);
  if (!row) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (row->tone != 0) {
    paint::empty_state(dl, min, max, 0xE45C, fmt::format("{} is not connected", row->name),
                       "The Server page reads the standard Server nodes through an active session.");
    return;
  }
  ServerInfo& info = app.server_pages.infos[t.server];
  switch (info.state) {
    case ServerInfo::ReadState::None:
      // Queued on each frame that still finds None, then falls through to the waiting screen.
      // apply_read_server_info drops repeats.
      app.queue(action::ReadServerInfo{t.server, false});
      [[fallthrough]];
    case ServerInfo::ReadState::Reading:
      paint::empty_state(dl, min, max, 0xE145, "Reading the server", "");
      return;
    case ServerInfo::ReadState::Failed:
      if (paint::empty_state_button(dl, min, max, 0xE084, info.failure, "The standard Server nodes could not be read.",
                                    "Read again", "server-read-again-" + t.server)) {
        // The refresh flag has to be true, since a plain read is ignored once the state is no
        // longer None. A failed page returns before the timer below, so this button is what starts
        // another try.
        app.queue(action::ReadServerInfo{t.server, true});
      }
      return;
    case ServerInfo::ReadState::Read: break;
  }
  const double elapsed =
      info.last_read ? std::chrono::duration<double>(Clock::now() - *info.last_read).count() : 5.0;
  if (app.fixture()) {
    // The canned server is read once and for all.
  } else if (elapsed >= 5.0) {
    app.queue(action::ReadServerInfo{t.server, true});
    app.repaint_after(0);
  } else {
    // Wakes up when the refresh falls due, but after at most a second, so the running durations
    // keep moving: at 4.4 s elapsed the wait is 0.6 s, at 1 s it is 1.0 s.
    app.repaint_after(std::min(5.0 - elapsed, 1.0));
  }
  const ui_kit::Palette& pal = ui_kit::palette();
  // What the engine's record says of the session and the channel.
  std::optional<opc_engine::ConnectionRecord> record;
  std::optional<std::int64_t> connected_for;
  const explore::NodeCache* cache = nullptr;
  if (const auto conn = explore::live_conn(app, t.server)) {
    // Copies the fields the page needs inside the callback, because the record belongs to the
    // engine's shared state and r must not be used after it returns. Without a record the rows
    // show dashes.
    app.live->shared->read([&](const opc_engine::EngineShared& sh) {
      if (const auto* r = sh.find_record(*conn)) {
        record.emplace();
        record->session_id = r->session_id;
        record->session_name = r->session_name;
        record->revised_session_timeout = r->revised_session_timeout;
        record->channel_token = r->channel_token;
        record->namespaces = r->namespaces;
        connected_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r->since).count();
      }
      return 0;
    });
    cache = explore::cache_for(app, t.server).cache.get();
  } else if (const auto f = app.server_pages.fixture_sessions.find(t.server);
             app.fixture() && f != app.server_pages.fixture_sessions.end()) {
    record = f->second;
    connected_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - f->second.since).count();
    cache = explore::cache_for(app, t.server).cache.get();
  }
  const std::array<Tile, 6> tiles = stat_tiles(info, *row, unix_now_ms());
  std::array<std::string, 6> icons;
  std::array<ui_kit::StatTile, 6> st;
  for (std::size_t i = 0; i < 6; ++i) {
    icons[i] = paint::glyph_text(tiles[i].icon);
    st[i] = ui_kit::StatTile{tiles[i].label, tiles[i].value, tiles[i].hint, icons[i], std::nullopt, false};
    // Accent 0 sets nothing and leaves the tile in its default colour.
    if (tiles[i].accent == 1) st[i].value_color = pal.success;
    if (tiles[i].accent == 2) st[i].value_color = pal.danger;
    if (tiles[i].accent == 3) st[i].value_color = pal.warning;
  }
  ui_kit::Ui root = ui_kit::Ui::window();
  ui_kit::Ui page = root.child(ui_kit::Rect(min, max), ui_kit::Layout::top_down(), ui_kit::id_of("server-page-" + t.server));
  page.spacing = ImVec2(0, 0);
  ui_kit::stat_strip(page, st);
  float y = page.cursor().y;
  if (const auto sentence = clock_skew_sentence(info.clock_offset_ms)) {
    y += clock_notice(dl, ImVec2(min.x + 10, y), max.x - min.x, *sentence, pal);
  }
  ImGui::SetCursorScreenPos(ImVec2(min.x, y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 8));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // ImGui reads a child size of zero or less as "relative to the space left", so the size is held
  // at 1 or more. The flag is needed because a child without a border otherwise ignores the pushed
  // window padding.
  if (ImGui::BeginChild("##server-scroll", ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - y)), false,
                        ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    ui_kit::Ui body = ui_kit::Ui::window();
    body.spacing = ImVec2(0, 0);
    const float w = body.available_width();
    const auto session = session_rows(record ? &*record : nullptr, *row, connected_for);
    const auto channel = channel_rows(record ? &*record : nullptr, *row);
    const auto build = build_rows(info);
    const auto limits = limit_rows(info);
    // From 760 wide the four sections stand in two columns with a gap of 24, so each gets at least
    // 368. Below that they stack, in a different order that keeps the session next to its channel.
    if (w >= 760) {
      const float cw = (w - 24) / 2;
      const ImVec2 at = body.cursor();
      // The height of 100000 is just ample room, as the real height is known only after the
      // sections are drawn.
      ui_kit::Ui left = body.child(ui_kit::Rect(at, ImVec2(at.x + cw, at.y + 100000)), ui_kit::Layout::top_down());
      left.spacing = ImVec2(0, 0);
      section(left, "Session", std::nullopt, true, session);
      section(left, "BuildInfo", "i=2260", false, build);
      ui_kit::Ui right =
          body.child(ui_kit::Rect(ImVec2(at.x + cw + 24, at.y), ImVec2(at.x + w, at.y + 100000)), ui_kit::Layout::top_down());
      right.spacing = ImVec2(0, 0);
      section(right, "Secure channel", std::nullopt, true, channel);
      section(right, "OperationLimits", "i=11704 \xC2\xB7 the client splits requests to fit", false, limits);
      const float bottom = std::max(left.min_rect().Max.y, right.min_rect().Max.y);
      // Claims the height of the taller column in body, so the namespace table starts below both
      // of them.
      body.allocate_space(ImVec2(w, bottom - at.y));
    } else {
      section(body, "Session", std::nullopt, true, session);
      section(body, "Secure channel", std::nullopt, false, channel);
      section(body, "BuildInfo", "i=2260", false, build);
      section(body, "OperationLimits", "i=11704 \xC2\xB7 the client splits requests to fit", false, limits);
    }
    namespace_table(body, record ? record->namespaces : std::vector<std::string>{}, *row, cache);
    diagnostics(body, info);
    body.end();
  }
  // ImGui requires EndChild even when BeginChild returned false, so it stands outside the block.
  // The two pops match the pushes above and must run on the same path.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  page.end();
}

}  // namespace lumvar::app::shell::server

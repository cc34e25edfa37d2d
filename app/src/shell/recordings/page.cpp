// The recording page (a saved recording, read-only: chart and trace) and the explorer's
// Recordings section (the running recording and the saved ones).

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/chart/live_chart.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/recordings/page.hpp"
#include "shell/trace/draw.hpp"

namespace lumvar::app::shell {

using namespace trace_paint;
namespace rec = opc_engine::recording;

namespace {

// Draws one tinted notice box at pos and reports its height through the height parameter. The
// height depends on how the lead and the body wrap at this width, so the caller learns it only
// after the call and moves its own y down by it.
void callout(ImDrawList* dl, ImVec2 pos, float width, const recordings::Callout& c, float& height,
             const ui_kit::Palette& pal) {
  const auto tint = c.kind == 2 ? pal.danger : pal.warning;
  const std::string text_all = c.lead + " " + c.body;
  // The text starts 32 pixels in and keeps 12 free on the right, which makes the 44. The floor of
  // 40 keeps the wrap width positive in a very narrow panel.
  const float wrap = std::max(40.0f, width - 44);
  const auto lead_size = measure(ui_kit::font_semibold(12), c.lead, wrap);
  const auto body_size = measure(ui_kit::font_medium(12), c.body, wrap);
  // 8 pixels above, 4 between lead and body, 8 below: a lead 15 high and a body 30 high give 15 +
  // 30 + 4 + 16 = 65. The body's y offset of 12 plus the lead's height relies on the same split.
  height = std::max(28.0f, lead_size.y + body_size.y + 4 + 16);
  // In a premultiplied colour the channels are already scaled by alpha, so all four take the same
  // factor. An opaque 255 becomes 22, a faint wash over the panel fill drawn just before it.
  const ui_kit::Color32 fill_colour = ui_kit::Color32::premultiplied(
      static_cast<std::uint8_t>(tint.r * 0.09f), static_cast<std::uint8_t>(tint.g * 0.09f),
      static_cast<std::uint8_t>(tint.b * 0.09f), static_cast<std::uint8_t>(tint.a * 0.09f));
  fill(dl, pos, ImVec2(pos.x + width, pos.y + height), pal.panel, 6);
  fill(dl, pos, ImVec2(pos.x + width, pos.y + height), fill_colour, 6);
  text(dl, ui_kit::font_icons(14), ImVec2(pos.x + 10, pos.y + 8), tint, glyph(c.kind == 2 ? 0xE084 : 0xE193));
  text(dl, ui_kit::font_semibold(12), ImVec2(pos.x + 32, pos.y + 8), pal.text, c.lead, wrap);
  text(dl, ui_kit::font_medium(12), ImVec2(pos.x + 32, pos.y + 12 + lead_size.y), pal.text_muted, c.body, wrap);
}

// The chart: the live chart over the whole recording, one point per recorded interval.
void recording_chart(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& name, recordings::RecordingView& view) {
  const auto& r = *view.recording;
  // The list is built again on each draw, while what must last between frames lives in view.chart.
  // The history handed on is the shared sample vector made when the recording was read.
  std::vector<chart::ChartItem> items;
  items.reserve(r.items.size());
  for (const auto& item : r.items) {
    items.push_back(chart::ChartItem{item.display_name, item.qualifier, item.unit, item.value, item.history, item.handle,
                                     item.decimals});
  }
  const chart::ChartCaptions captions{recordings::chart_range_caption(r), recordings::chart_hint(r.interval_ms),
                                      "last", chart::TimeBase::RecordingEnd};
  // The recording's name is part of the id, so two open recordings get different ids. Both max
  // calls keep the point count and the interval at 1 or more.
  chart::live_chart(dl, min, max, "recording-chart:" + name, items, view.chart,
                    static_cast<std::size_t>(std::max<std::uint64_t>(r.points_per_series, 1)),
                    static_cast<std::int64_t>(std::max<std::uint64_t>(r.interval_ms, 1)), captions);
}

// Entry titles are normally the folder's own last name, see build_entries. The path under the root
// serves a tab whose title is not in the list, for instance before a scan has filled it.
std::filesystem::path folder_for(const App& app, const std::string& name) {
  // The tab names a listed recording: open its real folder, not one made from a manifest's name.
  for (const auto& e : app.wire.recordings.entries) {
    if (e.title == name) return e.folder;
  }
  return app.wire.recordings.root / name;
}

}  // namespace

// Draws the tab of one recording. The first draw finds no entry in state.open and starts a load;
// later draws find the entry and show it as loading, failed or loaded. Erasing the entry is
// therefore enough to have the files read again, which is what follow_other_writers does.
void recording_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& name) {
  const auto& pal = ui_kit::palette();
  auto& state = app.wire.recordings;
  auto it = state.open.find(name);
  if (it == state.open.end()) {
    // Without app.live the callback stays empty; the loading thread tests it before calling.
    std::function<void()> repaint = app.live ? app.live->repaint : std::function<void()>{};
    it = state.open.emplace(name, recordings::spawn_recording_load(folder_for(app, name), repaint)).first;
  }
  if (std::holds_alternative<recordings::Loading>(it->second)) {
    trace_paint::empty_state(dl, min, max, glyph(0xE345), name, "Reading the values and the trace from disk.", pal);
    return;
  }
  if (const auto* f = std::get_if<recordings::Failed>(&it->second)) {
    trace_paint::empty_state(dl, min, max, glyph(0xE084), "This recording did not open", f->text, pal);
    return;
  }
  auto& view = *std::get<std::unique_ptr<recordings::RecordingView>>(it->second);
  auto& r = *view.recording;
  // Keeps the button ids of one recording apart from another's. The loading and failed returns
  // come before this push, so the single PopID at the end balances it.
  ImGui::PushID(fmt::format("recording:{}", name).c_str());
  const float width = max.x - min.x;
  // Toolbar: Chart / Trace, the header line, Copy folder path.
  float x = min.x + 12, w = 0;
  // The button's width comes back through w and places the next one, so the tabs must be drawn
  // from left to right.
  if (small_button(dl, "##chart", ImVec2(x, min.y + 5), glyph(0xE2A5), "Chart", view.tab == 0, pal, &w, 28)) view.tab = 0;
  x += w + 2;
  if (small_button(dl, "##trace", ImVec2(x, min.y + 5), glyph(0xE24A), "Trace", view.tab == 1, pal, &w, 28)) view.tab = 1;
  x += w + 6;
  const std::string_view copy_label = "Copy folder path";
  const float button_w = 10 + 16 + 4 + measure(ui_kit::font_medium(12.5f), copy_label).x + 10;
  // The labelled button needs its own width plus a 12 pixel margin after the tabs. With the tabs
  // ending at 160 and a button of 140 it takes a page 312 wide; any narrower and a 36 pixel slot
  // with the bare icon is used.
  const bool full = x - min.x + button_w + 12 <= width;
  const float bx = full ? max.x - 12 - button_w : max.x - 12 - 36;
  if (small_button(dl, "##copy-folder", ImVec2(bx, min.y + 6), glyph(0xE09E), full ? copy_label : "", false, pal))
    app.queue(action::CopyText{r.summary.folder.string(), "Folder path"});
  const std::string header = recordings::recording_header_line(r);
  // The header is left out rather than cut. It starts 8 pixels after x, so the 12 in the test
  // leaves more than 4 pixels before the copy button. The narrow layout does not show it at all.
  if (full && x + measure(ui_kit::font_medium(12), header).x + 12 < bx)
    text(dl, ui_kit::font_medium(12), ImVec2(x + 8, min.y + 12), pal.text_faint, header);
  float y = min.y + 38;
  hline(dl, min.x, max.x, y, pal.border);
  y += 8;
  // Each callout pushes y down by its measured height and a gap of 6. The chart or the trace then
  // gets whatever is left between y and the page's bottom.
  for (const auto& c : recordings::recording_callouts(r)) {
    float h = 0;
    callout(dl, ImVec2(min.x + 10, y), width - 20, c, h, pal);
    y += h + 6;
  }
  if (view.tab == 1) trace_view(app.actions, dl, ImVec2(min.x, y), max, "recording:" + name, r.trace, std::nullopt);
  else recording_chart(dl, ImVec2(min.x, y), max, name, view);
  ImGui::PopID();
}

// Draws the section from top to bottom with one running y: a 44 pixel row for the active
// recording, then 58 pixels for each saved one. The hit area, hover fill and tooltip of a row
// repeat its height, so a change of height has to reach all of them.
void recordings_section(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const auto& pal = ui_kit::palette();
  auto& state = app.wire.recordings;
  float y = min.y;
  const float width = max.x - min.x;
  if (const auto& a = state.active) {
    const ServerEntry* server = find_server(app.servers, a->key);
    const std::string title = fmt::format("Recording {}", server ? server->name : a->key);
    bool hovered = false;
    // A click on the running row asks to toggle the recording. While it is already stopping the
    // click queues nothing, so an impatient second click does not send another toggle.
    if (hit("##running", ImVec2(min.x, y), ImVec2(max.x - 1, y + 44), &hovered) && !a->stopping)
      app.queue(action::ToggleRecording{});
    if (hovered) fill(dl, ImVec2(min.x, y), ImVec2(max.x - 1, y + 44), pal.hover);
    text(dl, ui_kit::font_icons(14), ImVec2(min.x + 13, y + 8), pal.danger, glyph(0xE345));
    // The width of 60 less than the row ends the title 24 pixels before the right edge, clear of
    // the server's colour square that starts at 22. The result tells whether the title was cut,
    // and only then does the tooltip repeat it.
    const bool cut = paint::one_line(dl, ui_kit::font_medium(12), ImVec2(min.x + 36, y + 7), width - 60, pal.text, title, false);
    paint::tooltip(ImVec2(min.x, y), ImVec2(max.x - 1, y + 44), hovered,
                   fmt::format("{}{} values · {} messages · {} written", cut ? title + "\n" : std::string(),
                               format_number_grouped(static_cast<double>(a->values), 0),
                               format_number_grouped(static_cast<double>(a->messages), 0), format_byte_size(a->bytes)));
    if (server) fill(dl, ImVec2(max.x - 22, y + 10), ImVec2(max.x - 14, y + 18), server->colour, 2);
    text(dl, ui_kit::font_mono(11), ImVec2(min.x + 36, y + 25), pal.text_faint, recordings::running_detail(*a, app.ui_time));
    // Asks for a redraw at the next whole second of the UI clock so that the elapsed time keeps
    // moving without input: at 12.3 the wait is 0.7 seconds.
    app.repaint_after(1.0 - (app.ui_time - std::floor(app.ui_time)));
    y += 44;
  }
  if (!state.active && state.entries.empty()) {
    text(dl, ui_kit::font_medium(11), ImVec2(min.x + 14, y + 8), pal.text_muted,
         "Nothing recorded yet. Record in the toolbar saves every notification value to a CSV and every service call "
         "to a .pcapng.",
         width - 28);
    return;
  }
  // Rows that would start below the panel are skipped. With no active recording, a panel 200 high
  // draws four rows, at 0, 58, 116 and 174, the last one running past the edge.
  for (std::size_t i = 0; i < state.entries.size() && y < max.y; ++i) {
    const auto& e = state.entries[i];
    // Every row uses the same "##entry" label, so the index is what tells their ids apart.
    ImGui::PushID(static_cast<int>(i));
    bool hovered = false;
    if (hit("##entry", ImVec2(min.x, y), ImVec2(max.x - 1, y + 58), &hovered)) app.queue(action::OpenTab{tab::Recording{e.title}});
    ImGui::PopID();
    if (hovered) fill(dl, ImVec2(min.x, y), ImVec2(max.x - 1, y + 58), pal.hover);
    // A recording another copy makes now is drawn as recording, not as one that went wrong.
    const bool fine = (e.state == rec::ManifestState::Complete || e.being_written) && e.lost == 0;
    // Lost values turn even a complete recording into a warning, and one still being written too.
    // Otherwise the danger colour marks a recording in progress and the muted one a finished one.
    text(dl, ui_kit::font_icons(14), ImVec2(min.x + 13, y + 7),
         !fine ? pal.warning : e.being_written ? pal.danger : pal.text_muted, glyph(fine ? 0xE345 : 0xE193));
    // The entry's own tooltip shows what its cut lines leave out, the path after them.
    const ServerEntry* server = find_server(app.servers, e.server);
    // A known server gets an 8 pixel colour square before the detail line, which moves the text
    // from 36 to 50. The line's width is taken from tx, so its right end stays 12 pixels inside
    // the panel either way.
    float tx = min.x + 36;
    if (server) {
      fill(dl, ImVec2(min.x + 36, y + 27), ImVec2(min.x + 44, y + 35), server->colour, 2);
      tx = min.x + 50;
    }
    // The name the server has now wins; the name stored with the recording is used when its key no
    // longer matches a server.
    const std::string detail = recordings::entry_detail(e, server ? server->name : e.server_name);
    const std::string counts = recordings::entry_counts(e);
    std::string whole;
    if (paint::one_line(dl, ui_kit::font_medium(12), ImVec2(min.x + 36, y + 7), width - 48, pal.text, e.title, false))
      whole += e.title + "\n";
    if (paint::one_line(dl, ui_kit::font_medium(11), ImVec2(tx, y + 24), max.x - tx - 12, pal.text_faint, detail, false))
      whole += detail + "\n";
    if (paint::one_line(dl, ui_kit::font_medium(11), ImVec2(min.x + 36, y + 39), width - 48, pal.text_faint, counts, false))
      whole += counts + "\n";
    paint::tooltip(ImVec2(min.x, y), ImVec2(max.x - 1, y + 58), hovered, whole + recordings::entry_tooltip(e));
    y += 58;
  }
}

}  // namespace lumvar::app::shell

// The recording page (a saved recording, read-only: chart and trace) and the explorer's
// Recordings section (the running recording and the saved ones).

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/recordings/page.hpp"
#include "shell/trace/draw.hpp"

namespace lumvar::app::shell {

using namespace paint;
namespace rec = opc_engine::recording;

namespace {

void callout(ImDrawList* dl, ImVec2 pos, float width, const recordings::Callout& c, float& height,
             const ui_kit::Palette& pal) {
  const auto tint = c.kind == 2 ? pal.danger : pal.warning;
  const std::string text_all = c.lead + " " + c.body;
  const float wrap = std::max(40.0f, width - 44);
  const auto lead_size = measure(ui_kit::font_semibold(12), c.lead, wrap);
  const auto body_size = measure(ui_kit::font_medium(12), c.body, wrap);
  height = std::max(28.0f, lead_size.y + body_size.y + 4 + 16);
  const ui_kit::Color32 fill_colour = ui_kit::Color32::premultiplied(
      static_cast<std::uint8_t>(tint.r * 0.09f), static_cast<std::uint8_t>(tint.g * 0.09f),
      static_cast<std::uint8_t>(tint.b * 0.09f), static_cast<std::uint8_t>(tint.a * 0.09f));
  fill(dl, pos, ImVec2(pos.x + width, pos.y + height), pal.panel, 6);
  fill(dl, pos, ImVec2(pos.x + width, pos.y + height), fill_colour, 6);
  text(dl, ui_kit::font_icons(14), ImVec2(pos.x + 10, pos.y + 8), tint, glyph(c.kind == 2 ? 0xE084 : 0xE193));
  text(dl, ui_kit::font_semibold(12), ImVec2(pos.x + 32, pos.y + 8), pal.text, c.lead, wrap);
  text(dl, ui_kit::font_medium(12), ImVec2(pos.x + 32, pos.y + 12 + lead_size.y), pal.text_muted, c.body, wrap);
}

// The chart: the chosen series (at most four) over the whole recording, one line each.
void chart(ImDrawList* dl, ImVec2 min, ImVec2 max, recordings::RecordingView& view, const ui_kit::Palette& pal) {
  const auto& r = *view.recording;
  const ui_kit::Color32 colours[] = {pal.series_1, pal.series_2, pal.series_3, pal.series_4};
  if (view.chart.empty()) {
    for (const auto& item : r.items) {
      if (view.chart.size() < 4 && !item.history->empty()) view.chart.push_back(item.handle);
    }
  }
  text(dl, ui_kit::font_medium(12), ImVec2(min.x + 16, min.y + 8), pal.text_muted, recordings::chart_range_caption(r));
  text(dl, ui_kit::font_medium(11), ImVec2(min.x + 16, min.y + 26), pal.text_faint, recordings::chart_hint(r.interval_ms));
  // Legend: every series; a click chooses or drops it.
  float lx = min.x + 16, ly = min.y + 46;
  for (const auto& item : r.items) {
    auto chosen = std::find(view.chart.begin(), view.chart.end(), item.handle);
    const bool on = chosen != view.chart.end();
    const std::size_t slot = on ? static_cast<std::size_t>(chosen - view.chart.begin()) : 0;
    std::string label = item.display_name;
    if (item.qualifier) label += " (" + *item.qualifier + ")";
    label += " " + item.value_text + (item.unit.empty() ? "" : " " + item.unit);
    float w = 0;
    ImGui::PushID(static_cast<int>(item.handle));
    const float need = 24 + measure(ui_kit::font_medium(12.5f), label).x;
    if (lx + need > max.x - 16) {
      lx = min.x + 16;
      ly += 30;
    }
    if (on) fill(dl, ImVec2(lx + 6, ly + 10), ImVec2(lx + 12, ly + 16), colours[slot % 4], 3);
    if (small_button(dl, "##series", ImVec2(lx + 8, ly), "", label, on, pal, &w)) {
      if (on) view.chart.erase(chosen);
      else if (view.chart.size() < 4) view.chart.push_back(item.handle);
    }
    ImGui::PopID();
    lx += w + 14;
  }
  const ImVec2 a(min.x + 56, ly + 40), b(max.x - 16, max.y - 28);
  if (b.x - a.x < 40 || b.y - a.y < 40) return;
  stroke(dl, a, b, pal.border);
  // The span: the whole recording, or the chart's slots when longer.
  const auto& m = r.summary.manifest;
  std::optional<std::int64_t> lo, hi;
  double vmin = 0, vmax = 0;
  bool any = false;
  for (auto h : view.chart) {
    const auto& item = r.items[h - 1];
    for (const auto& [t, v] : *item.history) {
      lo = lo ? std::min(*lo, t) : t;
      hi = hi ? std::max(*hi, t) : t;
      vmin = any ? std::min(vmin, v) : v;
      vmax = any ? std::max(vmax, v) : v;
      any = true;
    }
  }
  if (!any) {
    text(dl, ui_kit::font_medium(12), ImVec2(a.x + 12, a.y + 12), pal.text_faint, "No values to chart.");
    return;
  }
  const std::int64_t t0 = std::min(*lo, m.started_ms);
  const auto span = std::max<std::int64_t>(
      {*hi - t0, static_cast<std::int64_t>((r.points_per_series - 1) * r.interval_ms), 1});
  if (vmax - vmin < 1e-9) {
    vmax += 1;
    vmin -= 1;
  }
  text(dl, ui_kit::font_mono(11), ImVec2(min.x + 8, a.y - 6), pal.text_faint, format_number_grouped(vmax, 2));
  text(dl, ui_kit::font_mono(11), ImVec2(min.x + 8, b.y - 8), pal.text_faint, format_number_grouped(vmin, 2));
  text(dl, ui_kit::font_medium(11), ImVec2(b.x - 30, b.y + 6), pal.text_faint, "last");
  for (std::size_t slot = 0; slot < view.chart.size(); ++slot) {
    const auto& h = *r.items[view.chart[slot] - 1].history;
    std::vector<ImVec2> pts;
    pts.reserve(std::min<std::size_t>(h.size(), 4000));
    const std::size_t step = std::max<std::size_t>(1, h.size() / 4000);
    for (std::size_t i = 0; i < h.size(); i += step) {
      const float x = a.x + static_cast<float>(static_cast<double>(h[i].first - t0) / static_cast<double>(span)) * (b.x - a.x);
      const float y = b.y - static_cast<float>((h[i].second - vmin) / (vmax - vmin)) * (b.y - a.y);
      pts.emplace_back(x, y);
    }
    if (pts.size() == 1) dl->AddCircleFilled(pts[0], 3, ui_kit::to_im_color(colours[slot % 4]));
    else dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), ui_kit::to_im_color(colours[slot % 4]), 0, 1.5f);
  }
}

std::filesystem::path folder_for(const App& app, const std::string& name) {
  // The tab names a listed recording: open its real folder, not one made from a manifest's name.
  for (const auto& e : app.wire.recordings.entries) {
    if (e.title == name) return e.folder;
  }
  return app.wire.recordings.root / name;
}

}  // namespace

void recording_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& name) {
  const auto& pal = ui_kit::palette();
  auto& state = app.wire.recordings;
  auto it = state.open.find(name);
  if (it == state.open.end()) {
    std::function<void()> repaint = app.live ? app.live->repaint : std::function<void()>{};
    it = state.open.emplace(name, recordings::spawn_recording_load(folder_for(app, name), repaint)).first;
  }
  if (std::holds_alternative<recordings::Loading>(it->second)) {
    empty_state(dl, min, max, glyph(0xE345), name, "Reading the values and the trace from disk.", pal);
    return;
  }
  if (const auto* f = std::get_if<recordings::Failed>(&it->second)) {
    empty_state(dl, min, max, glyph(0xE084), "This recording did not open", f->text, pal);
    return;
  }
  auto& view = *std::get<std::unique_ptr<recordings::RecordingView>>(it->second);
  auto& r = *view.recording;
  ImGui::PushID(fmt::format("recording:{}", name).c_str());
  const float width = max.x - min.x;
  // Toolbar: Chart / Trace, the header line, Copy folder path.
  float x = min.x + 12, w = 0;
  if (small_button(dl, "##chart", ImVec2(x, min.y + 5), glyph(0xE2A5), "Chart", view.tab == 0, pal, &w, 28)) view.tab = 0;
  x += w + 2;
  if (small_button(dl, "##trace", ImVec2(x, min.y + 5), glyph(0xE24A), "Trace", view.tab == 1, pal, &w, 28)) view.tab = 1;
  x += w + 6;
  const std::string_view copy_label = "Copy folder path";
  const float button_w = 10 + 16 + 4 + measure(ui_kit::font_medium(12.5f), copy_label).x + 10;
  const bool full = x - min.x + button_w + 12 <= width;
  const float bx = full ? max.x - 12 - button_w : max.x - 12 - 36;
  if (small_button(dl, "##copy-folder", ImVec2(bx, min.y + 6), glyph(0xE09E), full ? copy_label : "", false, pal))
    app.queue(action::CopyText{r.summary.folder.string(), "Folder path"});
  const std::string header = recordings::recording_header_line(r);
  if (full && x + measure(ui_kit::font_medium(12), header).x + 12 < bx)
    text(dl, ui_kit::font_medium(12), ImVec2(x + 8, min.y + 12), pal.text_faint, header);
  float y = min.y + 38;
  hline(dl, min.x, max.x, y, pal.border);
  y += 8;
  for (const auto& c : recordings::recording_callouts(r)) {
    float h = 0;
    callout(dl, ImVec2(min.x + 10, y), width - 20, c, h, pal);
    y += h + 6;
  }
  if (view.tab == 1) trace_view(app.actions, dl, ImVec2(min.x, y), max, "recording:" + name, r.trace, std::nullopt);
  else chart(dl, ImVec2(min.x, y), max, view, pal);
  ImGui::PopID();
}

void recordings_section(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const auto& pal = ui_kit::palette();
  auto& state = app.wire.recordings;
  float y = min.y;
  const float width = max.x - min.x;
  if (const auto& a = state.active) {
    const ServerEntry* server = find_server(app.servers, a->key);
    const std::string title = fmt::format("Recording {}", server ? server->name : a->key);
    bool hovered = false;
    if (hit("##running", ImVec2(min.x, y), ImVec2(max.x - 1, y + 44), &hovered) && !a->stopping)
      app.queue(action::ToggleRecording{});
    if (hovered) {
      fill(dl, ImVec2(min.x, y), ImVec2(max.x - 1, y + 44), pal.hover);
      ImGui::SetTooltip("%s", fmt::format("{} values · {} messages · {} written",
                                          format_number_grouped(static_cast<double>(a->values), 0),
                                          format_number_grouped(static_cast<double>(a->messages), 0),
                                          format_byte_size(a->bytes))
                                  .c_str());
    }
    text(dl, ui_kit::font_icons(14), ImVec2(min.x + 13, y + 8), pal.danger, glyph(0xE345));
    text_clipped(dl, ui_kit::font_medium(12), ImVec2(min.x + 36, y + 7), width - 60, pal.text, title);
    if (server) fill(dl, ImVec2(max.x - 22, y + 10), ImVec2(max.x - 14, y + 18), server->colour, 2);
    text(dl, ui_kit::font_mono(11), ImVec2(min.x + 36, y + 25), pal.text_faint, recordings::running_detail(*a, app.ui_time));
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
  for (std::size_t i = 0; i < state.entries.size() && y < max.y; ++i) {
    const auto& e = state.entries[i];
    ImGui::PushID(static_cast<int>(i));
    bool hovered = false;
    if (hit("##entry", ImVec2(min.x, y), ImVec2(max.x - 1, y + 58), &hovered)) app.queue(action::OpenTab{tab::Recording{e.title}});
    ImGui::PopID();
    if (hovered) {
      fill(dl, ImVec2(min.x, y), ImVec2(max.x - 1, y + 58), pal.hover);
      ImGui::SetTooltip("%s", recordings::entry_tooltip(e).c_str());
    }
    const bool fine = e.state == rec::ManifestState::Complete && e.lost == 0;
    text(dl, ui_kit::font_icons(14), ImVec2(min.x + 13, y + 7), fine ? pal.text_muted : pal.warning,
         glyph(fine ? 0xE345 : 0xE193));
    text_clipped(dl, ui_kit::font_medium(12), ImVec2(min.x + 36, y + 7), width - 48, pal.text, e.title);
    const ServerEntry* server = find_server(app.servers, e.server);
    float tx = min.x + 36;
    if (server) {
      fill(dl, ImVec2(min.x + 36, y + 27), ImVec2(min.x + 44, y + 35), server->colour, 2);
      tx = min.x + 50;
    }
    text_clipped(dl, ui_kit::font_medium(11), ImVec2(tx, y + 24), max.x - tx - 12, pal.text_faint,
                 recordings::entry_detail(e, server ? server->name : e.server_name));
    text_clipped(dl, ui_kit::font_medium(11), ImVec2(min.x + 36, y + 39), width - 48, pal.text_faint,
                 recordings::entry_counts(e));
    y += 58;
  }
}

}  // namespace lumvar::app::shell

/*
 * Draws one whole frame of the application window with Dear ImGui and runs the per-frame upkeep
 * around the drawing. Each frame reads the keys, lets shortcuts and collecting steps change the
 * shared App state, then paints the bars, the explorer and the central page from that state into a
 * single borderless window. The active tab picks the central page, and a tab whose page cannot be
 * shown ends in a centred message. The command palette, the dialogs and the toast follow once the
 * main window is closed, and the frame's actions are applied after them.
 */
#include "lumvar/app/shell/watch/view.hpp"
#include "lumvar/app/shell/frame.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "lumvar/app/shell/chrome/chrome.hpp"
#include "lumvar/app/shell/chrome/frame_sides.hpp"
#include "lumvar/app/shell/chrome/placeholder.hpp"
#include "lumvar/app/shell/explorer/sections.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/explorer/server_panel.hpp"
#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/alarms/page.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/history/page.hpp"
#include "lumvar/app/shell/interest.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/items/page.hpp"
#include "lumvar/app/shell/node/node_page.hpp"
#include "lumvar/app/shell/node/node_store.hpp"
#include "opc_core/node_id_text.hpp"
#include "lumvar/app/shell/server/server_page.hpp"
#include "lumvar/app/shell/sim/sim_page.hpp"
#include "lumvar/app/shell/recordings/control.hpp"
#include "lumvar/app/shell/recordings/page.hpp"
#include "lumvar/app/shell/shortcuts.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/input_order.hpp"
#include "ui_kit/inspector.hpp"
#include "ui_kit/ui.hpp"

namespace lumvar::app::shell {

using ui_kit::Color32;
using ui_kit::FontId;

// Works out the explorer's width and whether it floats over the page. The upper limit is 60
// percent of the window, held between 180 and 720, so it does not fall below the lower bound of
// 180: a window 200 wide gives 120, raised to 180. With nothing stored, a window 1000 wide yields
// 300 docked and one 800 wide yields 300 floating.
ExplorerPlacement explorer_placement(float window_width, std::optional<float> stored_width) {
  const float w_window = std::round(window_width * 32.0f) / 32.0f;
  const float max = std::min(std::max(0.6f * w_window, 180.0f), 720.0f);
  float w = stored_width.value_or(300.0f);
  // The finite check comes before the clamp, because an infinite stored width would otherwise be
  // pinned to the limit instead of going back to 300.
  if (!std::isfinite(w)) w = 300.0f;
  w = std::round(std::min(std::max(w, 180.0f), max));
  return {w, w_window < 960.0f};
}

namespace {

// The activity bar's figure is a width, the other three are heights. In a window 800 high the body
// between the bars runs from y 40 to y 774.
constexpr float kTopBar = 40, kStatusBar = 26, kActivityBar = 40, kTabStrip = 34;

// The case numbers are positions of alternatives in the Tab variant, so inserting or reordering
// alternatives there shifts these messages without a compile error. A position with no case gives
// an empty message, and the empty state then shows just its glyph and title.
std::string_view fallback_message(const Tab& t) {
  switch (t.index()) {
    case 0: return "Live values for this subscription arrive once a session holds it.";
    case 1:
    case 11: return "The node view reads through a live session (the fixture has none).";
    case 2: return "The trace view needs a server that is in the explorer.";
    case 3: return "The server page reads through a live session (the fixture has none).";
    case 4: return "Alarms & events need a connection with an event subscription.";
    case 5: return "History is read through a live session (the fixture has none).";
    case 6: return "The simulator's switches and variables show on the live bench.";
    case 8: return "Certificates and trust have no page of their own yet.";
    case 9: return "This watch list is not loaded and its file cannot be read here: open it from the Watch lists panel.";
    default: return "";
  }
}

ImFont* font(const FontId& f) { return ui_kit::font_for(f); }

// A missing font yields zero width and the nominal size as height, so layout still gets a usable
// line height. A wrap of 0 means no wrapping. The end pointer is passed because a string_view need
// not be null-terminated.
ImVec2 measure(const FontId& f, std::string_view text, float wrap = 0) {
  ImFont* ft = font(f);
  if (!ft) return ImVec2(0, f.size);
  return ft->CalcTextSizeA(f.size, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

// Positions are rounded to whole pixels so glyphs are not placed between them; a centred text
// computed at x 100.5 is drawn at 101.
void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap = 0) {
  ImFont* ft = font(f);
  if (!ft) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}

// Gathers the frame's input into flags that update_focus_visible and apply_shortcuts use. The
// navigation keys are read with repeat off, so a held arrow counts once. That loop ignores
// modifiers, so Ctrl Tab sets navigation_key as well as next_tab.
FrameKeys read_keys() {
  ImGuiIO& io = ImGui::GetIO();
  FrameKeys k;
  // An ImGui key the backend has not mapped has index -1, which must not reach IsKeyPressed.
  auto pressed = [&](int idx) { return idx >= 0 && ImGui::IsKeyPressed(idx, false); };
  auto take = [](int idx) { return ui_kit::take_key_press(idx, false); };
  for (ImGuiKey key : {ImGuiKey_DownArrow, ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_Tab}) {
    if (pressed(io.KeyMap[key])) k.navigation_key = true;
  }
  for (int b = 0; b < 5; ++b) k.pointer_pressed |= io.MouseClicked[b];
  if (io.KeyCtrl) {
    // Letters arrive under their upper-case ASCII codes.
    k.palette = take('K');
    k.side_panel = take('B');
    k.close_tab = take('W');
    k.new_connection = take('N');
    // Shift picks the direction of Ctrl Tab and is required for the theme key; the four letters
    // above work with or without it.
    if (io.KeyShift) {
      k.theme = take('L');
      k.previous_tab = take(io.KeyMap[ImGuiKey_Tab]);
    } else {
      k.next_tab = take(io.KeyMap[ImGuiKey_Tab]);
    }
  }
  return k;
}

void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c, float r = 0) { dl->AddRectFilled(a, b, ui_kit::to_im_color(c), r); }

void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c) {
  dl->AddLine(ImVec2(x0, y + 0.5f), ImVec2(x1, y + 0.5f), ui_kit::to_im_color(c));
}

}  // namespace

void draw_app_mark(ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const float s = max.x - min.x;
  dl->AddRectFilled(min, max, IM_COL32(53, 116, 240, 255), s * 0.22f);
  const ImVec2 pts[] = {{min.x + s * 0.18f, min.y + s * 0.58f}, {min.x + s * 0.36f, min.y + s * 0.58f},
                        {min.x + s * 0.48f, min.y + s * 0.28f}, {min.x + s * 0.60f, min.y + s * 0.74f},
                        {min.x + s * 0.70f, min.y + s * 0.46f}, {min.x + s * 0.82f, min.y + s * 0.46f}};
  dl->AddPolyline(pts, 6, IM_COL32(255, 255, 255, 255), 0, std::max(1.5f, s * 0.08f));
}

namespace {

// The other sections draw their whole area themselves and return; Recordings leaves the switch and
// gets its background, right border and heading here. There is no default case, so a SideSection
// value added without its own case would also end up drawing the recordings.
void explorer(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const ui_kit::Palette& pal) {
  switch (app.nav.side_section) {
    case SideSection::Servers: return explore::servers_section(app, min, max);
    case SideSection::AddressSpace: return explore::address_space_section(app, min, max);
    case SideSection::WatchLists: return explore::watch_lists_section(app, min, max);
    case SideSection::Certificates: return explore::certificates_section(app, min, max);
    case SideSection::Problems: return explore::problems_section(app, min, max);
    case SideSection::Recordings: break;
  }
  fill(dl, min, max, pal.panel);
  dl->AddLine(ImVec2(max.x - 0.5f, min.y), ImVec2(max.x - 0.5f, max.y), ui_kit::to_im_color(pal.border));
  text(dl, ui_kit::font_semibold(11), ImVec2(min.x + 14, min.y + 12), pal.text_muted, "Recordings");
  // The list starts 36 below the panel's top to leave room for the heading, and the clip keeps
  // rows that run past the bottom inside the panel.
  dl->PushClipRect(min, max, true);
  recordings_section(app, dl, ImVec2(min.x, min.y + 36), ImVec2(max.x, max.y));
  dl->PopClipRect();
}

// Stacks glyph, title and message around the centre line. The message is measured with the same
// wrap width it is drawn with, otherwise its centring would be off; an area 400 wide wraps at 360,
// one 900 wide at 460. The message is centred as a block by its widest line, and its lines share
// one left edge.
void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, const EmptyState& e, const ui_kit::Palette& pal) {
  const float cx = (min.x + max.x) / 2;
  const float wrap = std::min(460.0f, max.x - min.x - 40);
  const auto msg = measure(FontId::proportional(13), e.message, wrap);
  float y = (min.y + max.y) / 2 - 60;
  const auto g = measure(ui_kit::font_icons(28), e.glyph);
  text(dl, ui_kit::font_icons(28), ImVec2(cx - g.x / 2, y), pal.text_faint, e.glyph);
  y += 44;
  const auto t = measure(ui_kit::font_semibold(15), e.title);
  text(dl, ui_kit::font_semibold(15), ImVec2(cx - t.x / 2, y), pal.text, e.title);
  y += 28;
  text(dl, FontId::proportional(13), ImVec2(cx - msg.x / 2, y), pal.text_muted, e.message, wrap);
}

// The fixture's canned subscription: a plain grid of its items.
void items_grid(ImDrawList* dl, ImVec2 min, ImVec2 max, const SubscriptionEntry& sub, const ui_kit::Palette& pal) {
  // From here y is a running cursor. With the area's top at 0 the title sits at 16, the column
  // heads at 46, the rule at 66, the first row at 70 and the second at 96.
  float y = min.y + 16;
  text(dl, ui_kit::font_semibold(15), ImVec2(min.x + 20, y), pal.text, sub.name);
  y += 30;
  const float cols[] = {min.x + 20, min.x + 260, min.x + 470, min.x + 600};
  const char* heads[] = {"Display name", "NodeId", "Value", "Unit"};
  for (int i = 0; i < 4; ++i) text(dl, ui_kit::font_medium(11), ImVec2(cols[i], y), pal.text_muted, heads[i]);
  y += 20;
  hline(dl, min.x + 12, max.x - 12, y, pal.border);
  y += 4;
  // Flips after each row, so the first row is plain and the second is shaded.
  bool stripe = false;
  for (const auto& item : sub.items) {
    if (stripe) fill(dl, ImVec2(min.x + 12, y), ImVec2(max.x - 12, y + 26), pal.fill_faint);
    stripe = !stripe;
    text(dl, FontId::proportional(13), ImVec2(cols[0], y + 5), pal.text, item.display_name);
    text(dl, ui_kit::font_mono(12), ImVec2(cols[1], y + 6), pal.text_muted, item.node_text);
    text(dl, ui_kit::font_mono(12), ImVec2(cols[2], y + 6), pal.text, item.value_text);
    text(dl, FontId::proportional(12), ImVec2(cols[3], y + 5), pal.text_muted, item.unit);
    y += 26;
  }
}

// The fixture shows the nodes it carries canned; the others have no session to read them.
bool fixture_node(const App& app, const tab::Node& n) {
  // Text that does not parse gives an empty id, and the && then stops before it is dereferenced.
  const auto id = opc_core::parse_node_id_text(n.node_text);
  return id && app.nodes.view(n.server, *id) != nullptr;
}

// Tries the tab kinds one after another. A branch that draws its page pops its clip rectangle and
// returns, which keeps ImGui's clip stack balanced. The tab holds one alternative at a time, so a
// tab that fails its branch's extra condition matches no later branch and reaches the empty state
// at the end. With no active tab the get_if calls are skipped and the result is the same.
void central_area(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const ui_kit::Palette& pal) {
  fill(dl, min, max, pal.bg);
  chrome::tab_strip(app, dl, min, max.x, kTabStrip);
  const ImVec2 page_min(min.x, min.y + kTabStrip);
  const Tab* t = app.nav.active_tab();
  if (const auto* tr = t ? std::get_if<tab::Trace>(t) : nullptr) {
    dl->PushClipRect(page_min, max, true);
    trace_page(app, dl, page_min, max, tr->server, std::nullopt);
    dl->PopClipRect();
    return;
  }
  if (const auto* h = t ? std::get_if<tab::History>(t) : nullptr; h && find_server(app.servers, h->server)) {
    dl->PushClipRect(page_min, max, true);
    // Outside the fixture, a server row with a non-zero tone gets the placeholder instead of its
    // history; the fixture shows the history page whatever the tone.
    if (const ServerEntry* row = find_server(app.servers, h->server); !app.fixture() && row->tone != 0) {
      chrome::page_placeholder(app, page_min, max, *row);
    } else {
      history::history_page(app, app.history_pages, dl, page_min, max, h->server);
    }
    dl->PopClipRect();
    return;
  }
  if (const auto* a = t ? std::get_if<tab::Alarms>(t) : nullptr; a && alarms::connection_alarms(app, a->server)) {
    dl->PushClipRect(page_min, max, true);
    alarms::alarms_page(app, app.alarms_pages, dl, page_min, max, a->server);
    dl->PopClipRect();
    return;
  }
  if (const auto* r = t ? std::get_if<tab::Recording>(t) : nullptr) {
    dl->PushClipRect(page_min, max, true);
    recording_page(app, dl, page_min, max, r->name);
    dl->PopClipRect();
    return;
  }
  if (t && std::holds_alternative<tab::Decoder>(*t)) {
    dl->PushClipRect(page_min, max, true);
    chunk_decoder_page(app, dl, page_min, max);
    dl->PopClipRect();
    return;
  }
  if (const auto* sv = t ? std::get_if<tab::Server>(t) : nullptr; sv && server::has_server_page(app, *sv)) {
    dl->PushClipRect(page_min, max, true);
    server::server_page(app, page_min, max, *sv);
    dl->PopClipRect();
    return;
  }
  if (const auto* sp = t ? std::get_if<tab::Simulator>(t) : nullptr; sp && sim::sim_snapshot(app)) {
    dl->PushClipRect(page_min, max, true);
    sim::simulator_page(app, page_min, max, *sp);
    dl->PopClipRect();
    return;
  }
  // Outside the fixture any node tab gets the page, even if its node text does not parse; the
  // parse and lookup in fixture_node are a condition for the fixture alone.
  if (const auto* n = t ? std::get_if<tab::Node>(t) : nullptr; n && (!app.fixture() || fixture_node(app, *n))) {
    dl->PushClipRect(page_min, max, true);
    node::node_page(app, page_min, max, *n);
    dl->PopClipRect();
    return;
  }
  if (const auto* w = t ? std::get_if<tab::WatchList>(t) : nullptr; w && app.watch.recent.find(w->path)) {
    dl->PushClipRect(page_min, max, true);
    chrome::watch_list_band(app, page_min, max, w->path);
    // The band takes the top of the page, so the list's own area starts below it by the band's
    // height.
    watch::watch_list_view(app, ImVec2(page_min.x, page_min.y + chrome::kWatchBandHeight), max, w->path);
    dl->PopClipRect();
    return;
  }
  if (const auto* s = t ? std::get_if<tab::Subscription>(t) : nullptr) {
    dl->PushClipRect(page_min, max, true);
    // The page reports whether it drew anything. The clip is popped before that answer is checked,
    // so both ways out leave the stack balanced. On false the loop below looks for a matching
    // entry to show as a plain grid, and without one the tab falls to the empty state.
    const bool drawn = items::subscription_page(app, dl, page_min, max, s->server, s->sub);
    dl->PopClipRect();
    if (drawn) return;
    if (const ServerEntry* server = find_server(app.servers, s->server)) {
      for (const auto& sub : server->subscriptions) {
        // An entry marked skip is passed over even when its id matches. The rest must be live,
        // apart from the one subscription named here by server key and id.
        if (sub.sub == s->sub && !sub.skip && (sub.live || (s->server == "wtp" && s->sub.value == 1))) {
          dl->PushClipRect(page_min, max, true);
          items_grid(dl, page_min, max, sub, pal);
          dl->PopClipRect();
          return;
        }
      }
    }
  }
  empty_state(dl, page_min, max, central_empty_state(app), pal);
}

// The modal slot's dialog; a slot none of them draws is emptied so nothing stays stuck open.
void overlays(App& app, ImVec2 size, const ui_kit::Palette&) {
  if (std::holds_alternative<std::monostate>(app.overlay)) return;
  if (!dialogs::draw_modal_dialogs(app, size)) app.overlay = std::monostate{};
}

// Draws the notice in the lower right corner, 16 from the right edge and 36 from the bottom, which
// is 10 above the status bar. toast_step decides whether it shows and how far it has come in; that
// visibility drives both the slide and the opacity.
void toast(App& app, ImVec2 size, const ui_kit::Palette& pal) {
  if (app.toast.phase == ToastState::Phase::None) return;
  const float w = 356;
  float h = 40;
  const float wrap = 299;
  ImVec2 detail_size(0, 0);
  if (!app.toast.detail.empty()) {
    detail_size = measure(FontId::proportional(11), app.toast.detail, wrap);
    h = std::floor(detail_size.y + 42.85f);
  }
  const float right = std::round(size.x * 32) / 32 - 16, bottom = std::round(size.y * 32) / 32 - 36;
  const ImVec2 a(right - w, bottom - h), b(right, bottom);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // ImGui reports a mouse that is not available at -FLT_MAX, and such a position must not count as
  // hovering.
  const bool known = mouse.x > -FLT_MAX / 2;
  // Hovering is tested against the card's resting place, not the shifted one used for drawing, so
  // the slide cannot move the card out from under the pointer and change the answer.
  const bool inside = known && mouse.x >= a.x && mouse.x <= b.x && mouse.y >= a.y && mouse.y <= b.y;
  const ToastFrame f = toast_step(app.toast, app.ui_time, inside);
  // This comes before the draw check, so a requested repaint is scheduled even when this step
  // draws nothing.
  if (f.repaint_after) {
    app.repaint_after(*f.repaint_after);
  }
  if (!f.draw) return;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  // The card rises into place as visibility goes from 0 to 1: with a height of 40 and a visibility
  // of 0.25 it is drawn 30 lower than its resting place.
  const float dy = (1 - f.visibility) * h;
  const ImVec2 ta(a.x, a.y + dy), tb(b.x, b.y + dy);
  const auto op = [&](Color32 c) { return ui_kit::to_im_color(c, f.visibility); };
  ui_kit::Painter{dl, f.visibility}.shadow(ui_kit::Rect(ta, tb), 8, pal.shadow);
  dl->AddRectFilled(ta, tb, op(pal.dark ? Color32::rgb(43, 45, 48) : Color32::rgb(255, 255, 255)), 8);
  dl->AddRect(ta, tb, op(pal.border), 8);
  const Color32 icon = app.toast.colour.value_or(pal.success);
  const auto g = measure(ui_kit::font_icons(16), app.toast.glyph);
  if (ImFont* ft = font(ui_kit::font_icons(16))) {
    dl->AddText(ft, 16, ImVec2(std::round(ta.x + 20 - g.x / 2), std::round(ta.y + h / 2 - g.y / 2)), op(icon),
                app.toast.glyph.c_str());
  }
  if (ImFont* ft = font(FontId::proportional(13))) {
    const auto t = measure(FontId::proportional(13), app.toast.title);
    // The title stays on one line and is cut at 299, the same width at which the detail wraps.
    dl->PushClipRect(ta, ImVec2(ta.x + 42 + 299, tb.y), true);
    dl->AddText(ft, 13, ImVec2(ta.x + 42, std::round(ta.y + 20.425f - t.y / 2)), op(pal.text), app.toast.title.c_str());
    dl->PopClipRect();
  }
  if (!app.toast.detail.empty()) {
    if (ImFont* ft = font(FontId::proportional(11))) {
      const float first_row = measure(FontId::proportional(11), "A").y;
      dl->AddText(ft, 11, ImVec2(ta.x + 42, std::round(ta.y + 31.85f + (15.95f - first_row) / 2)), op(pal.text_muted),
                  app.toast.detail.c_str(), nullptr, wrap);
    }
  }
}

}  // namespace

// Chooses what the central area says when it has no page to draw. Without a tab, a message set on
// the server list wins over the general hint. With a tab, the server's name is added to the title
// after a middle dot, written as UTF-8 bytes, and left out if the server is no longer in the list.
EmptyState central_empty_state(const App& app) {
  const Tab* t = app.nav.active_tab();
  if (!t) {
    if (app.servers.empty_message) return {glyph(0xE153), "No server yet", *app.servers.empty_message};
    return {glyph(0xE0F7), "Nothing is open",
            "Pick a server, a subscription or a node in the explorer, or press Ctrl K."};
  }
  std::string title = tab_title(*t, app.servers);
  if (auto key = tab_server(*t)) {
    if (const auto* s = find_server(app.servers, *key)) title += " \xC2\xB7 " + s->name;
  }
  return {std::string(tab_icon(*t)), std::move(title), std::string(fallback_message(*t))};
}

// Reads app.dark directly instead of the palette, so the result does not depend on run_frame
// having set the palette's mode yet.
ui_kit::Color32 clear_color(const App& app) {
  return app.dark ? Color32::rgb(30, 31, 34) : Color32::rgb(255, 255, 255);
}

// The order of the steps matters. The time is set first because the toast is timed by it, and the
// state steps run before the window begins so that the bars, explorer and page are all drawn from
// their result.
void run_frame(App& app) {
  ImGuiIO& io = ImGui::GetIO();
  app.ui_time = ImGui::GetTime();
  const FrameKeys keys = read_keys();
  // The focus flag outlives the frame in the ui_kit memory under this id: it is read, updated from
  // the keys and written back, and counts as false until it is first stored.
  bool focus = ui_kit::memory().get<bool>(ui_kit::id_of("lumvar-ui-focus-visible")).value_or(false);
  update_focus_visible(focus, keys);
  ui_kit::memory().set<bool>(ui_kit::id_of("lumvar-ui-focus-visible"), focus);
  apply_shortcuts(app, keys);
  // The palette opens (or closes) at the end of this frame; a text field active until now must
  // not take the characters typed with the shortcut, which belong to the palette's query.
  if (keys.palette) ImGui::ClearActiveID();
  app.collect_bench_start();
  app.collect_pending_connects();
  app.subscribe_planned();
  app.merge_engine_state();
  app.publishing_pause_step();
  items::poll_ops(app);

  // The notices the collecting steps queued show before the upkeep; what the recordings' poll
  // reports shows in the next frame.
  app.show_queued_notices();
  poll_recording_status(app, app.live ? app.live->repaint : std::function<void()>{});
  app.refresh_server_list();
  app.open_first_subscription_tab();
  app.refresh_palette_entries();
  node::node_frame_step(app);
  server::server_frame_step(app);
  explore::browse_again_step(app);
  explore::browse_deadline_step(app);
  publish_view_interest(app);
  prune_tab_states(app);
  update_charted_subscriptions(app);

  // The mode must be set before the palette is fetched, so that pal matches app.dark for
  // everything drawn below.
  ui_kit::set_dark(app.dark);
  const ui_kit::Palette& pal = ui_kit::palette();
  const ImVec2 size = io.DisplaySize;

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  // These three style variables and the colour let the window's content reach its edges. They are
  // popped after End, and the counts there must match the pushes here.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui_kit::to_im_color(pal.bg));
  ImGui::Begin("##lumvar-main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  chrome::top_bar(app, dl, size.x);
  chrome::status_bar(app, dl, ImVec2(0, size.y - kStatusBar), size);
  chrome::activity_bar(app, dl, ImVec2(0, kTopBar), ImVec2(kActivityBar, size.y - kStatusBar));
  const float body_top = kTopBar, body_bottom = size.y - kStatusBar;
  float central_left = kActivityBar;
  std::optional<float> side_width;
  if (app.nav.side_open) {
    const auto place = explorer_placement(size.x, app.settings.side_width);
    side_width = place.width;
    // A docked explorer pushes the page aside, a floating one covers part of it. With a width of
    // 300, docked puts the page's left edge at 340; floating leaves it at 40 and the explorer lies
    // over x 40 to 340. The page is therefore drawn first, then the shadow, then the explorer.
    if (!place.floating) central_left += place.width;
    central_area(app, dl, ImVec2(central_left, body_top), ImVec2(size.x, body_bottom), pal);
    if (place.floating) {
      ui_kit::Painter{dl, 1.0f}.shadow(
          ui_kit::Rect(ImVec2(kActivityBar, body_top), ImVec2(kActivityBar + place.width, body_bottom)), 0, pal.shadow);
    }
    explorer(app, dl, ImVec2(kActivityBar, body_top), ImVec2(kActivityBar + place.width, body_bottom), pal);
    const auto edge = chrome::resizable_side_panel(ImVec2(kActivityBar, body_top),
                                                   ImVec2(kActivityBar + place.width, body_bottom), place.width, size.x);
    // The explorer and page are already laid out with the old width, so a dragged width is just
    // handed to end_of_frame here and does not alter this frame.
    if (edge.changed) side_width = edge.width;
    if (edge.animating) app.repaint_after(0);
  } else {
    central_area(app, dl, ImVec2(central_left, body_top), ImVec2(size.x, body_bottom), pal);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  if (app.palette.open) {
    explore::palette_tree_matches(app);
    // The index is checked against the actions because the palette's list and palette_actions are
    // separate containers. The choice is queued instead of being carried out in the middle of the
    // frame.
    if (auto chosen = app.palette.show(); chosen && *chosen < app.palette_actions.size()) {
      app.queue(app.palette_actions[*chosen]);
      app.palette.open = false;
    }
  }
  app.trust_prompt_step();
  overlays(app, size, pal);
  dialogs::draw_trust_review(app, size);
  write::confirmation_windows(app, size);
  // The flows' outcome notices come before the toast is drawn, so the last one shows at once.
  write::write_frame_step(app);
  history::history_frame_step(app, app.history_pages);
  alarms::alarms_frame_step(app, app.alarms_pages);
  toast(app, size, pal);
  // This comes after the drawing because central_area works through pointers to the active tab and
  // to server rows, which a change to those lists could leave dangling.
  app.apply_actions();
  watch::watch_flow(app);
  // Opened by this frame's shortcut: what was typed with it belongs to the query.
  if (app.palette.open && app.palette.focus_pending) app.palette.hold_typed_ahead();
  app.keep_inspector_height(ui_kit::inspector_stored_height());
  // The width is empty when the explorer is closed, so a closed explorer does not report a width
  // of its own.
  app.end_of_frame(side_width, ui_kit::inspector_stored_width().value_or(ui_kit::INSPECTOR_DEFAULT_WIDTH));
}

}  // namespace lumvar::app::shell

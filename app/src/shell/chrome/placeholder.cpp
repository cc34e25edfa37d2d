#include "lumvar/app/shell/chrome/placeholder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "lumvar/app/store/status_model.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::chrome {

namespace {

// These numbers must match the ones held in ServerEntry::tone, which the switches below compare
// directly. The status bar tests the same field with bare numbers (0, and 4 or more), so
// renumbering here would break it without a compile error.
enum Tone : std::uint8_t { Good = 0, Review = 1, Rejected = 2, Credentials = 3, Busy = 4, Failed = 5, Idle = 6 };

constexpr char32_t kEye = 0xE0BA, kPlug = 0xE37F, kPencil = 0xE1F9;

// Good, Failed and any number outside the enum share the default glyph.
char32_t tone_icon(std::uint8_t tone) {
  switch (tone) {
    case Review: return 0xE1FE;
    case Rejected: return 0xE200;
    case Credentials: return 0xE468;
    case Busy: return 0xE10A;
    case Idle: return 0xE37F;
    default: return 0xE45D;
  }
}

// A recorded failure wins over the tone, so its text shows even on an Idle or Busy row. Tones
// without a sentence of their own fall back to the row's state text.
std::string tone_message(const ServerEntry& row) {
  if (row.failure) return *row.failure;
  switch (row.tone) {
    case Idle: return "This connection is not open. Connect to start a session.";
    case Busy: return "Opening the session.";
    case Review: return "The server's certificate waits for your decision. Nothing was sent after GetEndpoints.";
    default: return row.state_text;
  }
}

}  // namespace

// Buttons are shown left to right in the order pushed here. Good, Busy and unknown tones add none
// of their own, so an unsaved row in one of those tones yields an empty list, which
// page_placeholder must handle.
PlaceholderContent placeholder_content(const ServerEntry& row, bool saved) {
  PlaceholderContent c;
  c.icon = tone_icon(row.tone);
  c.title = fmt::format("{} \xC2\xB7 {}", row.name, row.state_text);
  c.message = tone_message(row);
  const auto review = [&] { return PlaceholderButton{"Review certificate", kEye, true, action::ReviewCertificate{row.key}}; };
  const auto connect = [&](const char* label, bool primary) {
    return PlaceholderButton{label, kPlug, primary, action::ConnectServer{row.key}};
  };
  switch (row.tone) {
    case Review: c.buttons.push_back(review()); break;
    case Rejected:
      c.buttons.push_back(review());
      c.buttons.push_back(connect("Connect again", false));
      break;
    case Credentials:
    case Failed: c.buttons.push_back(connect("Connect again", true)); break;
    case Idle: c.buttons.push_back(connect("Connect", true)); break;
    default: break;
  }
  if (saved) {
    // Credentials changes both the label and the number passed to the edit action: 2 for that
    // tone, 0 for the rest.
    const bool credentials = row.tone == Credentials;
    c.buttons.push_back({credentials ? "Fix credentials" : "Edit connection", kPencil, false,
                         action::EditConnection{row.key, static_cast<std::uint8_t>(credentials ? 2 : 0)}});
  }
  return c;
}

std::string tab_title_with_connection(const Tab& t, const ServerList& servers) {
  std::string title = tab_title(t, servers);
  // A tab without a server, or whose server is no longer in the list, keeps its plain title.
  if (const auto key = tab_server(t)) {
    if (const ServerEntry* row = find_server(servers, *key)) title += " \xC2\xB7 " + row->name;
  }
  return title;
}

void page_placeholder(App& app, ImVec2 min, ImVec2 max, const ServerEntry& row) {
  // The edit button needs a row that is not a bench entry and an app that is not running on a
  // fixture.
  const PlaceholderContent c = placeholder_content(row, !app.fixture() && !row.bench);
  paint::empty_state(ImGui::GetWindowDrawList(), min, max, c.icon, c.title, c.message);
  // Where the empty state's message ends, by the same layout the empty state uses.
  const float wrap = std::clamp(max.x - min.x - 80, 120.0f, 290.0f);
  // The wrap width is the area less 80, held between 120 and 290: an area 300 wide wraps at 220,
  // one 150 wide at 120. Title and message must be measured with the fonts and wrap that
  // paint::empty_state uses, or the buttons drift from the text.
  const ImVec2 th = paint::measure(ui_kit::font_semibold(13), c.title, wrap);
  const ImVec2 mh = c.message.empty() ? ImVec2(0, 0) : paint::measure(ui_kit::FontId::proportional(12), c.message, wrap);
  // Centres a stack of icon (40), gap (12), title, gap (6) and message. With min.y 0, max.y 400, a
  // title 16 high and a message 30 high, the stack is 104, top is 148 and bottom is 252, so the
  // buttons start at 266.
  const float top = std::round((min.y + max.y) / 2 - (40 + 12 + th.y + 6 + mh.y) / 2);
  const float bottom = top + 52 + th.y + 6 + mh.y;
  // Leaving before root is created means there is no Ui left to end on this path.
  if (c.buttons.empty()) return;
  // Glyphs are converted once up front because button(i) runs twice for each entry, first for its
  // width and then to show it.
  std::vector<std::string> icons;
  for (const auto& b : c.buttons) icons.push_back(paint::glyph_text(b.icon));
  ui_kit::Ui root = ui_kit::Ui::window();
  auto button = [&](std::size_t i) {
    ui_kit::ActionButton b;
    b.label = c.buttons[i].label;
    b.icon = icons[i];
    b.kind = c.buttons[i].primary ? ui_kit::ButtonKind::Primary : ui_kit::ButtonKind::Secondary;
    return b;
  };
  // The 8 added before every button but the first must equal bar.spacing.x below. Widths of 120
  // and 100 give 228, so the row starts 114 left of the centre.
  float total = 0;
  for (std::size_t i = 0; i < c.buttons.size(); ++i) total += button(i).width(root) + (i ? 8 : 0);
  const float cx = std::round((min.x + max.x) / 2);
  const ImVec2 at(std::round(cx - total / 2), bottom + 14);
  ui_kit::Ui bar = root.child(ui_kit::Rect(at, ImVec2(at.x + total + 1, at.y + 30)), ui_kit::Layout::left_to_right(),
                              ui_kit::id_of("page-placeholder-" + row.key));
  bar.spacing = ImVec2(8, 0);
  for (std::size_t i = 0; i < c.buttons.size(); ++i) {
    if (button(i).show(bar).clicked) app.queue(c.buttons[i].action);
  }
  root.end();
}

// Without a target the label is the bare "Subscribe" and b.target stays unset. Subscribing also
// needs the watch list to be loaded, so a known target alone does not enable the button.
WatchBand watch_band(const ServerList& servers, std::string_view current, bool list_loaded, std::string_view path) {
  WatchBand b;
  const ServerEntry* target = watch::band_target(servers, current);
  b.subscribe_label = target ? fmt::format("Subscribe on {}", target->name) : std::string("Subscribe");
  if (target) b.target = target->key;
  b.can_subscribe = target && list_loaded;
  for (const ServerEntry* e : watch::band_choices(servers)) b.choices.push_back({e->key, e->name});
  for (const auto& row : servers.servers) {
    for (const auto& sub : row.subscriptions) {
      // The first match in server order wins, since later ones are skipped once open_items is set.
      // Event subscriptions never match, and neither does one without a watch list, because an
      // empty optional differs from one holding a path.
      if (b.open_items || sub.events || sub.watch_list != std::optional<std::string>(path)) continue;
      b.open_items = tab::Subscription{row.key, sub.sub};
    }
  }
  return b;
}

void watch_list_band(App& app, ImVec2 min, ImVec2 max, const std::string& path) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const auto* entry = app.watch.recent.find(path);
  // The list counts as loaded only if the path is among the recent entries and that entry holds a
  // list.
  const WatchBand band = watch_band(app.servers, app.nav.on_server(), entry && entry->list, path);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 bottom(max.x, min.y + kWatchBandHeight);
  dl->AddLine(ImVec2(min.x, bottom.y - 0.5f), ImVec2(max.x, bottom.y - 0.5f), ui_kit::to_im_color(pal.border));

  const std::string play = paint::glyph_text(0xE13C), panels = paint::glyph_text(0xE58A);
  ui_kit::ActionButton subscribe;
  subscribe.label = band.subscribe_label;
  subscribe.icon = play;
  subscribe.kind = ui_kit::ButtonKind::Primary;
  subscribe.enabled = band.can_subscribe;
  // With more than one server connected, a menu beside the button offers the others.
  const std::string chevron = paint::glyph_text(0xE06D);
  ui_kit::ActionButton other;
  other.label = "Subscribe on another server";
  other.icon = chevron;
  other.icon_only = true;
  other.kind = ui_kit::ButtonKind::Primary;
  other.enabled = band.can_subscribe;
  const bool menu = band.choices.size() >= 2;
  ui_kit::ActionButton open;
  open.label = "Open items";
  open.icon = panels;
  ui_kit::Ui root = ui_kit::Ui::window();
  // These sums reserve the gaps the bar later produces: 2 between the button and its menu arrow, 8
  // before "Open items".
  const float w1 = subscribe.width(root) + (menu ? other.width(root) + 2 : 0);
  const float w2 = band.open_items ? open.width(root) + 8 : 0;
  const float right = max.x - 12;
  // The buttons hug the right edge but never start left of the 12 px margin. In a very narrow band
  // the path's room below would then be -16, which the max there turns into 0.
  const float left = std::max(min.x + 12, right - w1 - w2);
  const float top = std::round(min.y + (kWatchBandHeight - 30) / 2);

  const ui_kit::FontId mono = ui_kit::FontId::monospace(12);
  const std::string shown = paint::elide(mono, path, std::max(0.0f, left - 16 - (min.x + 12)));
  paint::text(dl, mono, ImVec2(min.x + 12, std::round(min.y + kWatchBandHeight / 2 - paint::measure(mono, "A").y / 2)),
              pal.text_muted, shown);

  ui_kit::Ui bar = root.child(ui_kit::Rect(ImVec2(left, top), ImVec2(right + 1, top + 30)), ui_kit::Layout::left_to_right(),
                              ui_kit::id_of("watch-band-" + path));
  bar.spacing = ImVec2(8, 0);
  if (subscribe.show(bar).clicked && band.can_subscribe) app.queue(action::SubscribeWatchList{path, band.target});
  if (menu) {
    // The bar's own spacing is 8, so adding 2 - 8 = -6 leaves the 2 px gap counted in w1.
    bar.add_space(2 - bar.spacing.x);
    const ui_kit::Response r = other.show(bar);
    // The position applies to the next window begun, which is the BeginPopup just below, so it has
    // to be set in the frame that opens the popup.
    if (r.clicked && band.can_subscribe && !ImGui::IsPopupOpen("##watch-target-menu")) {
      ImGui::SetNextWindowPos(ImVec2(r.rect.Min.x, r.rect.Max.y + 4));
      ImGui::OpenPopup("##watch-target-menu");
    }
    if (ImGui::BeginPopup("##watch-target-menu")) {
      ui_kit::Ui pu = ui_kit::Ui::window();
      pu.spacing = ImVec2(0, 0);
      ui_kit::menu_heading(pu, "Subscribe on");
      for (const auto& c : band.choices) {
        // A choice carries only key and name; colour, badge and site come from the row. Skipping a
        // missing row before PushID keeps the ID stack balanced.
        const ServerEntry* e = find_server(app.servers, c.key);
        if (!e) continue;
        ImGui::PushID(c.key.c_str());
        // A site index past the end of the list gives an empty site name instead of an
        // out-of-range read.
        const std::string site = e->site < app.servers.sites.size() ? app.servers.sites[e->site].name : std::string();
        if (ui_kit::connection_chip(pu, e->colour, e->badge.value_or(store::initials(e->name)), e->name, site, true)
                .clicked) {
          app.queue(action::SubscribeWatchList{path, c.key});
          ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
      }
      pu.end();
      ImGui::EndPopup();
    }
  }
  if (band.open_items && open.show(bar).clicked) app.queue(action::OpenTab{*band.open_items});
  root.end();
}

}  // namespace lumvar::app::shell::chrome

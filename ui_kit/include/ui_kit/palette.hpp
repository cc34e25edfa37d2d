#pragma once
// The command palette: a modal search overlay over the application's items, grouped by
// section, ranked by how well the title matches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ui_kit/text.hpp>
#include <ui_kit/theme.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit {

// Lower-casing by Unicode's simple and special mappings for the scripts the application
// shows (Latin, Greek, Cyrillic); other characters are kept.
std::string unicode_lower(std::string_view s);
// Trims Unicode white space at both ends.
std::string_view unicode_trim(std::string_view s);
// Splits at runs of Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view s);

struct Badge {
  Color32 color;
  std::string text;
};

struct PaletteItem {
  std::string title;
  std::string detail;
  std::string haystack;
  std::optional<Badge> badge;
  std::optional<Color32> dot;
  std::string section;
  std::string icon;
  std::optional<std::string> shortcut;
  std::size_t title_len = 0;
  bool monospace = false;
  bool search_only = false;

  static PaletteItem make(std::string section, std::string icon, std::string title, std::string detail,
                          std::optional<std::string> shortcut = std::nullopt);
};

// Keys the palette takes from the input before its query field sees them.
struct PaletteKeys {
  bool down = false;
  bool ctrl_j = false;
  bool up = false;
  bool home = false;
  bool end = false;
  bool enter = false;
};

void paint_badge(const Painter& p, const Rect& r, Color32 fill, std::string_view text, bool small);
void paint_keycap(const Painter& p, const Rect& r, const Galley& text, Color32 fill, Color32 outline,
                  Color32 text_color);

struct CommandPalette {
  std::string hint = "Search actions and items";
  std::vector<std::string> default_sections{"Actions", "Connections"};
  std::vector<std::string> inline_detail_sections{"Actions"};
  std::string empty_template = "Nothing matches \xE2\x80\x9C{}\xE2\x80\x9D.";
  std::size_t max_per_section = 40;
  std::string query;
  std::string needle;
  std::vector<std::pair<std::size_t, std::uint8_t>> matches;
  std::vector<std::pair<std::string, std::uint8_t>> section_best;
  std::size_t selected = 0;
  bool open = false;
  bool focus_pending = false;
  std::vector<PaletteItem> items;
  // Characters typed before the query field holds the focus, given to it once it does.
  std::vector<unsigned> typed_ahead;
  bool field_active = false;
  // Frames an Enter has waited for characters still on their way to the field (0: none).
  int enter_waits = 0;

  static CommandPalette make() { return {}; }
  void open_palette();

  // Filtering and ranking of the current query into matches.
  void refilter();
  // Applies this frame's keys to selected; returns the chosen item index (Enter) and sets
  // scroll when the selection moved by key.
  std::optional<std::size_t> apply_keys(const PaletteKeys& keys, bool& scroll);
  // The text shown when nothing matches.
  std::string empty_text() const;

  // Keeps this frame's typed characters for the query field while it is still taking the
  // focus: the toolkit drops characters no field takes in the frame they arrive.
  void hold_typed_ahead();

  // Draws the overlay while open; returns the item chosen this frame.
  std::optional<std::size_t> show();
};

}  // namespace ui_kit

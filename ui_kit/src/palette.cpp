/*
 * Implements a command palette: a full-screen overlay with a query field above a filtered,
 * sectioned list. Items carry a lower-cased search text built once by PaletteItem::make; refilter
 * matches the query against it, ranks the hits and caps each section. While the palette is open,
 * show runs the whole cycle in each frame: filter, take the navigation keys, feed the field,
 * filter again if the text changed, then measure, draw and decide whether to close. Characters
 * typed before the field is active are held and replayed, and Enter waits for them, so fast typing
 * is not lost.
 */
#include <ui_kit/palette.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>
#include <ui_kit/input_order.hpp>
#include <ui_kit/widgets.hpp>

#include "kit_state.hpp"
#include "widget_util.hpp"

namespace ui_kit {

// ---- Unicode helpers ---------------------------------------------------------------------

namespace {

// Picks the length by range and spreads the bits from the top: 0xE9 becomes 0xC3 0xA9. There is no
// test for surrogates, so unicode_lower writes the codes of lone bytes back itself before it gets
// here.
void append_utf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 character; invalid bytes decode as themselves (U+FFFD would change
// byte lengths of titles we only compare).
unsigned decode(std::string_view s, std::size_t& i) {
  // The index must be below the size on entry. Each path advances it by at least one, which is
  // what ends the callers' loops.
  const auto b = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off at the end of the text falls through to the
  // lone-byte case.
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (b < 0x80) return ++i, b;
  if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
    const unsigned c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    i += 2;
    return c;
  }
  if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    const unsigned c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                       (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    i += 3;
    return c;
  }
  if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const unsigned c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                       ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                       (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    i += 4;
    return c;
  }
  ++i;
  return 0xDC00 + b;  // lone byte, kept as is below
}

// Maps one character to one character and returns whatever it does not cover unchanged. Some
// ranges shift by a fixed offset; others alternate capital and small letter. Where capitals are
// even, c | 1 gives the small letter (0x100 to 0x101); where they are odd, odd values step up by
// one (0x139 to 0x13A). 0x130 is left out because its lower case is two characters, which
// unicode_lower writes.
unsigned lower_simple(unsigned c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no case.
  if (c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // 0x482 is a sign and 0x483 to 0x489 are combining marks, so they must not be paired up like the
  // letters around them.
  if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489)) {
    // In this stretch the capitals are odd, so the rule flips: 0x4C1 goes to 0x4C2.
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    return c | 1;
  }
  if (c >= 0x1E00 && c <= 0x1EFF) return c | 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

bool is_unicode_space(unsigned c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The result can differ in byte length from the input, as a two-byte 0x130 becomes three bytes.
// Offsets into it therefore do not always fit the original text.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const unsigned c = decode(s, i);
    // The length test tells a lone byte from a three-byte sequence that decodes to the same value;
    // only the lone byte is copied back unchanged.
    if (c >= 0xDC80 && c <= 0xDCFF && i - start == 1) {
      out.push_back(s[start]);
    } else if (c == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to i + combining dot above
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(lower_simple(c)));
    } else {
      append_utf8(out, lower_simple(c));
    }
  }
  return out;
}

// Returns a view into the argument, so the text must outlive it. Text that is all spaces gives an
// empty view.
std::string_view unicode_trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t i = b;
    if (!is_unicode_space(decode(s, i))) break;
    b = i;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Walks back over continuation bytes to the start of the last character, because a space such
    // as 0x3000 takes three bytes and its last byte alone means nothing.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t i = k;
    if (!is_unicode_space(decode(s, i))) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// The views point into the argument. Runs of spaces give no empty words, since SIZE_MAX in start
// means that no word is open.
std::vector<std::string_view> unicode_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = SIZE_MAX;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = is_unicode_space(decode(s, i));
    if (space) {
      if (start != SIZE_MAX) words.push_back(s.substr(start, at - start));
      start = SIZE_MAX;
    } else if (start == SIZE_MAX) {
      start = at;
    }
  }
  if (start != SIZE_MAX) words.push_back(s.substr(start));
  return words;
}

// ---- Items and filtering ---------------------------------------------------------------------

PaletteItem PaletteItem::make(std::string section, std::string icon, std::string title, std::string detail,
                              std::optional<std::string> shortcut) {
  // The search text is the lower-cased title, a space and the lower-cased detail; "Save" with
  // "File" gives "save file" and a title_len of 4. The space keeps a word from matching across the
  // join. Both are read here before the moves below empty them.
  PaletteItem it;
  std::string lt = unicode_lower(title);
  it.title_len = lt.size();
  it.haystack = std::move(lt);
  it.haystack.push_back(' ');
  it.haystack += unicode_lower(detail);
  it.title = std::move(title);
  it.detail = std::move(detail);
  it.section = std::move(section);
  it.icon = std::move(icon);
  it.shortcut = std::move(shortcut);
  return it;
}

// Only resets state. The next show sees focus_pending, focuses the field and scrolls the list to
// the top, and its refilter rebuilds the matches for the empty query.
void CommandPalette::open_palette() {
  open = true;
  focus_pending = true;
  enter_waits = 0;
  query.clear();
  selected = 0;
}

// Rebuilds the needle, the matches and the best tier of each section. Tier 3 is a title that
// starts with the needle, 2 a title that contains it, and 1 a match of the separate words only.
// Sections are ordered by their best hit and rows within a section by their own tier.
void CommandPalette::refilter() {
  needle = unicode_lower(unicode_trim(query));
  matches.clear();
  section_best.clear();
  thread_local std::vector<std::string_view> words;
  // The words are views into needle, so they have to be rebuilt after each change to it.
  words = unicode_words(needle);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PaletteItem& it = items[i];
    std::uint8_t tier = 3;
    // With nothing typed, only items of the default sections show, and those marked search_only
    // stay hidden. All get the same tier, so they keep the item order.
    if (needle.empty()) {
      if (it.search_only) continue;
      if (std::find(default_sections.begin(), default_sections.end(), it.section) == default_sections.end()) continue;
    } else {
      bool all = true;
      // Each word may stand anywhere in the title or detail, in any order: "file save" finds "save
      // file", at tier 1.
      for (auto w : words) {
        if (it.haystack.find(w) == std::string::npos) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      const std::string_view title(it.haystack.data(), std::min(it.title_len, it.haystack.size()));
      // The length test keeps a prefix from running on into the detail. With title "save" and
      // detail "file", the needle "save fi" starts the search text but is longer than 4, so it
      // ends at tier 1.
      if (it.title_len >= needle.size() && it.haystack.starts_with(needle)) {
        tier = 3;
      } else if (title.find(needle) != std::string_view::npos) {
        tier = 2;
      } else {
        tier = 1;
      }
    }
    matches.emplace_back(i, tier);
    // Sections are recorded in the order they are first met, each with the highest tier seen so
    // far.
    auto sb = std::find_if(section_best.begin(), section_best.end(),
                           [&](const auto& e) { return e.first == it.section; });
    if (sb == section_best.end()) {
      section_best.emplace_back(it.section, tier);
    } else if (tier > sb->second) {
      sb->second = tier;
    }
  }
  if (!needle.empty() && section_best.size() >= 2) {
    // A stable sort leaves sections with equal tiers in the order of the items.
    std::stable_sort(section_best.begin(), section_best.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  if (matches.size() >= 2) {
    auto section_pos = [&](std::size_t item) {
      const auto& sec = items[item].section;
      for (std::size_t k = 0; k < section_best.size(); ++k) {
        if (section_best[k].first == sec) return k;
      }
      return section_best.size();
    };
    // Ends on the item index, so no two rows compare equal and the order is the same in every
    // frame although std::sort is not stable.
    std::sort(matches.begin(), matches.end(), [&](const auto& a, const auto& b) {
      const auto pa = section_pos(a.first), pb = section_pos(b.first);
      if (pa != pb) return pa < pb;
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
  }
  // At most max_per_section consecutive rows of each section.
  std::size_t out = 0, run = 0;
  const std::string* run_section = nullptr;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    const std::string& sec = items[matches[k].first].section;
    if (!run_section || *run_section != sec) {
      run_section = &sec;
      run = 0;
    }
    // Compacts in place: out never passes k, so no row is overwritten before it is read. With a
    // limit of 3, five rows of one section and two of the next leave 3 + 2 = 5.
    if (run < max_per_section) matches[out++] = matches[k];
    ++run;
  }
  matches.resize(out);
}

// Moves the selection and returns an index into items, not a row position, when Enter picks one.
// It relies on matches being current, so refilter must run first. scroll tells the caller that a
// key moved the selection and the row should be brought into view.
std::optional<std::size_t> CommandPalette::apply_keys(const PaletteKeys& keys, bool& scroll) {
  const std::size_t n = matches.size();
  scroll = keys.down || keys.ctrl_j || keys.up || keys.home || keys.end;
  if (n > 0) {
    if (keys.down || keys.ctrl_j) selected = (selected + 1) % n;
    // Adding n before subtracting keeps the unsigned value from going below zero: with five rows,
    // up from row 0 gives (0 + 5 - 1) % 5 = 4.
    if (keys.up) selected = (selected + n - 1) % n;
    if (keys.home) selected = 0;
    if (keys.end) selected = n - 1;
  }
  // Clamps even when no key came, because filtering may have left fewer rows than before. With no
  // rows the selection is 0 and Enter picks nothing.
  selected = n == 0 ? 0 : std::min(selected, n - 1);
  if (keys.enter && selected < n) return matches[selected].first;
  return std::nullopt;
}

// Puts the query in place of every "{}" in the template. Inserted text is not scanned again, so a
// query that itself contains "{}" is shown as typed.
std::string CommandPalette::empty_text() const {
  std::string out;
  std::string_view t = empty_template;
  for (;;) {
    const auto pos = t.find("{}");
    if (pos == std::string_view::npos) break;
    out.append(t.substr(0, pos));
    out.append(query);
    t.remove_prefix(pos + 2);
  }
  out.append(t);
  return out;
}

// ---- Badges and key caps -----------------------------------------------------------------------

void paint_badge(const Painter& p, const Rect& r, Color32 fill, std::string_view text, bool small) {
  p.rect_filled(r, small ? 3.0f : 4.0f, fill);
  const Galley g = detail::one_line(text, font_semibold(small ? 7.5f : 9.0f), Color32::rgb(21, 22, 26));
  g.paint(p, r.GetCenter() - g.size * 0.5f);
}

void paint_keycap(const Painter& p, const Rect& r, const Galley& text, Color32 fill, Color32 outline,
                  Color32 text_color) {
  p.rect_filled(r, 4.0f, fill);
  p.rect_stroke(r, 4.0f, 1.0f, outline);
  // A second line just above the bottom edge thickens the cap's lower rim; it is snapped to a
  // pixel centre to stay crisp.
  const float y = snap_to_pixel_center(r.Max.y - 1.5f, ppp());
  p.line(ImVec2(r.Min.x + 2.0f, y), ImVec2(r.Max.x - 2.0f, y), 1.0f, outline);
  const ImVec2 c = r.GetCenter();
  text.paint(p, ImVec2(c.x - text.size.x * 0.5f, c.y - text.size.y * 0.5f - 0.5f), text_color);
}

// ---- The overlay ---------------------------------------------------------------------------------

namespace {

// Takes a key press away from the rest of the frame (the query field must not see it).
bool take_key(ImGuiKey key) { return take_key_press(ImGui::GetIO().KeyMap[key], true); }

bool take_ctrl_j() {
  // GLFW and the tests map letters to their ASCII code. Ctrl+J would also reach the query field
  // as a character on some hosts.
  return ImGui::GetIO().KeyCtrl && take_key_press('J', true);
}

}  // namespace

// Moves the queued characters out of ImGui's input so no other field takes them. At most 256 are
// held; the queue is emptied even when some no longer fit.
void CommandPalette::hold_typed_ahead() {
  ImGuiIO& io = ImGui::GetIO();
  for (ImWchar c : io.InputQueueCharacters) {
    if (typed_ahead.size() < 256) typed_ahead.push_back(c);
  }
  io.InputQueueCharacters.resize(0);
}

// Draws one frame of the palette and returns the index of the chosen item in the frame it is
// chosen, otherwise nothing. It has to be called while closed too, since that is when leftover
// held characters are dropped.
std::optional<std::size_t> CommandPalette::show() {
  if (!open) {
    typed_ahead.clear();
    return std::nullopt;
  }
  // Remembered here because focus_pending is cleared further down, before the list needs to know
  // whether to scroll to the top.
  const bool opening = focus_pending;
  // Runs before the keys are applied, so they act on rows that fit the present items and query.
  refilter();
  PaletteKeys keys;
  keys.down = take_key(ImGuiKey_DownArrow);
  keys.ctrl_j = take_ctrl_j();
  keys.up = take_key(ImGuiKey_UpArrow);
  keys.home = take_key(ImGuiKey_Home);
  keys.end = take_key(ImGuiKey_End);
  // Enter can come in the same frame as characters the field has not taken yet (typed with
  // the shortcut, or arriving together after a slow frame); it waits until the field has them
  // so it chooses from the whole query, a few frames at most.
  if (take_key(ImGuiKey_Enter) || take_key(ImGuiKey_KeyPadEnter)) enter_waits = 1;
  if (enter_waits > 0) {
    const bool characters_pending =
        focus_pending || !typed_ahead.empty() || !ImGui::GetIO().InputQueueCharacters.empty();
    // The counter starts at 1 and grows by one in each waiting frame, so the fifth frame, counting
    // the key press, chooses even if characters are still pending. Without that limit a field that
    // never became active would block Enter for good.
    if (!characters_pending || enter_waits > 4) {
      keys.enter = true;
      enter_waits = 0;
    } else {
      ++enter_waits;
      // With repaint on demand the next frame might not come by itself, and the waiting Enter
      // would hang.
      request_repaint();
    }
  }
  bool scroll = false;
  std::optional<std::size_t> chosen = apply_keys(keys, scroll);

  const Palette& pal = palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const Rect screen(vp->Pos, vp->Pos + vp->Size);
  const float W = std::min(screen.GetWidth() - 32.0f, 640.0f);
  // Row width is the palette less its border of 1 and a margin of 6 on each side: 640 gives 626.
  const float R = W - 2.0f - 12.0f;

  const float top = screen.Min.y + 72.0f;
  const float left = screen.GetCenter().x - W * 0.5f;

  // One full-screen window holds the backdrop and the palette, so the page beneath gets no
  // input while the palette is open.
  ImGui::SetNextWindowPos(screen.Min);
  ImGui::SetNextWindowSize(screen.GetSize());
  if (focus_pending) ImGui::SetNextWindowFocus();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
  ImGui::Begin("##lumvar-command-palette", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavInputs);
  raise_window();
  Painter p{ImGui::GetWindowDrawList(), 1.0f};
  // The backdrop and frame depend on the list's height, known only after the query field
  // had its input: they go to a layer under the contents.
  ImDrawListSplitter layers;
  layers.Split(p.list, 2);
  layers.SetCurrentChannel(p.list, 1);

  const Rect row(ImVec2(left + 1.0f, top + 1.0f), ImVec2(left + W - 1.0f, top + 1.0f + 46.0f));
  const Rect inner(ImVec2(row.Min.x + 14.0f, row.Min.y), ImVec2(row.Max.x - 14.0f, row.Max.y - 1.0f));
  const float cy = inner.GetCenter().y;
  p.glyph("\xEE\x85\x91", font_icons(16), ImVec2(inner.Min.x + 8.0f, cy), mix_color(pal.text, pal.surface, 0.5f));
  const float input_x = inner.Min.x + 16.0f + 10.0f;
  const float input_w = std::max(0.0f, inner.Max.x - input_x - 40.0f);
  {
    ImFont* f = font_for(FontId::proportional(14));
    ImGui::PushFont(f);
    // Centres the 14-high text in the field: an inner height of 45 leaves 15.5 above and below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (inner.GetHeight() - 14.0f) * 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_color(pal.text));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_im_color(pal.text_faint));
    ImGui::SetCursorScreenPos(ImVec2(input_x, inner.Min.y));
    if (focus_pending) {
      // The field takes the focus only in the next frame; with repaint on demand that frame
      // must be asked for, or the first key typed would be spent on focusing the field.
      ImGui::SetKeyboardFocusHere();
      request_repaint();
      focus_pending = false;
      field_active = false;
      hold_typed_ahead();
    } else if (!field_active) {
      // field_active is the state after the previous frame's field, so characters are held until
      // the field has really taken the focus.
      hold_typed_ahead();
    } else if (!typed_ahead.empty()) {
      ImGuiIO& io = ImGui::GetIO();
      // Copied only when there is something: copying an empty ImVector hands memcpy a null
      // pointer.
      ImVector<ImWchar> now;
      if (!io.InputQueueCharacters.empty()) now = io.InputQueueCharacters;
      io.InputQueueCharacters.resize(0);
      // Held characters go in ahead of this frame's, which keeps them in the order typed. This has
      // to happen before the field below reads the queue.
      for (unsigned c : typed_ahead) io.InputQueueCharacters.push_back(static_cast<ImWchar>(c));
      for (ImWchar c : now) io.InputQueueCharacters.push_back(c);
      typed_ahead.clear();
    }
    // The field edits the string's own buffer, so capacity is reserved before data() is taken. The
    // size passed adds one for the terminator, and the resize callback serves longer text.
    if (query.capacity() < 64) query.reserve(64);
    const bool changed = ImGui::InputTextEx("##query", hint.c_str(), query.data(),
                                            static_cast<int>(query.capacity()) + 1, ImVec2(input_w, inner.GetHeight()),
                                            ImGuiInputTextFlags_CallbackResize, detail::string_resize_callback, &query);
    field_active = ImGui::IsItemActive();
    if (changed) {
      // The old position means nothing in a new list, so the selection returns to the first row.
      // Filtering again here lets this frame's list show the new query; an item already chosen by
      // Enter stays valid because it is held as an item index.
      selected = 0;
      refilter();
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
  }
  {
    const Galley esc = detail::one_line("Esc", font_medium(10.5f), pal.text_muted);
    const float top = std::round(cy - 9.0f);
    const Rect cap(ImVec2(inner.Max.x - esc.size.x - 12.0f, top), ImVec2(inner.Max.x, top + 18.0f));
    paint_keycap(p, cap, esc, pal.bg, pal.border, pal.text_muted);
  }

  // Heights of the list, now that the query is final for this frame.
  float list_h = 12.0f;  // inner margins
  if (matches.empty()) {
    list_h += 65.4f;
  } else {
    const std::string* last = nullptr;
    bool named_heading = false;
    for (const auto& m : matches) {
      if (m.first >= items.size()) continue;
      const std::string& sec = items[m.first].section;
      // A heading band comes wherever the section changes, except that leading rows with an empty
      // section get none. The gap above is 4 until a named heading has been placed and 8 after
      // that.
      if (!(last ? *last == sec : sec.empty())) {
        list_h += (named_heading ? 8.0f : 4.0f) + 27.95f;
        if (!sec.empty()) named_heading = true;
      }
      last = &sec;
      list_h += 32.0f;
    }
    list_h += 4.0f;
  }
  // Longer lists stop growing at 420 and scroll instead.
  const float scroll_h = std::min(list_h, 420.0f);
  const Rect win(ImVec2(left, top), ImVec2(left + W, top + 2.0f + 46.0f + scroll_h));
  const Rect content(win.Min + ImVec2(1, 1), win.Max - ImVec2(1, 1));

  // The list.
  ImGui::SetCursorScreenPos(ImVec2(content.Min.x, row.Max.y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // The palette's own keys move the selection; ImGui's keyboard navigation stays out.
  ImGui::BeginChild("##palette-list", ImVec2(content.GetWidth(), scroll_h), false, ImGuiWindowFlags_NoNavInputs);
  if (opening) ImGui::SetScrollY(0.0f);
  Ui list = Ui::window();
  list.spacing = ImVec2(0, 0);
  Ui frame = list.child(Rect(list.max_rect().Min + ImVec2(6, 6), ImVec2(list.max_rect().Min.x + 6 + R, FLT_MAX)),
                        Layout::top_down());
  frame.spacing = ImVec2(0, 0);
  const bool moved = pointer_moved();
  if (matches.empty()) {
    const Rect band = frame.allocate_space(ImVec2(R, 65.4f));
    const Galley g = detail::one_line(empty_text(), FontId::proportional(12), pal.text_faint);
    g.paint(frame.painter(), band.GetCenter() - g.size * 0.5f);
  } else {
    const std::string* last = nullptr;
    bool named_heading = false;
    for (std::size_t pos = 0; pos < matches.size(); ++pos) {
      if (matches[pos].first >= items.size()) continue;
      const PaletteItem& it = items[matches[pos].first];
      if (!(last ? *last == it.section : it.section.empty())) {
        frame.add_space(named_heading ? 8.0f : 4.0f);
        const Rect band = frame.allocate_space(ImVec2(R, 27.95f));
        if (frame.is_visible(band)) {
          const Galley g = detail::one_line(it.section, font_medium(11), pal.text_faint);
          g.paint(frame.painter(), ImVec2(band.Min.x + 12.0f, std::round(band.GetCenter().y - g.size.y * 0.5f)));
        }
        if (!it.section.empty()) named_heading = true;
      }
      last = &it.section;
      const Response rr = frame.allocate(ImVec2(R, 32.0f), Sense::Click);
      // Only a moving pointer changes the selection; one that rests on the list would otherwise
      // undo each arrow key.
      if (rr.hovered && moved) selected = pos;
      if (rr.clicked) chosen = matches[pos].first;
      const bool is_sel = pos == selected;
      // Scrolls only after a key, so turning the mouse wheel is not fought by the selected row.
      // The extra 4 above and below keeps the row off the edge.
      if (is_sel && scroll) {
        Rect grown = rr.rect;
        grown.Min.y -= 4;
        grown.Max.y += 4;
        ImGui::ScrollToRect(ImGui::GetCurrentWindow(), grown);
      }
      // Skips painting only. The row has already claimed its space and handled its click and
      // scrolling, so a row out of view still counts for the list's height and can be reached by
      // keys.
      if (!frame.is_visible(rr.rect)) continue;
      const Painter rp = frame.painter();
      const Rect area(rr.rect.Min + ImVec2(4, 0), rr.rect.Max - ImVec2(4, 0));
      if (is_sel) rp.rect_filled(area, 6.0f, pal.selection);
      const float rcy = area.GetCenter().y;
      const float x0 = area.Min.x + 8.0f;
      float title_x;
      if (it.badge) {
        paint_badge(rp, Rect(ImVec2(x0, rcy - 7.0f), ImVec2(x0 + 14.0f, rcy + 7.0f)), it.badge->color,
                    it.badge->text, true);
        title_x = x0 + 22.0f;
      } else {
        rp.glyph(it.icon, font_icons(16), ImVec2(x0 + 8.0f, rcy), pal.text_muted);
        title_x = x0 + 24.0f;
      }
      // The running right limit: shortcut, detail and dot each take their width from it, and the
      // title gets what remains. From 592, a shortcut 30 wide is drawn at 562 and its gap of 16
      // leaves 546.
      float right = area.Max.x - 8.0f;
      if (it.shortcut) {
        const Galley g = detail::one_line(*it.shortcut, FontId::proportional(11), is_sel ? pal.text_muted : pal.text_faint);
        right -= g.size.x;
        g.paint(rp, ImVec2(right, rcy - g.size.y * 0.5f));
        right -= 16.0f;
      }
      // Items in these sections show the detail straight after the title instead of at the right
      // edge.
      const bool inline_detail = std::find(inline_detail_sections.begin(), inline_detail_sections.end(),
                                           it.section) != inline_detail_sections.end();
      if (!inline_detail && !it.detail.empty()) {
        const Galley g = detail::one_line(it.detail, FontId::proportional(12), pal.text_faint);
        right -= g.size.x;
        g.paint(rp, ImVec2(right, rcy - g.size.y * 0.5f));
        if (it.dot) {
          rp.rect_filled(Rect(ImVec2(right - 6.0f - 8.0f, rcy - 4.0f), ImVec2(right - 6.0f, rcy + 4.0f)), 2.0f, *it.dot);
        }
        right -= 12.0f;
      }
      // Title with the needle highlighted.
      const FontId tf = it.monospace ? FontId::monospace(12.5f) : FontId::proportional(13);
      const FontId hf = it.monospace ? font_mono(12.5f) : font_semibold(13);
      LayoutJob job;
      std::size_t hl = std::string::npos;
      // The needle is found in the lower-cased title but marked in the original, so byte offsets
      // carry over only if both have the same length. When they differ, the title is drawn without
      // a highlight.
      if (!needle.empty() && it.title_len == it.title.size()) {
        const std::string_view lt(it.haystack.data(), it.title_len);
        hl = lt.find(needle);
        if (hl != std::string::npos) {
          auto boundary = [&](std::size_t k) {
            return k >= it.title.size() || (static_cast<unsigned char>(it.title[k]) & 0xC0) != 0x80;
          };
          // Equal total length does not prove that each character kept its size, so both ends must
          // fall on character starts. Cutting inside a character would hand the layout broken
          // UTF-8.
          if (!boundary(hl) || !boundary(hl + needle.size())) hl = std::string::npos;
        }
      }
      if (hl != std::string::npos) {
        job.append(std::string_view(it.title).substr(0, hl), 0, TextFormat{tf, pal.text});
        job.append(std::string_view(it.title).substr(hl, needle.size()), 0, TextFormat{hf, pal.accent_text});
        job.append(std::string_view(it.title).substr(hl + needle.size()), 0, TextFormat{tf, pal.text});
      } else {
        job.append(it.title, 0, TextFormat{tf, pal.text});
      }
      // Limits the title to the room left before the right-hand parts, on a single row that may
      // break inside a word.
      job.wrap_width = std::max(0.0f, right - title_x);
      job.max_rows = 1;
      job.break_anywhere = true;
      job.break_on_newline = false;
      const Galley tg = layout(job);
      tg.paint(rp, ImVec2(title_x, rcy - tg.size.y * 0.5f));
      if (inline_detail && !it.detail.empty()) {
        const Galley g = detail::one_line(it.detail, FontId::proportional(12), pal.text_faint);
        g.paint(rp, ImVec2(title_x + tg.size.x + 8.0f, rcy - g.size.y * 0.5f));
      }
    }
    frame.add_space(4.0f);
  }
  // Claims the whole content height with its lower margin of 6, which gives the child window its
  // scroll range.
  list.allocate_rect(Rect(list.max_rect().Min, ImVec2(list.max_rect().Min.x + R + 12.0f, frame.min_rect().Max.y + 6.0f)));
  list.end();
  ImGui::EndChild();
  ImGui::PopStyleColor();

  // Under the contents: backdrop, shadow, frame and the query row's line.
  layers.SetCurrentChannel(p.list, 0);
  p.rect_filled(screen, 0.0f, pal.scrim);
  p.shadow(win, 10.0f, pal.shadow);
  p.rect_filled(win, 10.0f, pal.surface);
  p.rect_stroke(win, 10.0f, 1.0f, pal.border);
  const float line_y = snap_to_pixel_center(row.Max.y - 0.5f, ppp());
  p.line(ImVec2(row.Min.x, line_y), ImVec2(row.Max.x, line_y), 1.0f, pal.border);
  // Merging puts the backdrop and frame beneath the contents; it must be done before the window
  // ends, while its draw list is still being filled.
  layers.Merge(p.list);

  // Closing.
  const ImGuiIO& io = ImGui::GetIO();
  // While a popup is open over the palette, an outside click or Escape is left to it and does not
  // close the palette as well.
  const bool popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  const bool outside_click = io.MouseClicked[0] && !win.Contains(io.MousePos) && !popup_open;
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  // Closing wins over choosing: an outside click or Escape in the same frame as Enter drops the
  // choice.
  if (outside_click) {
    open = false;
    return std::nullopt;
  }
  if (!popup_open && take_key(ImGuiKey_Escape)) {
    open = false;
    return std::nullopt;
  }
  if (chosen) {
    // Closed before returning, so one choice is reported once and the next call takes the closed
    // path.
    open = false;
    return chosen;
  }
  return std::nullopt;
}

}  // namespace ui_kit

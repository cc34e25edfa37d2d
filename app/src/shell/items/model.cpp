/*
 * Turns a subscription's engine-side rows into what the items page shows, with no drawing of its
 * own. The functions work on plain values and return plain values, so the page can call them
 * afresh on every frame. State that must outlive a frame (held values, search texts, flashes)
 * lives in maps keyed by item handle, which the caller owns and these functions update and prune.
 * Cell functions pair a text with a Role instead of a colour, and the page resolves that role
 * against its palette. Row selections and cursors are indices into the item vector, not positions
 * on screen.
 */
#include "lumvar/app/shell/items/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::items {

namespace {

// Changes ASCII letters only, so the bytes of UTF-8 names pass through untouched and the result
// does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Returns a view into the caller's characters, so the argument must outlive the result. Text made
// of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Relies on the order of the ScalarKind enumerators: the kinds from SByte to Double must stay
// contiguous for this range test to hold.
bool is_number(const opc_core::EngineScalar& s) {
  return s.kind() >= opc_core::ScalarKind::SByte && s.kind() <= opc_core::ScalarKind::Double;
}

// Alternatives that are not arithmetic give 0.0, which cannot be told from a real zero, so
// value_cell asks is_number first.
double as_double(const opc_core::EngineScalar& s) {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(v);
        } else {
          return 0.0;
        }
      },
      s.base());
}

}  // namespace

// Lays held values over a copy of the view and leaves the view itself alone. A held value stands
// only while its row keeps the stamp it had when the two first met, and for at most 4.0 on the
// clock of `now`. With nothing held, no view is returned and the copy is saved.
HeldOutcome apply_held_values(const SubscriptionView& view, std::unordered_map<opc_engine::ItemHandle, HeldValue>& held,
                              double now) {
  HeldOutcome out;
  if (held.empty()) return out;
  SubscriptionView copy = view;
  std::unordered_map<opc_engine::ItemHandle, HeldValue> kept;
  for (auto& row : copy.items) {
    auto it = held.find(row.handle);
    if (it == held.end()) continue;
    HeldValue& h = it->second;
    // The first meeting pins the row's stamp. The pinned stamp travels into `kept` below, so later
    // frames compare against the same one and a newer live value ends the hold.
    if (!h.seen_stamp) h.seen_stamp = row.stamp;
    const bool current = *h.seen_stamp == row.stamp;
    if (!current || now - h.received > 4.0) continue;
    // The name belongs to the value it was looked up for, so it goes when the held value differs
    // and stays when the two are equal.
    if (!(h.value == row.value)) row.value_name.reset();
    row.value = std::as_const(h.value);  // a non-const source would take the variant's converting assignment
    row.status = h.status;
    row.source_ms = h.source_ms;
    row.server_ms = h.server_ms;
    row.stale_age_ms.reset();
    // value_cell prefers own_value_text over the value, so it has to be rebuilt here or the cell
    // would go on showing the replaced value.
    row.own_value_text = item_value_text(row.value, row.value_name, row.decimals).first;
    kept.emplace(row.handle, h);
  }
  // Whatever no row took (removed items, newer live values, old reads) is gone.
  held = std::move(kept);
  // Surviving values expire by time, without any input event, so the caller is asked to draw again
  // while some remain.
  out.repaint = !held.empty();
  out.view = std::move(copy);
  return out;
}

std::vector<chart::ChartItem> chart_items(const std::vector<ItemRow>& rows) {
  std::vector<chart::ChartItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The fields are filled by position, so this order has to match the declaration of ChartItem.
    out.push_back(chart::ChartItem{r.display_name, shown_label(r), r.unit, r.value, r.samples, r.handle.value, r.decimals});
  }
  return out;
}

// The page's own choice wins over the store's default, and Items is the last resort, so the result
// is never Unchosen.
View effective_view(View state, View store_default) {
  if (state != View::Unchosen) return state;
  if (store_default != View::Unchosen) return store_default;
  return View::Items;
}

// Picks the widest header that fits: 0 has labels everywhere, 1 has icon-only buttons, 2 has
// compact segments and no buttons. With segments 300, add 90 and watch 150, the full form needs
// 300 + 90 + 150 + 28 + 12 + 12 = 592 and the compact one 300 + 84 + 12 + 12 = 408. So 600 gives
// 0, 500 gives 1 and 400 gives 2.
std::uint8_t header_mode(float segments, float add, float watch, float available) {
  const int k = (segments > 0) + (add > 0) + (watch > 0);
  const float full = segments + add + watch + 28 + 4.0f * static_cast<float>(k) + 12;
  const float compact = segments + 3 * 28 + (segments > 0 ? 12 : 8);
  if (full <= available) return 0;
  if (compact + 12 <= available) return 1;
  return 2;
}

std::optional<NoticeText> waiting_notice(const SubscriptionView& v) {
  if (v.refusals == 0) return std::nullopt;
  return NoticeText{"The server lost this subscription and refuses to make it again.",
                    fmt::format("{}, {} so far; it is asked again after a pause. What you change meanwhile (pause, "
                                "interval, items) is kept and made with it.",
                                opc_core::status_code_label(v.refusal_status), count_noun(v.refusals, "time", "times"))};
}

std::optional<NoticeText> not_good_notice(const std::vector<ItemRow>& items) {
  std::string list;
  std::size_t n = 0;
  for (const auto& row : items) {
    if (is_good(row.status)) continue;
    // The count is tested before it is raised, so the separator comes before every entry but the
    // first.
    if (n++ > 0) list += " \xC2\xB7 ";
    if (row.label) list += *row.label + " ";
    list += row.display_name + " " + opc_core::status_code_label(row.status);
  }
  if (n == 0) return std::nullopt;
  return NoticeText{fmt::format("{} of {} items are not Good.", n, items.size()),
                    fmt::format("{}. Their values are shown but never as plain numbers.", list)};
}

// `labels` and `ms` are parallel: one index serves both, and `shown` is the index of the requested
// interval. A revised interval of 0 counts as not granted yet and produces no note.
PublishChoices publish_choices(std::uint32_t interval_ms, std::uint32_t revised_ms) {
  PublishChoices c{{"100 ms", "250 ms", "500 ms", "1 s", "5 s"}, {100, 250, 500, 1000, 5000}, 0, {}, {}};
  if (revised_ms != 0 && revised_ms != interval_ms) {
    c.granted = format_interval_ms(revised_ms);
    c.note = fmt::format("Requested {}, the server granted {}", format_interval_ms(interval_ms), *c.granted);
  }
  for (std::size_t i = 0; i < c.ms.size(); ++i) {
    if (c.ms[i] == interval_ms) {
      c.shown = i;
      return c;
    }
  }
  // Another interval (asked by a watch list or revised by the server) is shown as it is.
  auto at = std::lower_bound(c.ms.begin(), c.ms.end(), interval_ms);
  // The position is taken before the insertion, which may move the vector's storage and invalidate
  // `at`. For 200 ms, lower_bound stops at 250, so position 1 is used and the list reads 100, 200,
  // 250 and so on, still sorted.
  const auto pos = static_cast<std::size_t>(at - c.ms.begin());
  c.ms.insert(at, interval_ms);
  c.labels.insert(c.labels.begin() + static_cast<std::ptrdiff_t>(pos), format_interval_ms(interval_ms));
  c.shown = pos;
  return c;
}

std::string granted_suffix(const PublishChoices& choices) {
  return choices.granted ? " \xE2\x86\x92 " + *choices.granted : std::string();
}

// The separator character keeps fields apart, so ordinary typed text cannot match across two of
// them: name \"pump\" with label \"north\" is not found by \"pnorth\". A missing label still
// leaves its separators, so the text is never empty.
std::string search_text(const ItemRow& row) {
  std::string s = row.display_name;
  s += '\x1F';
  if (row.label) s += *row.label;
  s += '\x1F';
  s += opc_core::fmt_node_id_text(row.node);
  s += '\x1F';
  s += opc_core::status_code_label(row.status);
  return lower_ascii(std::move(s));
}

// Returns ascending indices into `items`. A blank filter selects every row without touching the
// cache.
std::vector<std::size_t> shown_rows(const std::vector<ItemRow>& items, std::string_view filter,
                                    std::unordered_map<opc_engine::ItemHandle, SearchText>& cache,
                                    std::uint64_t connection_stamp) {
  std::vector<std::size_t> out;
  const std::string f = lower_ascii(std::string(trim(filter)));
  if (f.empty()) {
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = i;
    return out;
  }
  // Entries of removed items are dropped only once the cache outgrows the list, which bounds its
  // size without a sweep on each call.
  if (cache.size() > items.size()) {
    std::unordered_map<opc_engine::ItemHandle, SearchText> pruned;
    for (const auto& row : items) {
      if (auto it = cache.find(row.handle); it != cache.end()) pruned.insert(*it);
    }
    cache = std::move(pruned);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& row = items[i];
    auto& entry = cache[row.handle];
    // An empty text marks an entry that was just created. The other tests cover what can alter the
    // text under an unchanged handle; a new field in search_text needs a matching test here.
    if (entry.text.empty() || entry.status != row.status || entry.connection_stamp != connection_stamp ||
        entry.display_name != row.display_name || entry.label != row.label) {
      entry = SearchText{search_text(row), row.status, connection_stamp, row.display_name, row.label};
    }
    if (entry.text.find(f) != std::string::npos) out.push_back(i);
  }
  return out;
}

// The cursor is an item index, so it is first located within the shown rows. With rows 2, 5 and 9
// shown and the cursor on 5, up gives 2 and down gives 9. At either end it stays where it is.
std::uint64_t move_cursor(std::uint64_t cursor, const std::vector<std::size_t>& shown, bool up, bool down) {
  if (shown.empty()) return cursor;
  std::size_t p = 0;
  bool found = false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == cursor) {
      p = i;
      found = true;
      break;
    }
  }
  std::uint64_t next = cursor;
  if (up && found && p > 0) next = shown[p - 1];
  if (down && p + 1 < shown.size()) next = shown[p + 1];
  return next;
}

std::uint64_t clamp_cursor(std::uint64_t cursor, std::size_t item_count) {
  // An empty list is treated as one item, since 0 - 1 would wrap around in unsigned arithmetic. A
  // cursor of 7 in a list of 5 becomes 4.
  const std::uint64_t last = std::max<std::size_t>(item_count, 1) - 1;
  return std::min(cursor, last);
}

// Fades a changed value in three steps of 0.3 and says how long the caller may wait before the
// next step. The intensities are indexed like `items`, not like the filtered rows.
FlashFrame step_flashes(const std::vector<ItemRow>& items, std::unordered_map<opc_engine::ItemHandle, ItemFlash>& map,
                        double now) {
  FlashFrame f;
  f.intensity.assign(items.size(), 0.0f);
  if (map.size() > items.size()) {
    std::unordered_map<opc_engine::ItemHandle, ItemFlash> pruned;
    for (const auto& row : items) {
      if (auto it = map.find(row.handle); it != map.end()) pruned.insert(std::move(*it));
    }
    map = std::move(pruned);
  }
  std::optional<double> earliest;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& row = items[i];
    auto it = map.find(row.handle);
    if (it == map.end()) {
      // A row seen for the first time only records its value, so opening a page does not light up
      // the whole grid.
      map.emplace(row.handle, ItemFlash{false, 0, row.value, row.stamp});
      continue;
    }
    ItemFlash& e = it->second;
    if (e.last_stamp != row.stamp) {
      e.last_stamp = row.stamp;
      // A new stamp with an equal value is noted but starts no flash. A further change during a
      // flash restarts it from full intensity.
      if (!(e.last_value == row.value)) {
        e.last_value = row.value;
        e.flashing = true;
        e.started = now;
      }
    }
    const double d = now - e.started;
    if (e.flashing && d >= 0 && d < 0.9) {
      // At 0.35 after the start, k is 1, the intensity is 2/3 and the next step falls due at 0.6,
      // so a repaint is wanted 0.25 later.
      const double k = std::floor(d / 0.3);
      f.intensity[i] = static_cast<float>(1.0 - k / 3.0);
      const double due = e.started + 0.3 * (k + 1);
      if (!earliest || due < *earliest) earliest = due;
    } else {
      e.flashing = false;
    }
  }
  if (earliest) f.repaint_after = std::max(0.0, *earliest - now);
  return f;
}

std::string strip_text(const SubscriptionView& v) {
  std::string s = fmt::format("subscription {} \xC2\xB7 {} \xC2\xB7 seq {}", v.sub.value,
                              format_interval_ms(v.revised_publishing), v.sequence);
  if (v.republished != 0) s += fmt::format(" \xC2\xB7 {} republished", v.republished);
  if (v.lost != 0) s += fmt::format(" \xC2\xB7 {} lost", count_noun(v.lost, "message", "messages"));
  // Each time, what the lost one held and had not sent is gone.
  if (v.recreated == 1) s += " \xC2\xB7 made again once, values missed";
  if (v.recreated > 1) s += fmt::format(" \xC2\xB7 made again {} times, values missed", v.recreated);
  if (v.failure) s += fmt::format(" \xC2\xB7 failed: {}", *v.failure);
  return s;
}

// The handle column grows to fit its widest number, and the last column takes the space left over.
// If the columns add up to 900, a grid of 1000 gives the last one 100 more, while a grid of 800
// leaves the sum at 900 and the page scrolls.
std::array<float, 10> column_widths(float grid_width, float handle_width) {
  std::array<float, 10> w{};
  float sum = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = kColumns[i].width;
    sum += w[i];
  }
  if (handle_width > w[0]) {
    sum += handle_width - w[0];
    w[0] = handle_width;
  }
  if (grid_width > sum) w[9] += grid_width - sum;
  return w;
}

CellText value_cell(const ItemRow& row) {
  CellText c;
  c.text = !row.own_value_text.empty() ? row.own_value_text
                                       : item_value_text(row.value, row.value_name, row.decimals).first;
  // Severity outranks type: a value that is not good returns early, struck through or in italics,
  // and never gets the colour of a plain number.
  const auto sev = severity(row.status);
  if (sev == 2) {
    c.role = Role::Danger;
    c.strike = true;
    return c;
  }
  if (sev == 1) {
    c.role = Role::Warning;
    c.italic = true;
    return c;
  }
  const auto* s = row.value.scalar();
  if (!s) {
    c.role = Role::Faint;
  } else if (s->kind() == opc_core::ScalarKind::Boolean) {
    c.role = Role::Value;
  } else if (s->kind() == opc_core::ScalarKind::String) {
    c.role = Role::String;
  } else if (is_number(*s)) {
    // A number that has a name takes the Value role and carries the bare number as its suffix, so
    // both stay visible.
    c.role = row.value_name ? Role::Value : Role::Number;
    if (row.value_name) c.suffix = fmt::format("{}", as_double(*s));
  } else {
    c.role = Role::Faint;
  }
  // The fixture's texts stand in for values it does not carry.
  if (!s && !row.own_value_text.empty()) c.role = Role::Number;
  return c;
}

CellText status_cell(const ItemRow& row) {
  switch (severity(row.status)) {
    case 0: return {"Good", Role::Faint};
    case 1: return {opc_core::status_code_label(row.status), Role::Warning};
    default: return {opc_core::status_code_label(row.status), Role::Danger};
  }
}

CellText source_time_cell(const ItemRow& row) {
  // A known age comes before the time checks, so a stale row reads as a warning whatever its two
  // timestamps say.
  if (row.stale_age_ms) {
    return {fmt::format("{} \xC2\xB7 {} ago", format_clock_time(row.source_ms),
                        format_duration_ms(static_cast<std::int64_t>(*row.stale_age_ms))),
            Role::Warning};
  }
  if (row.source_ms == 0) return {"\xE2\x80\x94", Role::Faint};
  // A server time of 0 means there is nothing to compare. A difference of exactly 2000 ms still
  // passes; 2001 ms turns the cell to a warning.
  const bool apart = row.server_ms != 0 && std::llabs(row.source_ms - row.server_ms) > 2000;
  return {format_clock_time_ms(row.source_ms), apart ? Role::Warning : Role::Faint};
}

CellText sampling_cell(const ItemRow& row) {
  std::string t = format_interval_ms(row.revised_sampling);
  // The asterisk marks a sampling interval that differs from the requested one.
  if (row.revised_sampling != row.requested_sampling) return {t + "*", Role::Warning};
  return {t, Role::Faint};
}

std::string_view status_glyph(std::uint32_t status) {
  switch (severity(status)) {
    case 0: return "\xEE\x88\xA6";  // check-circle-2 U+E226
    case 1: return "\xEE\x86\x93";  // alert-triangle U+E193
    default: return "\xEE\x82\x84";  // circle-x U+E084
  }
}

// The single test for whether a value may be edited: the grid's pencil, its double-click and
// access_text all ask it, so they cannot disagree.
bool shows_pencil(const ItemRow& row, WriteGuard guard) { return row.writable && guard != WriteGuard::ReadOnly; }

std::string_view access_text(const ItemRow& row, WriteGuard guard) {
  return shows_pencil(row, guard) ? "Double-click the value to write" : "Read only";
}

std::string_view notation_name(Notation n) {
  switch (n) {
    case Notation::NamespaceIndex: return "Namespace index";
    case Notation::NamespaceUri: return "Namespace URI";
    case Notation::BrowsePath: return "Browse path";
  }
  // Reached when a number outside the enumerators has been cast to Notation, as can happen with a
  // stored mode.
  return "Namespace index";
}

}  // namespace lumvar::app::shell::items

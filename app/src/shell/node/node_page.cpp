/*
 * Draws the page of one node, with its Attributes, References and, for a method, Call tabs, and
 * keeps its data coming. Drawing sends no read itself: it queues a ReadNode action,
 * apply_read_node starts the read, and node_frame_step merges the engine's answers into app.nodes,
 * where the page finds them on a later frame. The page shows a placeholder until that view is
 * ready. Tab and row selections live in the UI memory, one entry per server and node, and are
 * loaded before the tabs are drawn and stored at the end.
 */
#include "lumvar/app/shell/node/node_page.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/node/inspector_sections.hpp"
#include "lumvar/app/shell/node/learned_paths.hpp"
#include "lumvar/app/shell/node/notation.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::node {

using ui_kit::Color32;
using ui_kit::FontId;

// Does nothing when the action cannot be carried out, whether for the fixture, a stopped engine, a
// missing connection or a text that is not a NodeId. The page has its own placeholders for such
// cases.
void apply_read_node(App& app, const action::ReadNode& a) {
  if (app.fixture() || !app.engine_running()) return;
  const auto conn = explore::live_conn(app, a.server);
  if (!conn) return;
  auto id = opc_core::parse_node_id_text(a.node_text);
  if (!id) return;
  // The node class the engine may already know from browsing; 0, Unspecified, tells read_node that
  // it is not known.
  std::uint8_t cached = 0;
  app.live->shared->read([&](const opc_engine::EngineShared& s) {
    if (const auto* rec = s.find_record(*conn)) {
      if (const auto n = rec->nodes.find(*id); n != rec->nodes.end()) cached = static_cast<std::uint8_t>(n->second.node_class);
    }
    return 0;
  });
  // Called after the shared read has ended, because it may send commands.
  app.nodes.read_node(a.server, *conn, *id, a.again, cached, [&](opc_engine::Command c) { return app.send(std::move(c)); });
}

// Runs once per frame: merges new answers for views with reads under way, then sends the follow-up
// commands that the merge produced.
void node_frame_step(App& app) {
  if (!app.engine_running()) return;
  std::vector<opc_engine::Command> out;
  // Only stores the command and reports success, so merge can ask for more while shared state is
  // being read, without sending under that read.
  const CommandSink collect = [&](opc_engine::Command c) {
    out.push_back(std::move(c));
    return true;
  };
  bool waiting = false;
  for (const auto& v : app.live->views) {
    if (!app.nodes.has_pending(v.key)) continue;
    app.live->shared->read([&](const opc_engine::EngineShared& s) { return app.nodes.merge(v.key, v.conn, s, collect); });
    // Asked again after the merge, which may have settled the last pending read of this view.
    waiting |= app.nodes.has_pending(v.key);
  }
  // Sent once the shared state is no longer read.
  for (auto& c : out) (void)app.send(std::move(c));
  // An answer wakes the window; a read that gets none must still reach its deadline.
  if (waiting) app.repaint_after(1.0);
}

Color32 style_colour(Style s, const ui_kit::Palette& pal) {
  switch (s) {
    case Style::Plain: return pal.text;
    case Style::Number: return pal.dark ? Color32::rgb(42, 172, 184) : Color32::rgb(23, 80, 235);
    case Style::Keyword: return pal.dark ? Color32::rgb(207, 142, 109) : Color32::rgb(0, 51, 179);
    case Style::Quoted: return pal.dark ? Color32::rgb(106, 171, 115) : Color32::rgb(6, 125, 23);
    case Style::Faint: return pal.text_faint;
    case Style::Bad: return pal.danger;
    case Style::Uncertain: return pal.warning;
    // Takes Style::Good, and also a value outside the enum, which value_text_style's number could
    // otherwise turn into no colour at all.
    default: return pal.success;
  }
}

// Draws the segments on one line, each in its own colour, cut at `right`.
void segments(ImDrawList* dl, const FontId& f, ImVec2 at, float right, const std::vector<TextSegment>& segs,
              const ui_kit::Palette& pal) {
  float x = at.x;
  for (const auto& s : segs) {
    const std::string shown = paint::elide(f, s.text, right - x);
    paint::text(dl, f, ImVec2(x, at.y), style_colour(s.style, pal), shown);
    x += paint::measure(f, shown).x;
    // A shorter result means this segment was cut, so the room is used up and the rest would land
    // past the edge.
    if (shown.size() != s.text.size()) break;
  }
}

namespace {

// Heights in pixels of the tab band, the summary bar, the column titles and one grid row. The
// inspector's reserved page height is built from the last three, so it follows a change here.
constexpr float kHeader = 38, kSummary = 32, kGridHeader = 30, kRow = 24;

// Kept in the UI memory between frames. An empty tab means the user has not chosen one, and the
// page then opens on Attributes.
struct NodeTabState {
  std::size_t attribute_selection = 0;
  std::size_t reference_selection = 0;
  std::optional<std::uint8_t> tab;
};

// The class is a position in this table, not the bit value the OPC UA standard sends: Method is 3
// here and 4 there. The checks on node_class further down use the same numbering.
std::string_view class_name(std::uint8_t c) {
  static constexpr std::string_view names[] = {"Unspecified", "Object",       "Variable",      "Method",  "ObjectType",
                                               "VariableType", "ReferenceType", "DataType",      "View"};
  // The clamp keeps an unexpected class number from indexing past the nine names.
  return names[std::min<std::uint8_t>(c, 8)];
}

char32_t class_glyph(std::uint8_t c) {
  switch (c) {
    case 2: return 0xE17F;
    case 3: return 0xE22D;
    case 4: case 5: case 6: return 0xE529;
    case 7: return 0xE36A;
    case 0: case 1: return 0xE061;
    default: return 0xE0BA;
  }
}

// Draws an icon and a label and returns whether it was pressed. The hover state comes from the hit
// test, which therefore runs before anything is painted. Callers that reuse an id string have to
// push an id of their own around the call.
bool button(const char* id, ImDrawList* dl, ImVec2 a, ImVec2 b, std::string_view label, char32_t g,
            const ui_kit::Palette& pal, bool active = false) {
  bool hovered = false;
  const bool clicked = paint::hit(id, a, b, &hovered);
  if (active || hovered) paint::fill(dl, a, b, active ? pal.selection : pal.hover, 6);
  const float mid = (a.y + b.y) / 2;
  float x = a.x + 8;
  if (g) {
    const std::string gt = paint::glyph_text(g);
    const ImVec2 gm = paint::measure(ui_kit::font_icons(14), gt);
    paint::text(dl, ui_kit::font_icons(14), ImVec2(x, mid - gm.y / 2), active ? pal.text : pal.text_muted, gt);
    x += gm.x + 6;
  }
  const ImVec2 m = paint::measure(FontId::proportional(13), label);
  paint::text(dl, FontId::proportional(13), ImVec2(x, mid - m.y / 2), active ? pal.text : pal.text_muted, label);
  return clicked;
}

// Has to agree with the layout in button: 8 of padding at either side makes the 16, and 6
// separates icon and label. An icon 14 wide with a label 50 wide gives 16 + 14 + 6 + 50 = 86. A
// change to one needs the same change in the other.
float button_width(std::string_view label, char32_t g) {
  return 16 + (g ? paint::measure(ui_kit::font_icons(14), paint::glyph_text(g)).x + 6 : 0) +
         paint::measure(FontId::proportional(13), label).x;
}

// Draws the count, its word and a summary from left to right and returns the y below the bar. The
// button appears only when both its label and the `pressed` pointer are given; otherwise `pressed`
// is left untouched.
float summary_bar(ImDrawList* dl, ImVec2 min, float right, std::size_t count, std::string_view word,
                  std::string_view summary, const char* button_label, bool* pressed, const ui_kit::Palette& pal) {
  const float mid = min.y + kSummary / 2;
  paint::hline(dl, min.x, right, min.y + kSummary - 1, separator(pal));
  float x = min.x + 12;
  const std::string n = fmt::format("{}", count);
  const float h = paint::measure(FontId::proportional(12), "A").y;
  paint::text(dl, FontId::proportional(12), ImVec2(x, mid - h / 2), pal.text, n);
  x += paint::measure(FontId::proportional(12), n).x + 4;
  paint::text(dl, FontId::proportional(12), ImVec2(x, mid - h / 2), pal.text_muted, word);
  x += paint::measure(FontId::proportional(12), word).x + 12;
  paint::text(dl, FontId::proportional(12), ImVec2(x, mid - h / 2), pal.text_muted, summary);
  if (button_label && pressed) {
    // Measured first because the button is placed from the right edge, ending 10 short of it.
    const float w = button_width(button_label, 0xE145);
    *pressed = button("##summary-button", dl, ImVec2(right - 10 - w, mid - 12), ImVec2(right - 10, mid + 12),
                      button_label, 0xE145, pal);
  }
  return min.y + kSummary;
}

// Widths are in pixels. The `right` flag moves only the title; the cell callback has to align its
// own content to match.
struct Column {
  std::string_view title;
  float width;
  bool right = false;
};

// A grid's header and its rows, laying out only the rows in view; answers the clicked row.
template <class Cell>
std::optional<std::size_t> grid(const char* id, ImVec2 min, ImVec2 max, std::vector<Column> cols, std::size_t flex,
                                std::size_t count, std::size_t selected, Cell&& cell) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float sum = 0;
  for (const auto& c : cols) sum += c.width;
  // The flex column takes the width the others leave. The attribute columns sum to 674, so in a
  // grid 1000 wide the value column grows by 326 to 626. A narrower grid shrinks nothing, and the
  // columns on the right run out of view.
  cols[flex].width += std::max(0.0f, (max.x - min.x) - sum);
  float x = min.x;
  for (const auto& c : cols) {
    const ImVec2 m = paint::measure(ui_kit::font_medium(11), c.title);
    const float tx = c.right ? x + c.width - 10 - m.x : x + 10;
    paint::text(dl, ui_kit::font_medium(11), ImVec2(tx, min.y + kGridHeader / 2 - m.y / 2), pal.text_muted, c.title);
    x += c.width;
  }
  paint::hline(dl, min.x, max.x, min.y + kGridHeader - 1, separator(pal));
  std::optional<std::size_t> clicked;
  ImGui::SetCursorScreenPos(ImVec2(min.x, min.y + kGridHeader));
  // Spacing between items would add to the row height and put the rows out of step with the kRow
  // the clipper counts with.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // ImGui reads a child size of zero or less as relative to the space left, so both sides are held
  // to at least 1. EndChild is due whatever BeginChild returns, which is why it stands outside the
  // block.
  if (ImGui::BeginChild(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y - kGridHeader)), false)) {
    // The child has a draw list of its own; painting the rows there clips them to the scrolled
    // area.
    ImDrawList* cdl = ImGui::GetWindowDrawList();
    ImGuiListClipper clipper;
    // Given a fixed row height, the clipper works out the visible range without measuring a row,
    // so a long list costs only what is on screen.
    clipper.Begin(static_cast<int>(count), kRow);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const ImVec2 a = ImGui::GetCursorScreenPos();
        const ImVec2 b(a.x + std::max(1.0f, ImGui::GetContentRegionAvail().x), a.y + kRow);
        // The row's index sets its "##row" hit area apart from the other rows.
        ImGui::PushID(i);
        bool hovered = false;
        if (paint::hit("##row", a, b, &hovered)) clicked = static_cast<std::size_t>(i);
        ImGui::PopID();
        // The selected fill wins over the hover fill, so the selected row looks the same under the
        // mouse.
        if (static_cast<std::size_t>(i) == selected) {
          paint::fill(cdl, a, b, pal.dark ? Color32::rgb(37, 50, 74) : Color32::rgb(232, 238, 253));
        } else if (hovered) {
          paint::fill(cdl, a, b, pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250));
        }
        float cx = a.x;
        for (std::size_t c = 0; c < cols.size(); ++c) {
          // The callback gets the row, the column and the cell's rectangle, and paints without
          // moving ImGui's cursor.
          cell(cdl, static_cast<std::size_t>(i), c, ImVec2(cx, a.y), ImVec2(cx + cols[c].width, b.y));
          cx += cols[c].width;
        }
        // Sets the next row's start by hand, exactly kRow lower, whatever the hit test did to the
        // cursor.
        ImGui::SetCursorScreenPos(ImVec2(a.x, b.y));
      }
    }
    clipper.End();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return clicked;
}

// The node inspector's body at `min`, `width` wide; returns the height it drew.
float inspector_body(ImDrawList* dl, ImVec2 min, float width, const NodeView& v, const std::array<std::string, 3>& texts,
                     std::uint8_t notation, std::optional<CopyRequest>& copy, const ui_kit::Palette& pal) {
  const NodeAttributes& a = v.attributes;
  // Decided by the value the read returned, not by the node class. A node without a value gets the
  // Type section in place of DataValue, Properties and Access.
  const bool variable = a.value.has_value();
  float y = min.y + 4;
  y = node_id_inspector_section(dl, min, width, y, v.node.namespace_index, texts, notation, copy, pal, true);
  if (variable) {
    y = data_value_inspector_section(dl, min, width, y, *a.value, pal);
    // Minimum sampling and Historizing belong to the Properties section, so without property rows
    // they are left out too.
    if (!a.property_rows.empty()) {
      y = inspector_section_header(dl, min, width, y, "Properties", a.type_definition.value_or(""), pal);
      for (const auto& p : a.property_rows) y = inspector_field_row(dl, min, width, y, p.label, p.segments, pal);
      if (a.minimum_sampling_ms) {
        const double ms = *a.minimum_sampling_ms;
        y = inspector_field_row(dl, min, width, y, "Minimum sampling",
                      ms > 0 ? std::vector<TextSegment>{{opc_core::format_double(ms) + " ms", Style::Plain}}
                             : std::vector<TextSegment>{{"0 ", Style::Plain}, {"as fast as the server can", Style::Faint}},
                      pal);
      }
      y = inspector_field_row(dl, min, width, y, "Historizing", {{a.historizing ? "true" : "false", Style::Plain}}, pal);
    }
    if (a.access_known) {
      y = inspector_section_header(dl, min, width, y, "Access", "AccessLevel \xC2\xB7 UserAccessLevel", pal);
      for (const auto& [label, bits] : {std::pair{"AccessLevel", a.access_level}, std::pair{"UserAccessLevel", a.user_access_level}}) {
        y = inspector_field_row(dl, min, width, y, label,
                      {{fmt::format("{}", static_cast<int>(bits)), Style::Plain}, {" " + access_level_text(bits), Style::Faint}},
                      pal);
      }
      if (a.access_level != a.user_access_level) {
        // Keeps the bits the node grants and the session lacks. With AccessLevel 3 and
        // UserAccessLevel 1, 3 & ~1 leaves 2, so the note names only writing.
        const std::uint8_t more = a.access_level & static_cast<std::uint8_t>(~a.user_access_level);
        y = details::note(dl, min.x, min.x + width, y,
                          Note{U'\uE468',
                               false,
                               {{"The node allows more than ", false},
                                {"this session", true},
                                {fmt::format(" may do: {}.", access_level_text(more)), false}}},
                          pal);
      }
    }
  } else {
    if (a.description && !a.description->empty()) {
      y += 6;
      paint::text(dl, ui_kit::font_semibold(13), ImVec2(min.x + 12, y), pal.text, *a.description, width - 24);
      // Measured with the same font and wrap width as the drawing above, so the next section
      // starts below the last wrapped line.
      y += paint::measure(ui_kit::font_semibold(13), *a.description, width - 24).y;
    }
    y = inspector_section_header(dl, min, width, y, "Type", "", pal);
    y = inspector_field_row(dl, min, width, y, "TypeDefinition", {{a.type_definition.value_or("\xE2\x80\x94"), Style::Plain}}, pal);
    y = inspector_field_row(dl, min, width, y, "Children",
                  {{a.children ? fmt::format("{}", *a.children) : std::string("\xE2\x80\x94"), Style::Plain}}, pal);
  }
  // Turns the final y back into a height and adds 10 of margin below the last row.
  return y + 10 - min.y;
}

// The node in the kit's inspector panel; returns the page's remaining rectangle.
ImRect inspector(App& app, ImVec2 min, ImVec2 max, const tab::Node& t, const NodeView& v,
                 const std::array<std::string, 3>& texts, std::uint8_t notation, const ui_kit::Palette& pal) {
  const NodeAttributes& a = v.attributes;
  const bool variable = a.value.has_value();
  PageInspector in;
  // The id names the server but not the node, so nodes of one server share whatever is kept under
  // it.
  in.id = "node-inspector" + t.server;
  // The summary bar, then the attributes grid.
  keep_page_content(in.id, min.y, min.y + kSummary + kGridHeader + kRowsKeptInView * kRow);
  in.title = a.display_name;
  in.subtitle = std::string(variable ? std::string_view("Value") : class_name(a.node_class));
  in.copy_text = texts[1];
  // Filled by the body callback while page_inspector runs, and read after it returns. The callback
  // holds references to locals of this function, so `in` must not be kept beyond the call.
  std::optional<CopyRequest> copy;
  in.body = [&](ImDrawList* dl, ImVec2 at, float width) {
    return inspector_body(dl, at, width, v, texts, notation, copy, pal);
  };
  if (variable) {
    in.foot = std::pair{std::string("Read with MaxAge 0"),
                        v.round_trip_ms ? fmt::format("{:.0f} ms", *v.round_trip_ms) : std::string()};
  }
  const auto r = page_inspector(min, max, in);
  // The panel's own copy button and the buttons beside the notations report separately, so both
  // are checked. Queued actions run outside the drawing.
  if (r.copied) app.queue(action::CopyText{texts[1], "NodeId (Namespace URI)"});
  if (copy) app.queue(action::CopyText{copy->text, copy->label});
  return r.rest;
}

// Shows the node's attributes as a grid next to the inspector, which reads the same view. The
// selection is changed through `st`, and the page stores that after the tab is drawn.
void attributes_tab(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const tab::Node& t, const NodeView& v,
                    NodeTabState& st, std::span<const std::string> ns, const BrowsePathIndex& paths,
                    const ui_kit::Palette& pal) {
  const NodeAttributes& a = v.attributes;
  std::string summary = fmt::format("one Read, {} ReadValueIds", v.read_value_id_count);
  if (v.round_trip_ms) summary += fmt::format(" \xC2\xB7 {:.0f} ms", *v.round_trip_ms);
  // A path already in the joined index is passed on as it is; only a missing one makes
  // browse_path_card ask the server.
  const auto known = paths.find(v.node);
  // The order is fixed by the inspector's labels: index form, URI form, browse path. Entry 1 is
  // also the one the panel copies.
  const std::array<std::string, 3> texts{
      node_id_display_text(ns, v.node, nullptr, 0), node_id_notation_text(ns, paths, v.node, 1),
      browse_path_card(app, t.server, v.node, known == paths.end() ? nullptr : &known->second)};
  const std::uint8_t notation = app.nav.node_id_mode;
  // The inspector first, so the attributes take what the panel leaves.
  const ImRect rest = inspector(app, min, max, t, v, texts, notation, pal);
  const float inspector_left = rest.Max.x;
  const float bottom = rest.Max.y;
  bool again = false;
  const float top = summary_bar(dl, min, inspector_left, a.attribute_rows.size(), "attributes", summary, "Read again",
                                &again, pal);
  if (again) app.queue(action::ReadNode{t.server, t.node_text, true});
  // A new read can return fewer rows than before, so the stored selection is brought back into
  // range. The empty check matters because size() - 1 would wrap round to a huge number at zero.
  if (!a.attribute_rows.empty()) st.attribute_selection = std::min(st.attribute_selection, a.attribute_rows.size() - 1);
  const auto clicked = grid(
      "attrs-grid", ImVec2(min.x, top), ImVec2(inspector_left, bottom),
      {{"id", 44, true}, {"attribute", 200}, {"value", 300}, {"type", 130}}, 2, a.attribute_rows.size(),
      st.attribute_selection, [&](ImDrawList* cdl, std::size_t i, std::size_t c, ImVec2 ca, ImVec2 cb) {
        const AttributeRow& r = a.attribute_rows[i];
        switch (c) {
          case 0:
            paint::text_right(cdl, ui_kit::font_mono(12.5f), cb.x - 10, (ca.y + cb.y) / 2, pal.text_faint,
                              fmt::format("{}", r.attribute_id));
            break;
          case 1:
            paint::text(cdl, FontId::proportional(12), ImVec2(ca.x + 10, centre_y(FontId::proportional(12), ca.y, kRow)),
                        pal.text, paint::elide(FontId::proportional(12), r.name, cb.x - ca.x - 20));
            break;
          case 2: {
            std::vector<TextSegment> segs;
            // A value that is itself a NodeId is written in the notation chosen for the window,
            // ahead of any other segments.
            if (r.value_node) segs.push_back({node_id_notation_text(ns, paths, *r.value_node, notation), Style::Plain});
            segs.insert(segs.end(), r.value_segments.begin(), r.value_segments.end());
            const FontId mono = ui_kit::font_mono(12.5f);
            const ImVec2 at(ca.x + 10, centre_y(mono, ca.y, kRow));
            // What the page left out of a Value is said before the elements it kept, in its lead
            // ("(the first 1000 of 100000 elements)") that keeps its room while the elements are
            // cut; the whole note, with why, in the cell's tooltip.
            if (r.attribute_id == static_cast<std::uint8_t>(opc_engine::AttributeId::Value) && v.value_cut && !segs.empty()) {
              // Relies on the note about the cut being the last segment. It is copied, not
              // referenced, because pop_back destroys the original and `lead` goes on viewing its
              // text.
              const TextSegment note = segs.back();
              segs.pop_back();
              std::string_view lead = note.text;
              while (!lead.empty() && lead.front() == ' ') lead.remove_prefix(1);
              const auto why = lead.find(": ");
              // Cuts the reason off after the colon and closes the bracket again: "(the first 10
              // of 50 elements: too long)" becomes "(the first 10 of 50 elements)". A note without
              // ": " stays whole.
              const std::string brief = why == std::string_view::npos ? std::string(lead) : std::string(lead.substr(0, why)) + ")";
              // Limited to the cell's width, so in a narrow column the note is cut at the edge
              // instead of running into the type column.
              const float note_w = std::min(paint::measure(mono, brief).x, cb.x - 10 - at.x);
              segments(cdl, mono, at, at.x + note_w, {{brief, note.style}}, pal);
              segments(cdl, mono, ImVec2(at.x + note_w + 8, at.y), cb.x - 10, segs, pal);
              // The tooltip puts the elements first and the note last, the order the segments came
              // in.
              std::string whole;
              for (const auto& s : segs) whole += s.text;
              whole += note.text;
              const bool hovered = ImGui::IsMouseHoveringRect(ca, cb) && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
              paint::tooltip(ca, cb, hovered, whole);
              break;
            }
            segments(cdl, mono, at, cb.x - 10, segs, pal);
            break;
          }
          default:
            paint::text(cdl, FontId::proportional(12), ImVec2(ca.x + 10, centre_y(FontId::proportional(12), ca.y, kRow)),
                        pal.text_faint, paint::elide(FontId::proportional(12), r.type_text, cb.x - ca.x - 20));
            break;
        }
      });
  // Applied after the grid is drawn, so the highlight moves on the next frame.
  if (clicked) st.attribute_selection = *clicked;
}

// Shows the browsed references, or a placeholder while none are loaded. It changes only the
// selection in `st`.
void references_tab(ImDrawList* dl, ImVec2 min, ImVec2 max, const tab::Node& t, const NodeView& v, NodeTabState& st,
                    std::span<const std::string> ns, const BrowsePathIndex& paths, std::uint8_t notation,
                    const ui_kit::Palette& pal) {
  const ReferencesState& r = v.references;
  // An error counts only when nothing was loaded; references that are already there stay on show.
  if (r.error && !r.loaded) {
    paint::empty_state(dl, min, max, 0xE084, *r.error, "The references could not be browsed.");
    return;
  }
  if (!r.loaded) {
    paint::empty_state(dl, min, max, 0xE145, "Browsing the references", "");
    return;
  }
  const float top = summary_bar(dl, min, max.x, r.references.size(), "references",
                                "Browse \xC2\xB7 BrowseDirection Both \xC2\xB7 ResultMask 63", nullptr, nullptr, pal);
  // The same guard as for the attributes: the list can shrink between browses, and an empty one
  // must not reach size() - 1.
  if (!r.references.empty()) st.reference_selection = std::min(st.reference_selection, r.references.size() - 1);
  // Node and server are part of the id, so each list has a child window, and with it a scroll
  // position, of its own.
  const std::string id = fmt::format("refs-{}-{}", node_id_index_text(v.node), t.server);
  const auto clicked = grid(
      id.c_str(), ImVec2(min.x, top), max,
      {{"reference", 190}, {"direction", 90}, {"target", 260}, {"node", 300}, {"class", 110}}, 3, r.references.size(),
      st.reference_selection, [&](ImDrawList* cdl, std::size_t i, std::size_t c, ImVec2 ca, ImVec2 cb) {
        const opc_engine::ReferenceEntry& e = r.references[i];
        const auto cls = static_cast<std::uint8_t>(e.node_class);
        const float w = cb.x - ca.x - 20;
        switch (c) {
          case 0:
            paint::text(cdl, ui_kit::font_mono(12.5f), ImVec2(ca.x + 10, centre_y(ui_kit::font_mono(12.5f), ca.y, kRow)),
                        pal.text, paint::elide(ui_kit::font_mono(12.5f), e.reference_type_name, w));
            break;
          case 1:
            paint::text(cdl, FontId::proportional(12), ImVec2(ca.x + 10, centre_y(FontId::proportional(12), ca.y, kRow)),
                        pal.text_faint, e.is_forward ? "forward" : "inverse");
            break;
          case 2: {
            // The icon is centred on x + 17 and the name starts at x + 30, so the names line up
            // although the icons differ in width.
            const std::string g = paint::glyph_text(class_glyph(cls));
            const ImVec2 gm = paint::measure(ui_kit::font_icons(12), g);
            paint::text(cdl, ui_kit::font_icons(12), ImVec2(ca.x + 17 - gm.x / 2, (ca.y + cb.y) / 2 - gm.y / 2),
                        pal.text_muted, g);
            paint::text(cdl, FontId::proportional(12), ImVec2(ca.x + 30, centre_y(FontId::proportional(12), ca.y, kRow)),
                        pal.text, paint::elide(FontId::proportional(12), e.display_name.text.value_or(""), w - 20));
            break;
          }
          case 3:
            paint::text(cdl, ui_kit::font_mono(12.5f), ImVec2(ca.x + 10, centre_y(ui_kit::font_mono(12.5f), ca.y, kRow)),
                        pal.text_faint,
                        paint::elide(ui_kit::font_mono(12.5f), node_id_notation_text(ns, paths, e.node_id, notation), w));
            break;
          default:
            paint::text(cdl, FontId::proportional(12), ImVec2(ca.x + 10, centre_y(FontId::proportional(12), ca.y, kRow)),
                        pal.text_faint, class_name(cls));
            break;
        }
      });
  if (clicked) st.reference_selection = *clicked;
}

}  // namespace

// Goes through the reasons why nothing can be shown, from an unknown server to a failed read, and
// returns at the first that applies. Below those checks the view is loaded and is used without
// further tests.
void node_page(App& app, ImVec2 min, ImVec2 max, const tab::Node& t) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ServerEntry* server = find_server(app.servers, t.server);
  // The server may have left the list while its tab is still open; the page then stays blank.
  if (!server) return;
  const auto id = opc_core::parse_node_id_text(t.node_text);
  if (!id) {
    paint::empty_state(dl, min, max, 0xE084, "Bad NodeId", fmt::format("{} is not a NodeId.", t.node_text));
    return;
  }
  if (server->not_ready) {
    paint::empty_state(dl, min, max, 0xE45C, fmt::format("{} is not connected", server->name),
                       "A node is read through an active session.");
    return;
  }
  const NodeView* v = app.nodes.view(t.server, *id);
  if (!v) {
    // Queued, not run here, so app.nodes does not change in the middle of drawing. The false marks
    // a first read, where the buttons pass true to read again.
    app.queue(action::ReadNode{t.server, t.node_text, false});
    paint::empty_state(dl, min, max, 0xE145, "Reading the node", t.node_text);
    return;
  }
  if (v->state == ViewState::Loading) {
    paint::empty_state(dl, min, max, 0xE145, "Reading the node", t.node_text);
    return;
  }
  // A failed read is not repeated by itself; it waits for the button, which keeps a node that
  // cannot be read from being asked for on each frame.
  if (v->state == ViewState::Failed) {
    if (paint::empty_state_button(dl, min, max, 0xE084, v->failure,
                                  node::failure_note(*v, t.node_text),
                                  "Read again", "node-read-again-" + t.server + t.node_text)) {
      app.queue(action::ReadNode{t.server, t.node_text, true});
    }
    return;
  }
  const ImGuiID state_id = ui_kit::id_of(fmt::format("node-tab-{}-{}", t.server, t.node_text));
  // A working copy: clicks change it during the frame, and it is written back on the last line. A
  // return added between the two would lose them.
  NodeTabState st = ui_kit::memory().get<NodeTabState>(state_id).value_or(NodeTabState{});
  // A method has a third tab, Call; every class opens on its attributes.
  const bool method = v->attributes.node_class == 3;
  const std::uint8_t tab_count = method ? 3 : 2;
  // A stored tab can outlive its node class. If Call, 2, was chosen and a new read no longer says
  // Method, the count is 2 and the page falls back to Attributes.
  const std::uint8_t current = st.tab.value_or(0) >= tab_count ? 0 : st.tab.value_or(0);
  const explore::SpaceState::CacheEntry& entry = explore::cache_for(app, t.server);
  // Paths the server told of nodes the tree has not reached (opened from the search, say), over
  // the tree's own: the two are joined again only when either changed, never on every frame.
  const ConnectionView* view = app.live ? app.live->view(t.server) : nullptr;
  const BrowsePathIndex& paths = explore::joined_paths(app.node_paths, entry.cache, view ? &view->paths : nullptr);
  // Header band: the tabs, the node's path, the actions.
  paint::hline(dl, min.x, max.x, min.y + kHeader - 1, separator(pal));
  float x = min.x + 10;
  const float mid = min.y + kHeader / 2;
  static constexpr std::pair<std::string_view, char32_t> tabs[] = {
      {"Attributes", 0xE58A}, {"References", 0xE156}, {"Call", 0xE13C}};
  for (std::uint8_t i = 0; i < tab_count; ++i) {
    const float w = button_width(tabs[i].first, tabs[i].second);
    ImGui::PushID(i);
    // `current` was fixed before this loop, so a click stores the new tab and the page changes to
    // it on the next frame.
    if (button("##node-tab", dl, ImVec2(x, mid - 13), ImVec2(x + w, mid + 13), tabs[i].first, tabs[i].second, pal,
               current == i)) {
      st.tab = i;
    }
    ImGui::PopID();
    x += w + 2;
  }
  const bool narrow = max.x - min.x < 760;
  // The actions at the band's right end, in this order: Copy NodeId always; for a Variable,
  // Add to the connection's first data subscription and History when the node keeps one.
  const bool variable = v->attributes.node_class == 2;
  // Points into the server's list and is used only within this frame. Subscriptions for events and
  // those marked skip are passed over, since they take no data items from here.
  const SubscriptionEntry* add_to = nullptr;
  if (variable) {
    for (const auto& s : server->subscriptions) {
      if (!s.events && !s.skip) {
        add_to = &s;
        break;
      }
    }
  }
  // Bit 4 of AccessLevel is HistoryRead in OPC UA, so a node whose history can be read gets the
  // button even when Historizing is false.
  const bool history = variable && (v->attributes.historizing ||
                                     (v->attributes.access_known && (v->attributes.access_level & 4) != 0));
  // The id doubles as the key that tells the actions apart once one is pressed.
  struct Action {
    const char* id;
    std::string label;
    char32_t glyph;
    float width = 0;
  };
  std::vector<Action> actions;
  actions.push_back({"##copy", "Copy NodeId", 0xE09E});
  if (add_to) actions.push_back({"##add-to", fmt::format("Add to {}", add_to->name), 0xE13D});
  if (history) actions.push_back({"##history", "History", 0xE1F5});
  // Adds up the whole block first, because it is placed from the right. It starts at 12 and bx
  // takes off 8 more, so the last button ends 20 short of the page's edge.
  float block = 12;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Below 760 pixels the labels go before the widths are taken, so the block shrinks to the
    // icons.
    if (narrow) actions[i].label.clear();
    actions[i].width = button_width(actions[i].label, actions[i].glyph);
    block += actions[i].width + (i > 0 ? 4 : 0);
  }
  std::optional<std::size_t> activated;
  float bx = max.x - 8 - block;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (button(actions[i].id, dl, ImVec2(bx, mid - 13), ImVec2(bx + actions[i].width, mid + 13), actions[i].label,
               actions[i].glyph, pal)) {
      activated = i;
    }
    bx += actions[i].width + 4;
  }
  if (activated) {
    // Compared by id and not by position, because the list varies: without a subscription to add
    // to, History moves from place 2 to place 1.
    const std::string_view which = actions[*activated].id;
    if (which == "##history") {
      app.queue(action::OpenHistory{t.server, t.node_text});
    } else if (which == "##copy") {
      app.queue(action::CopyText{node_id_notation_text(entry.namespaces, paths, *id, 1), "NodeId (Namespace URI)"});
    } else if (add_to) {
      app.queue(action::AddNodeToSubscription{t.server, t.node_text, v->attributes.display_name, add_to->sub});
    }
  }
  // The space between the tabs and the actions, less 8 at the left. With 80 or less the path is
  // left out, as only a few letters would fit.
  const float room = max.x - 8 - block - (x + 8);
  if (room > 80) {
    const std::string path_text = node_id_notation_text(entry.namespaces, paths, *id, 2);
    paint::text(dl, ui_kit::font_mono(11), ImVec2(x + 8, mid - paint::measure(ui_kit::font_mono(11), "A").y / 2),
                pal.text_faint, paint::elide(ui_kit::font_mono(11), path_text, room));
  }
  const ImVec2 body(min.x, min.y + kHeader);
  if (current == 2) {
    const auto& refs = v->references;
    // References that are not loaded are passed as nullopt, so the Call tab can tell "not browsed
    // yet" from "browsed and empty".
    write::method_call_tab(app, body, max, t.server, *id, v->attributes.display_name,
                           refs.loaded ? std::optional(refs.references) : std::nullopt);
  } else if (current == 1) {
    references_tab(dl, body, max, t, *v, st, entry.namespaces, paths, app.nav.node_id_mode, pal);
  } else {
    attributes_tab(app, dl, body, max, t, *v, st, entry.namespaces, paths, pal);
  }
  // Stores the tab and the selections that the tab functions changed through `st`; the next frame
  // starts from them.
  ui_kit::memory().set(state_id, st);
}

}  // namespace lumvar::app::shell::node

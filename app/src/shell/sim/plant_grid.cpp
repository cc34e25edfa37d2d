/*
 * Builds and draws the table of the simulator's variables, one row for each with its value, status
 * colour and a short text on how the value arises. bench_node_rows copies everything it needs into
 * plain strings while it holds the address space lock, and plant_grid later draws from those rows
 * alone, without touching the server. The text helpers turn signal models and variants into what
 * the cells show. Drawing uses fixed 24 pixel rows and one set of column widths, which the header,
 * the cells and the separators share.
 */
#include "lumvar/app/shell/sim/plant_grid.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "opc_engine/sim/nodes.hpp"
#include "opc_engine/sim/server.hpp"
#include "tarnwick/nodes/node.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::sim {

namespace model = opc_engine::sim;
using ui_kit::Color32;
using ui_kit::FontId;

// Rounds to two decimals, then strips zeros and a bare point: 12.50 gives "12.5" and 100.00 gives
// "100", because stripping zeros stops at the point. A tiny negative such as -0.001 would end as
// "-0", hence the last test.
std::string trim_number_text(double v) {
  std::string s = fmt::format("{:.2f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

std::string generator_text(const model::SignalModel& m) {
  struct Text {
    std::string operator()(const model::Sine& s) const {
      return fmt::format("sine {} \xC2\xB1{} / {} s{}", trim_number_text(s.mean), trim_number_text(s.amplitude),
                         trim_number_text(s.period_s), s.noise > 0 ? " + noise " + trim_number_text(s.noise) : "");
    }
    std::string operator()(const model::SineWhileRunning& s) const {
      return fmt::format("sine {} \xC2\xB1{} / {} s while running", trim_number_text(s.mean),
                         trim_number_text(s.amplitude), trim_number_text(s.period_s));
    }
    std::string operator()(const model::RunningFlag&) const { return "Start and Stop"; }
    std::string operator()(const model::BackwashFlag&) const { return "StartBackwash"; }
    std::string operator()(const model::HourCounter& h) const {
      return fmt::format("{} h + hours since start", trim_number_text(h.base_hours));
    }
    std::string operator()(const model::Fixed&) const { return "static"; }
    std::string operator()(const model::Setpoint&) const { return "written value"; }
  };
  return std::visit(Text{}, m);
}

// get_if matches the exact type and does not convert, so each type to be shown needs its own line.
// Anything else, like an absent or empty value, shows as "-".
std::string plant_value_text(const std::optional<tarnwick_types::Variant>& value) {
  if (!value || value->is_empty()) return "-";
  if (const auto* b = value->get_if<bool>()) return *b ? "true" : "false";
  if (const auto* u = value->get_if<std::uint16_t>()) return fmt::format("{}", *u);
  if (const auto* u = value->get_if<std::uint32_t>()) return fmt::format("{}", *u);
  if (const auto* f = value->get_if<float>()) return fmt::format("{:.2f}", *f);
  if (const auto* d = value->get_if<double>()) return fmt::format("{:.2f}", *d);
  if (const auto* i = value->get_if<std::int32_t>()) return fmt::format("{}", *i);
  return "-";
}

namespace {

std::string_view type_name(model::PlantValueType t) {
  switch (t) {
    case model::PlantValueType::Double: return "Double";
    case model::PlantValueType::Float: return "Float";
    case model::PlantValueType::Boolean: return "Boolean";
    case model::PlantValueType::UInt16: return "UInt16";
    case model::PlantValueType::UInt32: return "UInt32";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new one is not handled.
  return "";
}

}  // namespace

BenchNodeRow bench_node_row(const model::PlantVariable& v, const tarnwick_types::DataValue* value) {
  BenchNodeRow r;
  r.name = std::string(v.name);
  const auto dot = v.tag.rfind('.');
  // The detail is the tag up to its last dot: "A.B.C" gives "A.B". A tag without a dot leaves it
  // empty.
  if (dot != std::string::npos) r.detail = v.tag.substr(0, dot);
  const std::uint16_t ns = v.node_id.namespace_index;
  // The usual NodeId notation omits the namespace when it is 0.
  r.node_id = ns == 0 ? "s=" + v.tag : fmt::format("ns={};s={}", ns, v.tag);
  r.type_name = std::string(type_name(v.value_type));
  if (v.unit) r.unit = std::string(v.unit->display);
  r.value = value ? plant_value_text(value->value) : "-";
  r.generator = generator_text(v.model);
  // A missing value or status counts as 0, which is Good, so the row keeps the normal text colour.
  r.status = value && value->status ? value->status->bits() : 0;
  r.writable = v.writable;
  return r;
}

std::vector<BenchNodeRow> bench_node_rows(model::SimControl& control) {
  std::vector<BenchNodeRow> rows;
  control.with_instance([&](const model::ServerInstance* instance) {
    const auto* manager = instance ? instance->node_manager().get() : nullptr;
    // With no instance, or one whose nodes or address space are not there yet, the result is an
    // empty list.
    if (!manager || !manager->nodes() || !manager->address_space()) return;
    const auto& space = *manager->address_space();
    // Held for the whole loop, because the rows read node values in place through pointers into
    // the address space.
    std::shared_lock lock(space.mutex);
    for (const auto& v : manager->nodes()->variables()) {
      const auto* node = space.space.find_node(v.node_id);
      const auto* variable = node ? node->get_if<tarnwick_nodes::Variable>() : nullptr;
      // A variable whose node is not found still gets its row, with "-" as the value.
      rows.push_back(bench_node_row(v, variable ? &variable->value : nullptr));
    }
  });
  return rows;
}

void plant_grid(ImVec2 min, ImVec2 max, const std::string& key, const std::vector<BenchNodeRow>& rows) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const Color32 sep = pal.dark ? Color32::rgb(47, 49, 53) : Color32::rgb(239, 240, 243);
  const Color32 hover = pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250);
  constexpr float kBase[5] = {190, 200, 62, 122, 150};
  constexpr const char* kHeads[5] = {"node", "NodeId", "type", "value", "generator"};
  // 724 is the sum of the base widths, 190 + 200 + 62 + 122 + 150, and must follow any change to
  // them. Spare width goes to the last column: in an area 1000 wide, extra is 276 and the
  // generator column gets 426. A narrower area keeps the base widths and scrolls sideways.
  const float extra = std::max(0.0f, (max.x - min.x) - 724);
  float widths[5];
  std::copy(std::begin(kBase), std::end(kBase), widths);
  widths[4] += extra;
  const float total = 724 + extra;
  ImGui::SetCursorScreenPos(min);
  // Without item spacing the rows touch, so their real pitch matches the 24 pixels given to the
  // clipper.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // ImGui reads a child size of zero or less as relative to the space left, so the size is held at
  // 1 or more.
  if (ImGui::BeginChild(("##sim-grid-" + key).c_str(), ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)),
                        false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const FontId head = FontId::proportional(11), cell = FontId::proportional(12), mono = ui_kit::font_mono(12);
    auto column_x = [&](int c) {
      float x = origin.x;
      for (int i = 0; i < c; ++i) x += widths[i];
      return x;
    };
    // Header.
    for (int c = 0; c < 5; ++c) {
      const float x = column_x(c);
      if (c == 3) {
        paint::text_right(dl, head, x + widths[c] - 10, origin.y + 12, pal.text_muted, kHeads[c]);
      } else {
        paint::text(dl, head, ImVec2(x + 10, origin.y + 12 - paint::measure(head, "A").y / 2), pal.text_muted, kHeads[c]);
      }
    }
    paint::hline(dl, origin.x, origin.x + total, origin.y + 23, sep);
    // Reserves the header's height and the full table width; the width is what makes the
    // horizontal scrollbar appear.
    ImGui::Dummy(ImVec2(total, 24));
    ImGuiListClipper clipper;
    // Only rows in view are drawn. The clipper works out positions from the fixed height, so no
    // row may be taller.
    clipper.Begin(static_cast<int>(rows.size()), 24);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const BenchNodeRow& r = rows[static_cast<std::size_t>(i)];
        const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + total, a.y + 24);
        // The hit area below uses the same "row" name each time; the index keeps the ids apart.
        ImGui::PushID(i);
        bool hovered = false;
        (void)paint::hit("row", a, b, &hovered);
        ImGui::PopID();
        if (hovered) paint::fill(dl, a, b, hover);
        // The top two bits of a status code are its severity: 0 Good, 1 Uncertain, 2 Bad.
        // 0x80000000 >> 30 is 2, which selects the danger colour.
        const std::uint32_t severity = r.status >> 30;
        const Color32 tone = severity >= 2 ? pal.danger : severity == 1 ? pal.warning : pal.text;
        const float mid = a.y + 12;
        auto cell_text = [&](int c, const FontId& f, Color32 colour, const std::string& s) {
          const float x = column_x(c);
          paint::text(dl, f, ImVec2(x + 10, mid - paint::measure(f, "A").y / 2), colour,
                      paint::elide(f, s, widths[c] - 20));
        };
        std::string node = r.name;
        cell_text(0, cell, tone, node);
        const float after = column_x(0) + 10 + paint::measure(cell, r.name).x + 6;
        // The detail follows the name by 6 pixels and is dropped when the name leaves too little
        // of the column; otherwise it is shortened to end 10 pixels before the next one.
        if (!r.detail.empty() && after < column_x(1) - 16) {
          paint::text(dl, FontId::proportional(11), ImVec2(after, mid - paint::measure(FontId::proportional(11), "A").y / 2),
                      pal.text_faint, paint::elide(FontId::proportional(11), r.detail, column_x(1) - 10 - after));
        }
        if (r.writable) {
          const std::string g = paint::glyph_text(0xE1F9);
          paint::text(dl, ui_kit::font_icons(11), ImVec2(column_x(1) - 20, mid - paint::measure(ui_kit::font_icons(11), g).y / 2),
                      pal.text_faint, g);
        }
        cell_text(1, mono, pal.text_muted, r.node_id);
        cell_text(2, cell, pal.text_muted, r.type_name);
        const std::string value = r.unit.empty() ? r.value : r.value + " " + r.unit;
        // Right-aligned against the start of column 4, which is the right edge of the value
        // column.
        paint::text_right(dl, mono, column_x(4) - 10, mid, tone, paint::elide(mono, value, widths[3] - 20));
        cell_text(4, cell, pal.text_muted, r.generator);
        paint::hline(dl, a.x, b.x, b.y - 1, sep);
        for (int c = 1; c < 5; ++c) {
          dl->AddLine(ImVec2(column_x(c) + 0.5f, a.y), ImVec2(column_x(c) + 0.5f, b.y), ui_kit::to_im_color(sep));
        }
        // Puts the cursor at the exact top of the next row, whatever the hit area did to it. The
        // empty item then tells ImGui that the content reaches this far.
        ImGui::SetCursorScreenPos(ImVec2(a.x, b.y));
        ImGui::Dummy(ImVec2(total, 0));
      }
    }
    clipper.End();
  }
  // EndChild is due even when BeginChild returned false, so it stands outside the if, as do the
  // pops that match the pushes above.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

}  // namespace lumvar::app::shell::sim

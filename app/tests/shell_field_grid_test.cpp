// The decode-tree grid that the chunk decoder and the trace inspector share, drawn in a frame and
// read back from the draw lists: a field, value or bytes text too long for its column is cut
// short by whole letters with "…", and the pointer resting on it shows the whole text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <variant>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/trace/pages.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::field_grid_test {

// The grid's scrolling rows: the child window the decoder page names "decoder-fields".
const ImDrawList* grid_rows() {
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->WasActive && std::string_view(w->Name).find("decoder-fields") != std::string_view::npos) return w->DrawList;
  }
  return nullptr;
}

std::vector<drawn::Glyph> glyphs_of(const ImDrawList* list) {
  std::vector<drawn::Glyph> out;
  for (const auto& g : drawn::glyphs()) {
    if (g.list == list) out.push_back(g);
  }
  return out;
}

TEST(FieldGrid, CutTextsEndInAnEllipsisAndShowWholeOnHover) {
  for (const ImVec2 window : {ImVec2(1440, 900), ImVec2(1100, 760)}) {
    SCOPED_TRACE(fmt::format("{}x{}", window.x, window.y));
    kit_test::Kit kit(1.0f, window);
    FakeDesktop desktop;
    auto app = make_app(desktop);
    // The start-up sample, a PublishResponse: ExtensionObjects, DiagnosticInfos and byte runs
    // wider than their columns.
    app->queue(action::OpenTab{tab::Decoder{}});
    app->apply_actions();
    run_frames(*app);
    const ImDrawList* rows = grid_rows();
    ASSERT_NE(rows, nullptr) << "the decoder shows no field grid";
    const auto drawn = glyphs_of(rows);
    ASSERT_FALSE(drawn.empty());
    std::vector<drawn::Glyph> ellipses;
    for (const auto& g : drawn) {
      EXPECT_FALSE(g.cut()) << "a letter is cut by its column's edge at x " << g.quad.Min.x << ", y " << g.quad.Min.y;
      if (g.code == 0x2026 && g.shown()) ellipses.push_back(g);
    }
    ASSERT_FALSE(ellipses.empty()) << "no text is cut with an ellipsis";
    // The bytes column, right of the header's "bytes", row by row from the top: each cell its
    // row's bytes whole, or a start of them and "…"; never bytes that stop short without a sign.
    const auto header = drawn::find_text(ImRect(ImVec2(0, 0), window), "valuebytes");
    ASSERT_TRUE(header.has_value());
    const auto bytes_head =
        drawn::find_text(ImRect(ImVec2(header->GetCenter().x, header->Min.y - 1), header->Max + ImVec2(1, 1)), "bytes");
    ASSERT_TRUE(bytes_head.has_value());
    std::vector<drawn::Glyph> column;
    for (const auto& g : drawn) {
      if (g.quad.Min.x >= bytes_head->Min.x - 1 && g.shown()) column.push_back(g);
    }
    std::vector<std::string> cells;
    for (const auto& line : drawn::lines(column)) {
      std::string cell;
      for (const auto& g : line) drawn::append_utf8(cell, g.code);
      cells.push_back(std::move(cell));
    }
    const auto& decoder = app->wire.decoder;
    const auto& message = std::get<std::vector<opc_core::PastedMessage>>(decoder.result)[decoder.selected_message];
    std::vector<std::string> whole;  // the bytes cell of each row that has one
    for (const auto& r : decoder.rows[decoder.selected_message]) {
      if (r.group || r.start >= message.bytes.size()) continue;
      const std::size_t end = std::min({r.end, r.start + 10, message.bytes.size()});
      std::string hex = trace::hex_text(std::span(message.bytes).subspan(r.start, end - r.start));
      whole.push_back(drawn::unspaced(r.end > r.start + 10 ? hex + " \xE2\x80\xA6" : hex));
    }
    ASSERT_GE(whole.size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string& c = cells[i];
      const bool cut = c.ends_with(drawn::kEllipsis) && whole[i].starts_with(c.substr(0, c.size() - drawn::kEllipsis.size()));
      EXPECT_TRUE(c == whole[i] || cut) << "row " << i << " shows " << c << " of " << whole[i];
    }

    // Rest the pointer on each of the first cut cells: its tooltip holds the letters shown before
    // the "…" and more after them.
    for (std::size_t i = 0; i < std::min<std::size_t>(ellipses.size(), 3); ++i) {
      const drawn::Glyph& e = ellipses[i];
      std::string shown;
      for (const auto& g : drawn) {
        const bool same_row = std::abs(g.quad.GetCenter().y - e.quad.GetCenter().y) < 6;
        if (same_row && g.quad.Max.x <= e.quad.Min.x + 0.5f && g.quad.Min.x > e.quad.Min.x - 30) {
          drawn::append_utf8(shown, g.code);
        }
      }
      SCOPED_TRACE("cut after " + shown);
      kit.mouse(ImVec2(e.quad.Min.x - 4, e.quad.GetCenter().y));
      run_frames(*app, 45);
      std::string tip;
      for (const auto& g : glyphs_of(ImGui::GetForegroundDrawList())) drawn::append_utf8(tip, g.code);
      EXPECT_NE(tip.find(shown), std::string::npos) << "tooltip: " << tip;
      EXPECT_GT(tip.size(), shown.size() + drawn::kEllipsis.size()) << "tooltip: " << tip;
    }
  }
}

}  // namespace lumvar::app::shell::field_grid_test

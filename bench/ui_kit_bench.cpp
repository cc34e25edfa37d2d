/*
 * Prepares the cells and the palette once, then times whole ImGui frames that draw them. Cells are
 * painted straight into rectangles worked out from their index, buttons flow through a child
 * layout, and the palette is shown after the page window has ended. NewFrame and begin_frame open
 * an iteration, end_frame and Render close it, and only then is the draw data read.
 */
#ifdef LUMVAR_BENCH_UI_KIT
// One busy frame of the application's widgets: a 2,000-cell grid, 50 buttons and the open
// command palette over 500 items. CPU only: ImGui builds its draw data, nothing is
// rendered on a GPU.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>

#include <ui_kit/context.hpp>

#include "headless_gui.hpp"
#include <ui_kit/fonts.hpp>
#include <ui_kit/format.hpp>
#include <ui_kit/palette.hpp>
#include <ui_kit/widgets.hpp>

namespace ui_kit_bench {

namespace {

using namespace ui_kit;

static void BM_UiKitBusyFrame(benchmark::State& state) {
  lumvar::bench::HeadlessGui gui(ImVec2(1600, 1000), ImVec2(400, 300));

  const Palette& pal = Palette::LIGHT;
  std::vector<GridCell> cells;
  cells.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    GridCell c = GridCell::make(pal);
    // One cell in four is a number with a unit, for example i = 5 formats 66.85; the rest hold
    // longer strings.
    if (i % 4 == 1) {
      std::string v;
      format_axis_value(v, 2, i * 13.37);
      c.text = v;
      c.secondary = " m/s";
    } else {
      c.text = "ns=2;s=Plant.Area" + std::to_string(i % 17) + ".Tag" + std::to_string(i);
    }
    if (i % 9 == 0) c.leading_icon = GridIcon{"\xEE\x81\xB3", pal.text_muted};
    cells.push_back(std::move(c));
  }
  CommandPalette palette;
  palette.max_per_section = 6;
  for (int i = 0; i < 500; ++i) {
    const char* section = i % 3 == 0 ? "Actions" : i % 3 == 1 ? "Servers" : "Nodes";
    palette.items.push_back(PaletteItem::make(section, "\xEE\x84\xBD", "Item number " + std::to_string(i),
                                              "detail text " + std::to_string(i * 7)));
  }
  palette.open_palette();
  palette.query = "item 1";

  for (auto _ : state) {
    ImGui::NewFrame();
    begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    Ui ui = Ui::window();
    Painter p = ui.painter();
    // 2,000 cells: 20 columns of 100 rows, each 80 x 10 points, all on screen.
    for (int i = 0; i < 2000; ++i) {
      const float x = static_cast<float>(i % 20) * 80.0f;
      // Integer division gives the row: i = 1999 lands in column 19, row 99, at x 1520 and y 990,
      // so the cells end exactly at 1600 x 1000.
      const float y = static_cast<float>(i / 20) * 10.0f;
      paint_grid_cell(p, Rect(ImVec2(x, y), ImVec2(x + 80.0f, y + 10.0f)), cells[static_cast<std::size_t>(i)],
                      i % 4 == 1);
    }
    // The strip from y = 960 to 988 lies over grid rows 96 to 98, so these buttons share their
    // area with cells painted before them.
    Ui row = ui.child(Rect(ImVec2(0, 960), ImVec2(1600, 988)), Layout::left_to_right(true));
    row.spacing.x = 2;
    for (int b = 0; b < 50; ++b) {
      ActionButton{.label = "Run", .kind = b % 2 ? ButtonKind::Primary : ButtonKind::Secondary, .small = true}.show(row);
    }
    ui.end();
    ImGui::End();
    benchmark::DoNotOptimize(palette.show());
    end_frame();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
}
BENCHMARK(BM_UiKitBusyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace ui_kit_bench

#endif  // LUMVAR_BENCH_UI_KIT

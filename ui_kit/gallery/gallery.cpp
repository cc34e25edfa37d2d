// The kit's gallery: every widget in the light theme on the left and the dark theme on
// the right, rendered by the GLFW + OpenGL 3 backends and saved as a PNG. The program
// checks its own screenshot: not blank, and both themes' page colours where expected.
//
// usage: ui_kit_gallery OUTPUT.png

#include <GLFW/glfw3.h>
#include <dlfcn.h>
#include <link.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <array>
#include <cfloat>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>
#include <ui_kit/format.hpp>
#include <ui_kit/inspector.hpp>
#include <ui_kit/notice.hpp>
#include <ui_kit/palette.hpp>
#include <ui_kit/widgets.hpp>

using namespace ui_kit;

namespace {

// The window is sized in screen coordinates and split evenly, so each theme gets 960 of the 1920.
// With the 300-point inspector and a 16-point margin on either side, 628 points remain for the
// main column.
constexpr int kWidth = 1920;
constexpr int kHeight = 900;
constexpr float kInspectorWidth = 300;

// The values the widgets edit. One instance outlives every frame and is passed to both halves, so
// the light and the dark theme show the same values and a change made in one half shows in the
// other.
struct GalleryState {
  std::string text = "opc.tcp://plant:4840";
  std::string empty;
  std::string search;
  std::string label_value = "1000";
  std::string password = "secret";
  bool live = true;
  bool read_only = false;
  bool check_on = true;
  bool check_off = false;
  std::size_t choice = 1;
  bool copied = false;
};

// Lays out a row of widgets left to right at the top of ui's free space and marks the row
// as used.
void row_of(Ui& ui, float height, float spacing, const std::function<void(Ui&)>& contents) {
  // The row is a child over the top height points of the free space, with horizontal spacing only.
  // The child alone does not move ui on; the allocate_rect at the end does.
  const Rect a = ui.available_rect();
  Ui row = ui.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + height)), Layout::left_to_right(true));
  row.spacing = ImVec2(spacing, 0);
  contents(row);
  // The width reserved is what the contents really used, but the height is the one asked for.
  // Widgets shorter or taller than the row therefore do not shift what follows.
  ui.allocate_rect(Rect(row.min_rect().Min, ImVec2(row.min_rect().Max.x, row.min_rect().Min.y + height)));
}

// A notice band width points wide: its fill is painted behind the header once the header
// has been laid out, so the band always holds the header, on one row or stacked.
void notice_band(Ui& ui, const Palette& pal, const NoticeLine& line, std::string_view action, float width) {
  const Rect a = ui.available_rect();
  // The band is cut at the free space's right edge, so a width of FLT_MAX means the full width:
  // adding a coordinate to it stays huge and the minimum picks a.Max.x.
  const Rect band(a.Min, ImVec2(std::min(a.Max.x, a.Min.x + width), a.Max.y));
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Draw order within a list is paint order, yet the fill's height is known only after the header.
  // Channel 1 takes the header first, channel 0 the fill later, and the merge puts channel 0
  // underneath. ImGui does not nest splits on one list, so nothing drawn in between may split this
  // list itself.
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  Ui header = ui.child(Rect(band.Min + ImVec2(12, 4), ImVec2(band.Max.x - 8, band.Max.y)), Layout::top_down());
  responsive_header(header, band.GetWidth(), line, [&](Ui& row) {
    ActionButton{.label = action, .small = true}.show(row);
  });
  // The band is at least 36 points high and otherwise ends 4 points below the header. A header
  // ending 20 points down gives 36, one ending 54 points down gives 58.
  const Rect filled(band.Min, ImVec2(band.Max.x, std::max(band.Min.y + 36, header.min_rect().Max.y + 4)));
  list->ChannelsSetCurrent(0);
  ui.painter().rect_filled(filled, 0, *notice_band_fill(line.kind, line.icon_color, pal));
  list->ChannelsMerge();
  ui.allocate_rect(filled);
}

// Shows the button variants in two rows of 28 points. Nothing reads what the buttons return, since
// the gallery only needs them drawn.
void buttons(Ui& ui) {
  row_of(ui, 28, 8, [](Ui& row) {
    ActionButton{.label = "Test connection", .kind = ButtonKind::Primary}.show(row);
    ActionButton{.label = "Export CSV", .icon = "\xEE\x82\xB2", .icon_width = 14}.show(row);
    ActionButton{.label = "New", .secondary = "Ctrl N", .kind = ButtonKind::Primary}.show(row);
    ActionButton{.label = "Open node", .kind = ButtonKind::Ghost}.show(row);
  });
  row_of(ui, 28, 8, [](Ui& row) {
    ActionButton{.label = "Remove", .kind = ButtonKind::Danger}.show(row);
    ActionButton{.label = "Disabled", .enabled = false}.show(row);
    ActionButton{.label = "Settings", .icon = "\xEE\x85\x94", .icon_width = 16, .icon_only = true}.show(row);
    icon_button(row, "\xEE\x82\x9E", "Copy", 24);
  });
}

// Draws the input widgets in a column 360 points wide, then the connection labels and a heading.
// The widgets get references into s, so what they change lasts to the next frame.
void fields(Ui& ui, GalleryState& s, const Palette& pal) {
  text_field(ui, s.text, "Endpoint URL", true, false, false, 360);
  text_field(ui, s.empty, "Display name", false, false, true, 360);
  // Two fields of 176 points and the 8-point gap make 360, which lines this row up with the
  // full-width fields above. The next row adds up the same way.
  row_of(ui, 32, 8, [&](Ui& row) {
    text_field(row, s.password, "", false, true, false, 176);
    search_field(row, s.search, "Filter nodes", 176);
  });
  // Built on the first call and kept, so the list is not allocated again for each half and frame.
  static const std::vector<std::string> options{"Raw", "Average", "Minimum", "Maximum"};
  row_of(ui, 30, 8, [&](Ui& row) {
    labeled_text_field(row, "Interval", s.label_value, 176);
    select(row, "Aggregate", options, s.choice, 176);
  });
  row_of(ui, 20, 16, [&](Ui& row) {
    checkbox(row, s.check_on, "Select all", FontId::proportional(13), false, true, 20);
    checkbox(row, s.check_off, "Muted", FontId::proportional(13), true, true, 20);
    // Bound to the same flag as "Select all", so the disabled box shows whatever state that one
    // has.
    checkbox(row, s.check_on, "Disabled", FontId::proportional(13), false, false, 20);
  });
  switch_row(ui, s.live, "Live plant", std::string_view("Writes reach the running process."));
  {
    // The chip may use up to 300 by 28 points, but only the part it filled is reserved afterwards.
    Ui chip_row = ui.child(Rect(ui.available_rect().Min, ui.available_rect().Min + ImVec2(300, 28)),
                           Layout::top_down());
    connection_chip(chip_row, pal.series_2, "PL", "Plant PLC", "opc.tcp://plc:4840", true);
    ui.allocate_rect(chip_row.min_rect());
  }
  row_of(ui, 18, 14, [&](Ui& row) {
    connection_label_row(row, pal.series_2, "PL", "Plant PLC", "opc.tcp://plc:4840", pal);
    mono_label(row, "ns=2;s=Intake.P101.Speed", pal.text);
  });
  row_of(ui, 14, 14, [&](Ui& row) {
    icon_label_pair(row, "\xEE\x88\xA6", "Connected", pal.success);
    icon_label_pair(row, "\xEE\x86\x93", "2 warnings", pal.warning);
  });
  {
    // The heading is laid out first because its size is needed to reserve the space; it is then
    // painted where the reservation landed.
    const Galley heading = layout(mixed_heading_job("Write ", "Intake.P101.Speed", "?", pal.text));
    const Response r = ui.allocate(heading.size, Sense::Hover);
    heading.paint(ui.painter(), r.rect.Min);
  }
}

// A menu drawn inline, as a popup would hold it: the box follows the rows' height.
void inline_menu(Ui& ui, const Palette& pal) {
  constexpr float kMenuWidth = 230;
  const Rect avail = ui.available_rect();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The same two channels as in notice_band: the rows are laid out on channel 1 before the box
  // behind them can be measured, and the box goes to channel 0.
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  // The rows sit 5 points inside the box at the left, top and right. The same 5 points are added
  // below the last row when the box is measured.
  Ui inner = ui.child(Rect(avail.Min + ImVec2(5, 5), ImVec2(avail.Min.x + kMenuWidth - 5, avail.Max.y)),
                      Layout::top_down());
  // No gap between rows: they touch, and the separator alone divides them.
  inner.spacing = ImVec2(0, 0);
  menu_heading(inner, "Connection");
  menu_item(inner, "\xEE\x85\x82", "Reconnect", std::string_view("Ctrl R"), false, true, CheckMark::Plain);
  menu_item(inner, "", "Show values", std::nullopt, false, true, CheckMark::CheckOn);
  menu_separator(inner);
  menu_item(inner, "\xEE\x86\x8E", "Remove", std::nullopt, true, true, CheckMark::Plain);
  const Rect box(avail.Min, ImVec2(avail.Min.x + kMenuWidth, inner.min_rect().Max.y + 5));
  list->ChannelsSetCurrent(0);
  // Shadow, then fill, then border: each is painted over the one before, so the fill covers the
  // shadow inside the box and the border stays visible on top.
  Painter p = ui.painter();
  p.shadow(box, 8, pal.shadow);
  p.rect_filled(box, 8, pal.surface);
  p.rect_stroke(box, 8, 1, pal.border);
  list->ChannelsMerge();
  ui.allocate_rect(box);
}

// Paints a table of three columns and three rows straight into rectangles it computes itself,
// column by column. Since no widget reserves space on the way, the whole area is allocated once at
// the end.
void grid(Ui& ui, const Palette& pal) {
  const Rect avail = ui.available_rect();
  const GridColumn cols[] = {{"Node", std::nullopt, false}, {"Value", std::string_view("m\xC2\xB3/h"), true},
                             {"Status", std::nullopt, false}};
  const float widths[] = {220, 150, 150};
  float x = avail.Min.x;
  Painter p = ui.painter();
  for (int c = 0; c < 3; ++c) {
    const Rect hr(ImVec2(x, avail.Min.y), ImVec2(x + widths[c], avail.Min.y + 28));
    p.rect_filled(hr, 0, pal.fill_faint);
    grid_header_cell(p, hr, cols[c], pal);
    for (int r = 0; r < 3; ++r) {
      // Rows are 26 points high and start under the 28-point header, so row 2 covers 80 to 106
      // points below the top.
      const Rect cr(ImVec2(x, hr.Max.y + 26.0f * static_cast<float>(r)),
                    ImVec2(x + widths[c], hr.Max.y + 26.0f * static_cast<float>(r + 1)));
      GridCell cell = GridCell::make(pal);
      if (c == 0) {
        cell.text = r == 0 ? "Pump.Speed" : r == 1 ? "Filter.Turbidity" : "Tank.Level.With.A.Long.Name";
        cell.leading_icon = GridIcon{"\xEE\x81\xB3", pal.text_muted};
      } else if (c == 1) {
        std::string v;
        format_axis_value(v, 2, r == 0 ? 1234.5 : r == 1 ? -0.004 : 98765.4321);
        cell.text = v;
        cell.secondary = " m\xC2\xB3/h";
      } else {
        cell.text = r == 1 ? "Bad_SensorFailure" : "Good";
        cell.text_color = r == 1 ? pal.danger : pal.success;
        cell.font = CellFont::Proportional;
        // Only the status cell of the last row gets the selection colour, which shows a cell
        // background next to plain cells.
        if (r == 2) cell.background = pal.selection;
      }
      paint_grid_cell(p, cr, cell, cols[c].right_aligned);
    }
    x += widths[c];
  }
  // After the loop x is the right edge of the last column, 220 + 150 + 150 = 520 points from the
  // left. The height is the header's 28 plus three rows of 26, which is the 78.
  ui.allocate_rect(Rect(avail.Min, ImVec2(x, avail.Min.y + 28 + 78)));
}

void badge_and_keycap(Ui& ui, const Palette& pal) {
  const Rect avail = ui.available_rect();
  Painter p = ui.painter();
  // The badge is 14 points square and starts 2 points down, which centres it against the 18-point
  // keycap beside it.
  paint_badge(p, Rect(avail.Min + ImVec2(0, 2), avail.Min + ImVec2(14, 16)), pal.series_1, "PL", true);
  const Galley cap = layout(LayoutJob::single_line("Esc", TextFormat{font_medium(10.5f), pal.text_muted}, 100));
  // The keycap is as wide as its text plus 12 points, so the text must be laid out first. The area
  // allocated below repeats this width and has to change with it.
  paint_keycap(p, Rect(avail.Min + ImVec2(24, 0), avail.Min + ImVec2(24 + cap.size.x + 12, 18)), cap, pal.bg,
               pal.border, pal.text_muted);
  ui.allocate_rect(Rect(avail.Min, avail.Min + ImVec2(24 + cap.size.x + 12, 18)));
}

void inspector(Ui& page, GalleryState& s, const Palette& pal, bool dark) {
  Inspector insp;
  insp.palette = &pal;
  // Both halves are drawn in the same frame, so each inspector needs an id of its own; with a
  // shared one they would also share the stored foot height read below.
  insp.id = id_of(dark ? "gallery-inspector-dark" : "gallery-inspector-light");
  insp.title = "Pump speed";
  insp.subtitle = "ns=2;s=Pump.Speed";
  insp.copy_text = "ns=2;s=Pump.Speed";
  insp.copied = &s.copied;
  // Section headers span the body and pad their own titles; the rest keeps to the same
  // 12-point margins.
  auto padded = [](Ui& b, const std::function<void(Ui&)>& contents) {
    const Rect a = b.available_rect();
    Ui inner = b.child(Rect(a.Min + ImVec2(12, 0), a.Max - ImVec2(12, 0)), Layout::top_down());
    inner.spacing = b.spacing;
    contents(inner);
    b.allocate_rect(inner.min_rect());
  };
  // The body and foot capture locals of this function by reference, padded among them. They may
  // run only while it is active, which is why insp is shown here and not handed out.
  insp.body = [&](Ui& b) {
    section_header(b, "Sampling", std::string_view("revised"), true);
    padded(b, [&](Ui& in) {
      paragraph(in, "The server samples this item every 250 ms and publishes changes once a second.",
                FontId::proportional(13), pal.text_muted);
    });
    section_header(b, "Access", std::nullopt, false);
    padded(b, [&](Ui& in) {
      switch_row(in, s.read_only, "Read-only", std::string_view("Writes are refused on this connection."));
    });
  };
  insp.foot = [&](Ui& f) {
    const Galley g = layout(LayoutJob::single_line("Read with MaxAge 0", TextFormat{FontId::proportional(11), pal.text_faint}, 400));
    const Rect r = f.allocate_space(g.size);
    g.paint(f.painter(), r.Min);
  };
  const Rect all = page.max_rect();
  // The inspector takes the right 300 points of the page at full height: from 660 to 960 in a half
  // 960 points wide.
  Ui side = page.child(Rect(ImVec2(all.Max.x - kInspectorWidth, all.Min.y), all.Max), Layout::top_down());
  const Rect panel = side.max_rect();
  // The background is painted before the inspector draws, so it ends up beneath the contents.
  side.painter().rect_filled(panel, 0, pal.panel);
  Ui inner = side.child(panel, Layout::top_down());
  inner.spacing = ImVec2(0, 0);
  insp.stacked = false;
  insp.foot_height_id = id_with(insp.id, "foot-height");
  // The foot's height is looked up in memory under an id derived from the inspector's own. While
  // nothing is stored there, as on the first pass, it counts as 0.
  insp.foot_height = memory().get<float>(insp.foot_height_id).value_or(0.0f);
  insp.show(inner);
}

// One theme's half: the page in two columns on the left, the inspector on the right. Every
// widget keeps to its own rectangle so the screenshot shows each one whole.
void draw_theme(GalleryState& s, bool dark) {
  const Palette& pal = dark ? Palette::DARK : Palette::LIGHT;
  // The Ui covers the current ImGui window, so this function must run between Begin and End.
  Ui ui = Ui::window();
  ui.spacing = ImVec2(8, 8);
  const Rect all = ui.max_rect();
  Ui page = ui.child(all, Layout::top_down());
  page.spacing = ImVec2(8, 8);
  inspector(page, s, pal, dark);

  // Starts 16 points in and stops 16 points short of the inspector, running from 16 to 644 in a
  // half of 960. The inspector was placed by its own rectangle and reserves nothing here, so this
  // subtraction is what keeps the two apart. The margin also leaves the strip of bare page that
  // main samples for its colour check.
  Ui main = page.child(Rect(all.Min + ImVec2(16, 16), ImVec2(all.Max.x - kInspectorWidth - 16, all.Max.y - 16)),
                       Layout::top_down());
  main.spacing = ImVec2(10, 10);
  notice_band(main, pal,
              NoticeLine{NoticeKind::Warning, pal.warning, "Publishing interval revised: 100 ms \xE2\x86\x92 250 ms.",
                         &pal, "The server's limit is 250 ms."},
              "Use 250 ms", FLT_MAX);
  buttons(main);
  {
    // Fields on the left, the menu beside them.
    const Rect a = main.available_rect();
    Ui left = main.child(Rect(a.Min, ImVec2(a.Min.x + 360, a.Max.y)), Layout::top_down());
    left.spacing = main.spacing;
    fields(left, s, pal);
    // The menu starts after the 360-point fields and a 32-point gap. At 230 points wide it ends at
    // 622, inside the 628 of the main column.
    Ui right = main.child(Rect(ImVec2(a.Min.x + 360 + 32, a.Min.y), a.Max), Layout::top_down());
    inline_menu(right, pal);
    // Both columns are reserved as one rectangle whose height is that of the taller, so the grid
    // below clears the fields as well as the menu.
    main.allocate_rect(Rect(a.Min, ImVec2(right.min_rect().Max.x,
                                          std::max(left.min_rect().Max.y, right.min_rect().Max.y))));
  }
  main.add_space(6);
  grid(main, pal);
  main.add_space(6);
  const std::array<StatTile, 6> tiles{{{"Publishing", "1,000 ms", "revised from 500", std::string_view("\xEE\x80\xB8")},
                                       {"Keep-alive", "10", "counts", std::nullopt},
                                       {"Lifetime", "30", "counts", std::nullopt},
                                       {"Notifications", "12,408", "since start", std::nullopt},
                                       {"Sequence", "8,311", "no gaps", std::nullopt},
                                       {"Queue overflow", "2", "items", std::nullopt, pal.warning}}};
  stat_strip(main, tiles);
  badge_and_keycap(main, pal);
  // Narrower than a row holds: the band stacks its action under the line.
  notice_band(main, pal,
              NoticeLine{NoticeKind::Error, pal.danger, "Connection lost.", &pal,
                         "The server stopped answering; the subscriptions are kept and resume on reconnect."},
              "Reconnect", 420);
  ui.end();
}

// Compares red, green and blue, each within 2 steps, and ignores alpha. The margin allows for
// rounding in the renderer: against 250, a pixel of 248 matches and one of 247 does not.
bool near(const unsigned char* px, int r, int g, int b) {
  return std::abs(px[0] - r) <= 2 && std::abs(px[1] - g) <= 2 && std::abs(px[2] - b) <= 2;
}

// The back buffer, top row first.
std::vector<unsigned char> grab(int w, int h) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // Rows are packed without padding, so row y starts at exactly y * w * 4, which the copy below
  // relies on.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // The back buffer holds the frame only until the buffers are swapped; after that its contents
  // are undefined. Callers must grab before swapping.
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> image(pixels.size());
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  // OpenGL delivers the bottom row first while the PNG wants the top one first, so the rows are
  // copied in reverse. At a height of 900, image row 0 comes from row 899 of the pixels read.
  for (int y = 0; y < h; ++y) {
    std::copy_n(pixels.data() + static_cast<std::size_t>(h - 1 - y) * stride, stride,
                image.data() + static_cast<std::size_t>(y) * stride);
  }
  return image;
}

// Counts distinct colours in every seventh pixel, which is 28 bytes apart, and stops at 1000. The
// result is therefore a lower bound for the image, enough to tell a drawn picture from a blank
// one. Each colour is packed into one number: 255, 128, 0 becomes 0xFF8000.
std::size_t colour_count(const std::vector<unsigned char>& image) {
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 2 < image.size() && colours.size() < 1000; i += 4 * 7) {
    colours.insert(static_cast<std::uint32_t>(image[i]) << 16 | static_cast<std::uint32_t>(image[i + 1]) << 8 | image[i + 2]);
  }
  return colours.size();
}

// Keeps every shared library loaded so far mapped until the process ends. The GL driver is
// unloaded when GLFW terminates; a leak checker reporting at exit can then no longer name
// the library an allocation came from, and a suppression by library name cannot match.
void pin_loaded_libraries() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        // The main program is listed with an empty name and is skipped. RTLD_NOLOAD opens only
        // what is already loaded, and RTLD_NODELETE keeps it mapped even when its other users
        // close it. The handle is dropped on purpose, as nothing closes it later.
        if (info->dlpi_name && *info->dlpi_name) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        // Zero tells dl_iterate_phdr to go on to the next library; any other value would end the
        // walk.
        return 0;
      },
      nullptr);
}

// Builds the command palette with sample entries and returns it already open. It stays out of the
// widget screenshot only because main does not show it before frame 6.
CommandPalette gallery_palette() {
  CommandPalette p;
  p.hint = "Search nodes, servers, actions";
  p.default_sections = {"Actions", "Problems", "Servers"};
  p.empty_template = "Nothing matches \xE2\x80\x9C{}\xE2\x80\x9D on any server.";
  p.max_per_section = 6;
  p.items = {PaletteItem::make("Actions", "\xEE\x84\xBD", "New connection", "Connect to a server", "Ctrl N"),
             PaletteItem::make("Actions", "\xEE\x82\xB2", "Export CSV", "Save the grid"),
             PaletteItem::make("Problems", "\xEE\x86\x93", "Bad status on Pump", "Bad_SensorFailure"),
             PaletteItem::make("Servers", "\xEE\x85\x93", "Plant PLC", "opc.tcp://plc:4840"),
             PaletteItem::make("Nodes", "\xEE\x80\xB8", "Pump.Speed", "ns=2;s=Pump.Speed")};
  // These indices follow the order of the list above: 3 is "Plant PLC" and 4 is "Pump.Speed". An
  // entry inserted before them would shift the badge, dot and monospace setting to the wrong
  // items. The colours are the dark theme's because the palette is shown in that theme alone.
  p.items[3].badge = Badge{Palette::DARK.series_2, "PL"};
  p.items[3].dot = Palette::DARK.success;
  p.items[4].monospace = true;
  p.open_palette();
  return p;
}

}  // namespace

// Returns 2 for a missing argument, 1 when the display, the window, the writing or a check of the
// pictures fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  if (!glfwInit()) {
    std::fprintf(stderr, "gallery: no display\n");
    return 1;
  }
  // Hints affect only windows created after them. The 3.3 core context asked for here matches the
  // "#version 330" given to the renderer below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "Lumvar UI kit gallery", nullptr, nullptr);
  if (!window) {
    std::fprintf(stderr, "gallery: cannot create an OpenGL 3.3 window\n");
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without an ini file ImGui neither restores nor saves window state, so one run cannot influence
  // the picture of the next.
  io.IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window, &sx, &sy);
  // The fonts get the display's content scale, and must be installed after the ImGui context
  // exists because the atlas belongs to it.
  install_kit_fonts(*io.Fonts, sx);

  GalleryState state;
  CommandPalette cmd = gallery_palette();
  std::vector<unsigned char> widgets_image;
  int fb_w = 0, fb_h = 0;
  // Frames 0-5 show the widgets; frames 6-9 add the open command palette in the dark theme.
  for (int frame = 0; frame < 10; ++frame) {
    glfwPollEvents();
    // A frame is built once or twice. When end_frame returns true, the pass is closed without
    // rendering and the same frame is built again; when it returns false, the loop stops and
    // ImGui::Render closes the pass itself. After a second pass that still returns true, ImGui's
    // frame is already closed and Render draws that pass.
    for (int pass = 0; pass < 2; ++pass) {
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      // Wherever the display puts the pointer, no widget shows as hovered.
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      ImGui::NewFrame();
      begin_frame();
      for (int half = 0; half < 2; ++half) {
        const bool dark = half == 1;
        // Set before anything is drawn in this half, because widgets such as those in buttons get
        // no palette passed and depend on the current theme.
        set_dark(dark);
        const Palette& pal = palette();
        // The halves start at 0 and 960, and each window fills its half exactly.
        ImGui::SetNextWindowPos(ImVec2(static_cast<float>(half) * kWidth / 2.0f, 0));
        ImGui::SetNextWindowSize(ImVec2(kWidth / 2.0f, kHeight));
        // With padding, rounding and border at zero, the window gives all of its area to the page,
        // so the corners show the plain page colour. The three style variables are popped together
        // below and that count must match.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, to_im_color(pal.bg));
        ImGui::Begin(dark ? "dark" : "light", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        draw_theme(state, dark);
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
      }
      if (frame >= 6) {
        set_dark(true);
        cmd.show();
      }
      if (!end_frame()) break;
      ImGui::EndFrame();
    }
    ImGui::Render();
    // The framebuffer is measured in pixels and can be larger than the window: at a scale of 2 it
    // is 3840 by 1800. Everything after the loop that addresses pixels uses this size.
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    // Black lies behind both halves, so a page that was not drawn fails the colour checks unless
    // its theme is nearly black itself.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    // Frame 5 is the last without the command palette. It is grabbed here, before the swap below
    // gives up its contents.
    if (frame == 5) widgets_image = grab(fb_w, fb_h);
    // The last frame is not swapped, which keeps it in the back buffer for the grab after the
    // loop.
    if (frame + 1 < 10) glfwSwapBuffers(window);
  }
  const std::vector<unsigned char> palette_image = grab(fb_w, fb_h);
  // Must come before glfwTerminate, while the driver's libraries are still loaded and can be
  // found.
  pin_loaded_libraries();
  const std::vector<unsigned char>& image = widgets_image;
  const std::size_t stride = static_cast<std::size_t>(fb_w) * 4;
  const std::string palette_path = std::string(argv[1]) + ".palette.png";
  // stbi_write_png returns 0 on failure. The second picture is attempted only if the first was
  // written.
  const bool written =
      stbi_write_png(argv[1], fb_w, fb_h, 4, image.data(), static_cast<int>(stride)) != 0 &&
      stbi_write_png(palette_path.c_str(), fb_w, fb_h, 4, palette_image.data(), static_cast<int>(stride)) != 0;

  // The renderer frees its OpenGL objects here, so it needs the window's context still current;
  // the ImGui context goes after both backends, and the window after that. The checks below work
  // on copied pixels and need none of it.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();

  if (!written) {
    std::fprintf(stderr, "gallery: cannot write %s\n", argv[1]);
    return 1;
  }
  // The bottom-left corner lies on the light page, the bottom of the right half left of
  // its inspector on the dark page.
  auto at = [&](int x, int y) { return image.data() + (static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4); };
  // Four pixels above the bottom edge lies within the 16-point margin that draw_theme leaves, so
  // no widget can cover the samples. The same holds for the 4 pixels in from the left edge of each
  // half.
  const int sample_y = fb_h - 4;
  const auto& L = Palette::LIGHT.bg;
  const auto& D = Palette::DARK.bg;
  // A failed check only clears this flag, so one run reports every problem, and the pictures are
  // already on disk to look at.
  bool ok = true;
  if (!near(at(4, sample_y), L.r, L.g, L.b)) {
    std::fprintf(stderr, "gallery: light page colour missing at (4,%d)\n", sample_y);
    ok = false;
  }
  if (!near(at(fb_w / 2 + 4, sample_y), D.r, D.g, D.b)) {
    std::fprintf(stderr, "gallery: dark page colour missing at (%d,%d)\n", fb_w / 2 + 4, sample_y);
    ok = false;
  }
  const std::size_t colours = colour_count(image);
  if (colours < 50) {
    std::fprintf(stderr, "gallery: the screenshot is nearly blank (%zu colours)\n", colours);
    ok = false;
  }
  // The palette's window (dark surface) sits 72 points below the top, centred.
  const auto& S = Palette::DARK.surface;
  // Only the 72 points are scaled to pixels; the 30 down and 200 to the right are plain pixels. At
  // 1920 by 900 the sample is at (1160, 102), at twice that size at (2120, 174). Moving the
  // palette's window or narrowing it means adjusting these numbers.
  const auto* centre = palette_image.data() + (static_cast<std::size_t>(72 * fb_h / kHeight + 30) * stride +
                                                static_cast<std::size_t>(fb_w / 2 + 200) * 4);
  if (!near(centre, S.r, S.g, S.b)) {
    std::fprintf(stderr, "gallery: the command palette's window is missing\n");
    ok = false;
  }
  std::printf("gallery: %dx%d written to %s and %s, %zu colours sampled\n", fb_w, fb_h, argv[1],
              palette_path.c_str(), colours);
  return ok ? 0 : 1;
}

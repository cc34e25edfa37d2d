/*
 * Draws the simulator tab: a header band with the served address and fault state, a banner around
 * restarts, the fault switches in an inspector and the variable grid in the space left over. Each
 * frame starts from a fresh SimSnapshot, and without a live bench only an empty state is shown.
 * Switches never alter the simulator directly; they queue an action, and the snapshot of a later
 * frame shows the outcome. The layout runs from top to bottom through y, so each block starts
 * where the one before it ended.
 */
#include "lumvar/app/shell/sim/sim_page.hpp"

#include <bit>
#include <cstdlib>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/sim/plant_grid.hpp"
#include "opc_engine/sim/options.hpp"
#include "opc_engine/sim/sim.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::sim {

using ui_kit::Color32;
using ui_kit::FontId;

// Each entry's first number is its bit in the simulator's fault mask; it picks the state to show,
// goes out with the queued action and names the row, so it must be unique. Another entry also
// needs a larger array size and a wider mask in state_text.
const std::array<FaultSwitch, 7>& fault_switches() {
  static const std::array<FaultSwitch, 7> table{{
      {0, "Bad_SensorFailure on Turbidity (F-201)", "StatusCode Bad, value kept", false},
      {1, "Freeze source timestamps", "SourceTimestamp stops; ServerTimestamp moves", false},
      {2, "Revise sampling to 1 s", "Every MonitoredItem asking for less gets RevisedSamplingInterval 1000", true},
      {3, "Lose every 5th PublishResponse",
       "The client must notice the gap and call Republish (SecurityPolicy None channels)", false},
      {4, "Short token lifetime (10 s)", "Exercises OpenSecureChannel renew", true},
      {5, "Serve an expired certificate", "The trust review shows the validity check failing", true},
      {6, "Reject client certificates", "An unknown client certificate gets Bad_CertificateUntrusted", true},
  }};
  return table;
}

StateText state_text(std::uint16_t faults, bool restarting) {
  if (restarting) return {"restarting the server", Tone::Warning};
  // Only the seven bits that have a switch are counted: 0x05 gives "2 faults on", and 0x80 alone
  // gives "no faults".
  const int n = std::popcount(static_cast<std::uint16_t>(faults & 0x7F));
  if (n == 0) return {"no faults", Tone::Faint};
  return {fmt::format("{} fault{} on", n, n == 1 ? "" : "s"), Tone::Warning};
}

std::string serving_line(std::string_view endpoint_setting) {
  // This text stands for every endpoint set without a case of its own below.
  std::string_view security = "None and Basic256Sha256";
  switch (opc_engine::sim::parse_endpoint_set(endpoint_setting)) {
    case opc_engine::sim::EndpointSet::NoneOnly: security = "None"; break;
    case opc_engine::sim::EndpointSet::EncryptedOnly: security = "Basic256Sha256"; break;
    default: break;
  }
  return fmt::format("\xC2\xB7 security {} \xC2\xB7 Anonymous and operator", security);
}

std::optional<SimSnapshot> sim_snapshot(const App& app) {
  if (!app.live || !app.live->bench.control) return std::nullopt;
  opc_engine::sim::SimControl& control = *app.live->bench.control;
  SimSnapshot s;
  s.url = control.url();
  // Without a fault object the mask is 0, so the page shows no faults.
  s.faults = control.faults() ? control.faults()->faults().bits : 0;
  const opc_engine::sim::SimStatus st = control.status();
  // While the fault task restarts the server for a switch, its instance is out of the slot.
  bool empty_slot = false;
  control.with_instance(
      [&](const opc_engine::sim::ServerInstance* instance) { empty_slot = instance == nullptr; });
  // A server that was stopped also leaves the slot empty, so the stopped flag is needed to tell
  // that from a restart.
  s.restarting = empty_slot && !st.stopped;
  s.restart_error = st.last_error;
  s.restarts = st.restarts;
  return s;
}

std::string faults_foot_text(std::uint64_t restarts) {
  if (restarts == 0) return "Values and messages change at once; the rest restart the server";
  return fmt::format("The server restarted {} time{} for a switch", restarts, restarts == 1 ? "" : "s");
}

void simulator_page(App& app, ImVec2 min, ImVec2 max, const tab::Simulator& t) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const auto snap = sim_snapshot(app);
  const ServerEntry* server = find_server(app.servers, t.server);
  if (!snap) {
    paint::empty_state(dl, min, max, 0xE0D5, "Simulator",
                       "The simulator's switches and variables show on the live bench.");
    // Past this point the live bench and its control are known to exist, which the grid call at
    // the end relies on.
    return;
  }
  const Color32 sep = pal.dark ? Color32::rgb(57, 59, 64) : Color32::rgb(228, 230, 235);
  // Header band.
  const float mid = min.y + 16;
  paint::hline(dl, min.x, max.x, min.y + 31, sep);
  const FontId f12 = FontId::proportional(12), m12 = ui_kit::font_mono(12);
  const float h = paint::measure(f12, "A").y;
  float x = min.x + 12;
  paint::text(dl, f12, ImVec2(x, mid - h / 2), pal.text_muted, "Serving");
  x += paint::measure(f12, "Serving").x + 6;
  // The address from the server list wins; the simulator's own is used when the entry is gone or
  // has no address.
  const std::string url = server && !server->url.empty() ? server->url : snap->url;
  paint::text(dl, m12, ImVec2(x, mid - paint::measure(m12, "A").y / 2), pal.text, url);
  x += paint::measure(m12, url).x + 6;
  const char* endpoints = std::getenv("OPC_LUMVAR_SIM_ENDPOINTS");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  paint::text(dl, f12, ImVec2(x, mid - h / 2), pal.text_muted, serving_line(endpoints ? endpoints : ""));
  const StateText state = state_text(snap->faults, snap->restarting);
  paint::text_right(dl, f12, max.x - 10, mid, state.tone == Tone::Warning ? pal.warning : pal.text_faint, state.text);
  float y = min.y + 32;
  // Banner.
  if (snap->restart_error || snap->restarting) {
    // An error outranks a restart in progress: when both are set, the banner shows the failure.
    const bool failed = snap->restart_error.has_value();
    const Color32 c = failed ? pal.danger : pal.accent_text;
    const std::string_view title = failed ? std::string_view("The server did not come back after a restart.")
                                          : std::string_view("Restarting the server for a fault switch.");
    const std::string detail =
        failed ? *snap->restart_error : std::string("Sessions drop and a client reconnects to the new behaviour.");
    // The text starts 44 pixels in and keeps 8 from the banner's right edge, which is itself 10
    // from the page's. On a page 800 wide, wrap is 738 and the text ends at 782.
    const float wrap = max.x - min.x - 20 - 12 - 8 - 22;
    const float th = paint::measure(ui_kit::font_medium(12), title).y;
    const float dh = paint::measure(f12, detail, wrap).y;
    // Title and detail with 4 pixels above, between and below: heights of 15 and 30 give 4 + 15 +
    // 4 + 30 + 4 = 57. The detail's offset of 8 + th follows from the same sum.
    const float bh = std::max(28.0f, 4 + th + 4 + dh + 4);
    if (failed) {
      paint::fill(dl, ImVec2(min.x + 10, y), ImVec2(max.x - 10, y + bh),
                  ui_kit::mix_color(pal.dark ? Color32::rgb(30, 31, 34) : Color32::rgb(255, 255, 255), c, 0.09f));
    }
    paint::text(dl, ui_kit::font_icons(14), ImVec2(min.x + 22, y + 6), c, paint::glyph_text(failed ? 0xE084 : 0xE0F9));
    paint::text(dl, ui_kit::font_medium(12), ImVec2(min.x + 44, y + 4), pal.text, title);
    paint::text(dl, f12, ImVec2(min.x + 44, y + 8 + th), pal.text_muted, detail, min.x + 44 + wrap);
    paint::hline(dl, min.x + 10, max.x - 10, y + bh - 1, sep);
    y += bh;
  }
  // The fault switches in the "Faults" inspector; the plant's variables take what it leaves.
  PageInspector in;
  // Holding the server keeps the ids of simulator tabs on different servers apart.
  in.id = "sim-faults" + t.server;
  in.title = "Faults";
  in.subtitle = "test a client against them";
  // Lays the rows out from the top and returns the height they took.
  in.body = [&](ImDrawList* bdl, ImVec2 at, float width) {
    ui_kit::Ui ui = ui_kit::Ui::window();
    float by = at.y;
    for (const auto& sw : fault_switches()) {
      // The switch shows the state the simulator reports; a click asks for the other one, and the
      // switch turns only once the simulator says it did.
      bool on = (snap->faults >> sw.bit) & 1u;
      // The row's height is unknown until its text has wrapped, so it gets far more room than it
      // needs and is measured afterwards.
      ui_kit::Ui row = ui.child(ui_kit::Rect(ImVec2(at.x + 12, by + 10), ImVec2(at.x + width - 12, by + 100000)),
                                ui_kit::Layout::top_down(), ui.make_id(fmt::format("fault-{}", sw.bit)));
      if (ui_kit::switch_row(row, on, sw.label, sw.detail).changed) app.queue(action::SwitchSimFault{sw.bit, on});
      // The row ends 10 pixels below its content, matching the 10 above: content 40 high makes a
      // row of 60.
      const float row_h = row.min_rect().Max.y + 10 - by;
      paint::hline(bdl, at.x, at.x + width, by + row_h - 1, sep);
      by += row_h;
    }
    return by - at.y;
  };
  in.foot = std::pair{faults_foot_text(snap->restarts), std::string()};
  // The variables' title, then the grid's header and first rows.
  constexpr float kTitle = 36, kGridRow = 24;
  // Asks for the title, the grid header and kRowsKeptInView rows; with 3 rows that would be 36 +
  // 24 + 72 = 132 pixels below y.
  keep_page_content(in.id, y, y + kTitle + kGridRow + kRowsKeptInView * kGridRow);
  const ImRect rest = page_inspector(ImVec2(min.x, y), max, in).rest;
  // The plant's variables.
  y += 12;
  paint::text(dl, ui_kit::font_semibold(13), ImVec2(min.x + 12, y), pal.text, "Variables");
  // 12 of the title's height were already added above the text, so only the remainder follows.
  y += kTitle - 12;
  // The grid is left out when there is no more than its 24 pixel header's worth of space.
  if (y < rest.Max.y - 24) plant_grid(ImVec2(min.x, y), rest.Max, t.server, bench_node_rows(*app.live->bench.control));
}

}  // namespace lumvar::app::shell::sim

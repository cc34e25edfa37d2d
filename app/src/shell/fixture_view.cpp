#include "lumvar/app/shell/fixture_view.hpp"

namespace lumvar::app::shell {

ServerList fixture_server_list() {
  ServerList list;
  list.sites = {{"bench", "Bench"}, {"wtp", "Water treatment"}, {"pkg", "Packaging"}};
  auto item = [](std::string name, std::string unit, std::string node, std::uint32_t handle, std::string value) {
    return ItemEntry{std::move(name), std::move(unit), std::move(node), {handle}, std::move(value)};
  };
  ServerEntry sim{.key = "sim", .name = "Bench simulator", .url = "opc.tcp://127.0.0.1:4841/opc-lumvar", .site = 0};
  sim.bench = true;
  sim.state_text = "Not connected";
  ServerEntry wtp{.key = "wtp", .name = "WTP SCADA", .url = "opc.tcp://wtp-scada.plant.local:4840", .site = 1};
  wtp.badge = "WTP";
  wtp.colour = ui_kit::Color32::rgb(53, 116, 240);
  wtp.guard = 1;
  wtp.not_ready = false;
  wtp.alarms = true;
  wtp.state_text = "Connected";
  wtp.tone = 0;
  wtp.mode = 2;
  wtp.policy = "Basic256Sha256";
  wtp.namespace_count = 4;
  wtp.login_text = "User operator";
  wtp.subscriptions.push_back(SubscriptionEntry{
      .name = "Filter line",
      .sub = {1},
      .items = {item("Inlet flow", "m\xC2\xB3/h", "ns=2;s=WTP.Inlet.Flow", 1, "1,284.6"),
                item("Turbidity", "NTU", "ns=2;s=WTP.Filter1.Turbidity", 2, "0.42"),
                item("Filter 1 differential pressure", "kPa", "ns=2;s=WTP.Filter1.DP", 3, "18.3"),
                item("Chlorine residual", "mg/L", "ns=2;s=WTP.Clearwell.Cl2", 4, "0.87"),
                item("Clearwell level", "m", "ns=2;s=WTP.Clearwell.Level", 5, "4.12"),
                item("High-lift pump 2 running", "", "ns=2;s=WTP.HLP2.Running", 6, "true")}});
  ServerEntry lab{.key = "lab", .name = "Lab bench PLC", .url = "opc.tcp://lab-plc.local:4840", .site = 2};
  lab.not_ready = true;
  lab.state_text = "Not connected";
  lab.subscriptions.push_back(SubscriptionEntry{.name = "Capper torque", .sub = {1}, .items = {}});
  wtp.subscriptions.back().requested_ms = 1000;
  wtp.subscriptions.back().revised_ms = 1000;
  lab.subscriptions.back().requested_ms = 500;
  lab.subscriptions.back().revised_ms = 500;
  list.servers = {std::move(sim), std::move(wtp), std::move(lab)};
  list.change_key = 1;
  return list;
}

}  // namespace lumvar::app::shell

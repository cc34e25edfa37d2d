#pragma once
// The simulator page: what the built-in bench simulator serves, its seven fault switches and
// their state. The texts are window-free; the page draws them and queues a switch's change.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell::sim {

struct FaultSwitch {
  std::uint8_t bit;
  std::string_view label;
  std::string_view detail;
  bool restarts;  // a change restarts the simulator's server
};
const std::array<FaultSwitch, 7>& fault_switches();

enum class Tone : std::uint8_t { Faint, Warning };
struct StateText {
  std::string text;
  Tone tone = Tone::Faint;
  friend bool operator==(const StateText&, const StateText&) = default;
};
// The header's state: restarting, the number of switches on, or none.
StateText state_text(std::uint16_t faults, bool restarting);

// What the simulator offers, from the endpoint set it was started with
// ("none", "encrypted" or anything else for all) and its logins.
std::string serving_line(std::string_view endpoint_setting);

// The simulator's live state as the page shows it.
struct SimSnapshot {
  std::string url;
  std::uint16_t faults = 0;
  bool restarting = false;
  std::optional<std::string> restart_error;
  std::uint64_t restarts = 0;  // how often a switch restarted the server
};

// The foot of the "Faults" inspector for the number of restarts a switch caused.
std::string faults_foot_text(std::uint64_t restarts);
std::optional<SimSnapshot> sim_snapshot(const App& app);

void simulator_page(App& app, ImVec2 min, ImVec2 max, const tab::Simulator& t);

}  // namespace lumvar::app::shell::sim

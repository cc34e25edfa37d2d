// The simulator page's texts: the state of the fault switches and what the simulator serves.

#include <gtest/gtest.h>

#include "lumvar/app/shell/sim/sim_page.hpp"

namespace lumvar::app::shell::sim {
namespace {

// The count must cover bits 0 to 6 and nothing above: 0x81 has bits 0 and 7 set and reads as one
// fault, and 0x7F gives seven. A restart replaces the count whatever the switches say.
TEST(SimPage, StateTextCountsTheSevenSwitchesAndRestartWins) {
  struct Case {
    std::uint16_t faults;
    bool restarting;
    StateText text;
  };
  const std::vector<Case> cases = {
      {0, false, {"no faults", Tone::Faint}},
      {0b1, false, {"1 fault on", Tone::Warning}},
      {0x7F, false, {"7 faults on", Tone::Warning}},
      {0xFF80, false, {"no faults", Tone::Faint}},  // bits above 6 are not switches
      {0x81, false, {"1 fault on", Tone::Warning}},
      {0x7F, true, {"restarting the server", Tone::Warning}},
      {0, true, {"restarting the server", Tone::Warning}},
  };
  for (const auto& c : cases) EXPECT_EQ(state_text(c.faults, c.restarting), c.text) << c.faults;
}

TEST(SimPage, ServingLineFollowsTheEndpointsTheSimulatorOffers) {
  EXPECT_EQ(serving_line(""), "\xC2\xB7 security None and Basic256Sha256 \xC2\xB7 Anonymous and operator");
  EXPECT_EQ(serving_line("none"), "\xC2\xB7 security None \xC2\xB7 Anonymous and operator");
  EXPECT_EQ(serving_line("encrypted"), "\xC2\xB7 security Basic256Sha256 \xC2\xB7 Anonymous and operator");
}

TEST(SimPage, SwitchTableInBitOrderWithTheRestartingOnes) {
  std::uint8_t bit = 0;
  std::vector<std::uint8_t> restarting;
  // The running counter requires the table to start at bit 0 and rise without gaps or repeats, so
  // reordering its rows fails here. The bits that restart the server are collected along the way
  // and compared as a whole afterwards.
  for (const auto& s : fault_switches()) {
    EXPECT_EQ(s.bit, bit++);
    if (s.restarts) restarting.push_back(s.bit);
  }
  EXPECT_EQ(restarting, (std::vector<std::uint8_t>{2, 4, 5, 6}));
}

}  // namespace
}  // namespace lumvar::app::shell::sim

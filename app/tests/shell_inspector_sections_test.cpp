// The DataValue section's notes and Variant block, shared by the item inspector and the node page.

#include <gtest/gtest.h>

#include "lumvar/app/shell/node/inspector_sections.hpp"

namespace lumvar::app::shell::node {
namespace {

opc_core::EngineValue scalar(opc_core::EngineScalar s) { return opc_core::EngineValue{std::move(s)}; }

TEST(DataValueSection, NotesForStatusAndDeviceClock) {
  constexpr std::int64_t server = 1'760'000'000'000;
  struct Case {
    const char* name;
    std::uint32_t status;
    std::int64_t source_offset_ms;
    std::optional<std::int64_t> since_change_ms;
    std::vector<std::pair<char32_t, std::string>> notes;  // glyph and the text the note starts with
    std::vector<bool> alerting;
  };
  const std::string clock_tail =
      " the server. Values are fresh (ServerTimestamp is current); trend and sort by ServerTimestamp until the device "
      "time is set.";
  const Case cases[] = {
      {"good and in step", 0, 400, std::nullopt, {}, {}},
      {"good, 1.5 s apart", 0, 1500, std::nullopt, {}, {}},
      {"device ahead", 0, 2500, std::nullopt, {{U'\uE087', "The device clock is 2.5 s ahead of" + clock_tail}}, {false}},
      {"device behind", 0, -3000, std::nullopt, {{U'\uE087', "The device clock is 3.0 s behind" + clock_tail}}, {false}},
      {"off, but the last change is known", 0, 2500, 4000, {}, {}},
      {"uncertain with its age", 0x40000000u, 0, 65'000,
       {{U'\uE193', "Uncertain: "}}, {true}},
      {"bad", 0x80340000u, 0, std::nullopt, {{U'\uE084', "Bad_NodeIdUnknown: "}}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueRecord v;
    v.status = c.status;
    v.server_ms = server;
    v.source_ms = server + c.source_offset_ms;
    v.since_change_ms = c.since_change_ms;
    const auto notes = data_value_notes(v);
    ASSERT_EQ(notes.size(), c.notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(notes[i].glyph, c.notes[i].first);
      EXPECT_EQ(notes[i].alerting, c.alerting[i]);
      EXPECT_TRUE(notes[i].text().starts_with(c.notes[i].second)) << notes[i].text();
    }
  }
  // The age of the last change closes the status note.
  ValueRecord stale;
  stale.status = 0x40000000u;
  stale.since_change_ms = 65'000;
  const auto notes = data_value_notes(stale);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].text().ends_with(" Last change 1 min ago; the value is the last one the gateway had."))
      << notes[0].text();
  EXPECT_TRUE(notes[0].segments[0].mono);
}

TEST(DataValueSection, VariantBlockShowsTheEncodingAndTheValue) {
  struct Case {
    opc_core::EngineValue value;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {scalar(opc_core::EngineScalar{21.5}), {0x0B, 0, 0, 0, 0, 0, 0x80, 0x35, 0x40}, "Double 21.5"},
      {scalar(opc_core::EngineScalar{std::int32_t{7}}), {0x06, 7, 0, 0, 0}, "Int32 7"},
      {scalar(opc_core::EngineScalar{true}), {0x01, 1}, "Boolean true"},
  };
  for (const auto& c : cases) {
    const auto b = variant_block(c.value);
    ASSERT_TRUE(b.has_value()) << c.text;
    EXPECT_EQ(b->bytes, c.bytes) << c.text;
    EXPECT_EQ(b->value_text, c.text);
  }
}

}  // namespace
}  // namespace lumvar::app::shell::node

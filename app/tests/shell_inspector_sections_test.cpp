// The DataValue section's notes and Variant block, shared by the item inspector and the node page,
// and the geometry of the details every inspector draws.

#include <gtest/gtest.h>

#include <string>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/node/inspector_sections.hpp"
#include "ui_kit/palette.hpp"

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

// The glyphs one drawing step painted below `below`: the box around them, and the y the step
// answered.
struct Painted {
  ImRect box{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX)};
  float next = 0;
};
Painted paint(float below, const std::function<float(ImDrawList*)>& step) {
  Painted out;
  kit_test::Kit kit(1.0f, ImVec2(800, 600));
  kit.frame([&](ui_kit::Ui&) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int first = dl->VtxBuffer.Size;
    out.next = step(dl);
    // Glyphs only: rules and fills are drawn with the atlas's white pixel.
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int i = first; i < dl->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = dl->VtxBuffer[i];
      if (v.pos.y > below && (v.uv.x != white.x || v.uv.y != white.y)) out.box.Add(v.pos);
    }
  });
  return out;
}

// A row's value starts at the label column, whatever its face, and ends before the panel's
// edge, cut to one line or wrapped with the row growing; a note's text keeps its margins and
// grows the same way; a value of one long word is broken rather than run past the edge.
TEST(InspectorDetails, RowsAndNotesKeepTheirColumnsAtAnyLength) {
  const ui_kit::Palette& pal = ui_kit::Palette::LIGHT;
  constexpr float left = 100, right = 380, top = 50;
  const std::string short_text = "Double 21.5";
  const std::string long_text =
      "ReadRequest handle 55 reads the Value of ns=2;s=Tank.Level and of ns=2;s=Tank.Temperature at MaxAge 0";
  const std::string one_word(120, 'A');
  for (const ui_kit::FontId face : {ui_kit::font_mono(12), ui_kit::FontId::monospace(12.5f), ui_kit::font_medium(12)}) {
    for (const std::string* text : {&short_text, &long_text, &one_word}) {
      SCOPED_TRACE(text->substr(0, 20));
      const bool one_line = text == &short_text;
      for (const details::Fit fit : {details::Fit::Cut, details::Fit::Wrap}) {
        const std::vector<details::Run> value{{*text, face, pal.text}};
        float measured = 0;  // measured while the fonts are there
        const Painted p = paint(top + 3, [&](ImDrawList* dl) {
          measured = details::row_height(left, right, value, fit);
          return details::row(dl, left, right, top, "", value, pal, fit);
        });
        EXPECT_GE(p.box.Min.x, left + details::kValueColumn - 1);
        EXPECT_LE(p.box.Min.x, left + details::kValueColumn + 3);
        EXPECT_LE(p.box.Max.x, right - details::kValueEnd + 0.5f);
        const float h = p.next - top;
        EXPECT_FLOAT_EQ(h, measured);
        if (fit == details::Fit::Cut || one_line) {
          EXPECT_FLOAT_EQ(h, details::kRowHeight);
        } else {
          EXPECT_GT(h, 2 * details::kRowHeight) << "wrapped onto more lines";
        }
        EXPECT_LE(p.box.Max.y, p.next + 0.5f) << "the value stays within its row";
      }
    }
  }
  for (const std::string* text : {&short_text, &long_text, &one_word}) {
    SCOPED_TRACE(text->substr(0, 20));
    const Painted n =
        paint(0, [&](ImDrawList* dl) { return details::note(dl, left, right, top, 0xE0F9, *text, false, pal); });
    EXPECT_GE(n.box.Min.x, left + details::kNoteInset - 0.5f);
    EXPECT_LE(n.box.Max.x, right - details::kNoteInset + 0.5f);
    EXPECT_LE(n.box.Max.y, n.next + 0.5f);
    if (text == &short_text) {
      EXPECT_FLOAT_EQ(n.next - top, 6 + details::kNoteLine + 4);
    } else {
      EXPECT_GE(n.next - top, 6 + 2 * details::kNoteLine + 4);
    }
  }
}

}  // namespace
}  // namespace lumvar::app::shell::node

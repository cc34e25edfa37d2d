// The Publishing view's texts: inspector rows and notes, the timeline's legend, marks and
// labels, and the publishing grid's cells.

#include <gtest/gtest.h>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/publishing/texts.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::publishing {
namespace {

using std::chrono::milliseconds;

// The texts are put together with nothing between them, so the spaces and separators in an
// expected string have to come from the segments themselves. Role, mono and medium are lost here
// and are checked on single segments.
std::string joined(const Segments& s) {
  std::string t;
  for (const auto& x : s) t += x.text;
  return t;
}

// The result refers into the sections passed in and lives only as long as they do. The first row
// with the label wins, and a label that is not found throws, which fails the test at once.
const InspectorRow& row(const std::array<InspectorSection, 2>& s, std::string_view label) {
  for (const auto& sec : s) {
    for (const auto& r : sec.rows) {
      if (r.label == label) return r;
    }
  }
  throw std::runtime_error("no row");
}

TEST(PublishingInspector, IntervalAndCountPairs) {
  struct Case {
    std::optional<double> revised;
    std::string text;
    Role revised_role;
    bool medium;
  };
  // 1000.3 is written as 1000 and keeps the plain role, so a difference too small to show is not
  // marked as a revision. 1500 is marked by both role and weight.
  for (const auto& c : {Case{1000.3, "1000 \xE2\x86\x92 1000 ms", Role::Text, false},
                        Case{1500, "1000 \xE2\x86\x92 1500 ms", Role::Warning, true},
                        Case{std::nullopt, "1000 \xE2\x86\x92 - ms", Role::Faint, false}}) {
    Model m;
    m.requested_ms = 1000;
    m.revised_ms = c.revised;
    // The copy is needed: the sections are a temporary that is gone after this statement, and a
    // reference to the row would dangle.
    const auto r = row(inspector_sections(m, "plant"), "PublishingInterval");
    EXPECT_EQ(joined(r.value), c.text);
    ASSERT_EQ(r.value.size(), 4u) << "the unit stays also before the answer";
    EXPECT_EQ(r.value[2].role, c.revised_role);
    EXPECT_EQ(r.value[2].medium, c.medium);
  }
  const auto before = count_pair_text(10, std::nullopt);
  EXPECT_EQ(joined(before), "10 \xE2\x86\x92 -") << "no unit on counts";
  const auto unasked = count_pair_text(std::nullopt, 10);
  EXPECT_EQ(joined(unasked), "- \xE2\x86\x92 10");
  EXPECT_EQ(unasked[2].role, Role::Text) << "no differs without a requested value";
  EXPECT_EQ(count_pair_text(10, 30)[2].role, Role::Warning);
}

TEST(PublishingInspector, SessionRowsAndNotes) {
  Model m;
  m.requested_ms = 1000;
  m.revised_ms = 500;
  m.outstanding = 1;
  m.subscriptions = 1;
  m.max_notifications = 0;
  auto s = inspector_sections(m, "Bench simulator");
  EXPECT_EQ(s[1].hint, "Bench simulator");
  EXPECT_EQ(joined(row(s, "MaxNotificationsPerPublish").value), "0 no limit");
  EXPECT_EQ(joined(row(s, "Outstanding Publish").value), "1 request shared by 1 subscription");
  EXPECT_EQ(joined(row(s, "Publish latency").value), "no answers yet");
  EXPECT_EQ(joined(row(s, "Last message").value), "none yet");
  EXPECT_EQ(inspector_notes(m).size(), 1u) << "no lifetime note before the server revised it";

  m.subscriptions = 3;
  m.max_notifications = 1000;
  // Latencies lose decimals as they grow: 3,460 µs is written as 3.5 ms, 250,400 µs as 250 ms, and
  // 1,500 ms further down as 1.5 s.
  m.latency_average = std::chrono::microseconds(3460);
  m.latency_p95 = std::chrono::microseconds(250400);
  // The last field is a time of day in milliseconds: 3,723,456 is 3,600,000 + 120,000 + 3,456,
  // which reads 01:02:03.456.
  m.last = LastMessage{12, opc_engine::PublishKind::StatusChange, true, 3'723'456};
  // The lifetime is a count of publishing intervals, and the note multiplies it by the revised
  // one: 30 x 500 ms is 15 s. The requested 1000 ms would give 30 s.
  m.revised_lifetime = 30;
  m.outstanding = 2;
  s = inspector_sections(m, "x");
  EXPECT_EQ(joined(row(s, "MaxNotificationsPerPublish").value), "1000");
  EXPECT_EQ(joined(row(s, "Outstanding Publish").value), "2 requests shared by 3 subscriptions");
  EXPECT_EQ(joined(row(s, "Publish latency").value), "avg 3.5 ms \xC2\xB7 p95 250 ms");
  EXPECT_EQ(joined(row(s, "Last message").value),
            "status change \xC2\xB7 seq 12 \xC2\xB7 republished \xC2\xB7 01:02:03.456");
  const auto notes = inspector_notes(m);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(joined(notes[1]), "If 15 s pass without a PublishRequest the server deletes the subscription.");
  EXPECT_TRUE(notes[1][1].mono);
  EXPECT_FALSE(notes[1][0].mono);
  EXPECT_EQ(latency_text(milliseconds(1500)), "1.5 s");
}

opc_engine::PublishRecord record(opc_engine::PublishKind k, std::uint32_t seq, std::uint32_t values = 0,
                                 std::uint32_t overflow = 0, std::optional<std::chrono::nanoseconds> latency = {},
                                 bool republished = false) {
  opc_engine::PublishRecord r;
  r.kind = k;
  r.sequence_number = seq;
  r.data_change_count = values;
  r.overflow_count = overflow;
  r.publish_latency = latency;
  r.republished = republished;
  return r;
}

TEST(PublishTimeline, EventLabels) {
  using K = opc_engine::PublishKind;
  struct Case {
    opc_engine::PublishRecord e;
    std::string text;
  };
  // 412.7 ms reads "412 ms", so the fraction is cut off and not rounded. A part with nothing to
  // tell is left out: the second record has no overflows and no latency, and its label ends after
  // the value count.
  const Case cases[] = {
      {record(K::DataChange, 7, 2, 1, std::chrono::microseconds(412700)),
       "seq 7 \xC2\xB7 2 values \xC2\xB7 1 overflow \xC2\xB7 412 ms"},
      {record(K::DataChange, 8, 1), "seq 8 \xC2\xB7 1 value"},
      {record(K::KeepAlive, 9, 0, 0, milliseconds(5)), "keep-alive \xC2\xB7 next seq 9 \xC2\xB7 5 ms"},
      {record(K::KeepAlive, 9, 0, 0, std::nullopt, true), "republished \xC2\xB7 keep-alive \xC2\xB7 next seq 9"},
      {record(K::StatusChange, 4), "status change \xC2\xB7 seq 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeline_event_label(c.e), c.text);
}

TEST(PublishTimeline, GeometryLegendAndLaneNames) {
  EXPECT_FLOAT_EQ(timeline_plot_height(3), 140);
  // The heights for one and two values fit 5 + 1.2 per value. Twenty values would come to 29 by
  // that, so the 18 shows the upper limit.
  EXPECT_FLOAT_EQ(timeline_bar_height(2), 7.4f);
  EXPECT_FLOAT_EQ(timeline_bar_height(1), 6.2f);
  EXPECT_FLOAT_EQ(timeline_bar_height(20), 18);
  EXPECT_FALSE(timeline_x(100, 1100, 10.5)) << "in the model but older than the axis";
  // The newest moment is at the right end and one second of age takes 100, so age 9.9 lands at
  // 1100 - 990 = 110. An age past the left end gives no position rather than one outside the plot.
  EXPECT_NEAR(*timeline_x(100, 1100, 9.9), 110, 1e-3);
  EXPECT_FLOAT_EQ(*timeline_x(100, 1100, 0), 1100);

  EXPECT_EQ(timeline_legend(false, false).size(), 4u);
  const auto all = timeline_legend(true, true);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].label, "republished");
  EXPECT_EQ(all[4].label, "status change");
  EXPECT_EQ(all[5].label, "PublishRequest");

  const opc_engine::SubId sub{4};
  EXPECT_EQ(timeline_lane_name(std::string("fourteen chars"), sub), "fourteen chars");
  // Fifteen characters are one too many: thirteen stay and the ellipsis takes the fourteenth
  // place.
  EXPECT_EQ(timeline_lane_name(std::string("fifteen chars!!"), sub), "fifteen chars\xE2\x80\xA6");
  EXPECT_EQ(timeline_lane_name(std::string("\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
                                           "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"),
                               sub)
                .size(),
            28u)
      << "fourteen two-byte characters stay whole";
  EXPECT_EQ(timeline_lane_name(std::nullopt, sub), "sub 4");
}

TEST(PublishingGrid, Cells) {
  ItemRow r;
  r.handle = opc_engine::ItemHandle{7};
  r.requested_sampling = -1;
  r.requested_queue = 10;
  // A revised sampling of 0 beside a request of -1 also reads as the publishing interval of 500,
  // so both cells agree and no warning role is set.
  r.revised = opc_engine::RevisedItem{0, 10};
  r.state = opc_engine::LifecycleState::Active;
  r.values_60s = 1500;
  r.overflow_total = 1234567;
  auto c = grid_cells(r, 500, std::nullopt, false);
  EXPECT_EQ(joined(c[1]), "Item 7");
  EXPECT_EQ(joined(c[2]), "500") << "a negative request follows the publishing interval";
  EXPECT_EQ(joined(c[3]), "500");
  EXPECT_EQ(c[3][0].role, Role::Text);
  EXPECT_EQ(c[5][0].role, Role::Text);
  EXPECT_EQ(joined(c[7]), "1,500");
  EXPECT_EQ(joined(c[8]), "1,234,567");
  EXPECT_EQ(c[8][0].role, Role::Warning);
  EXPECT_EQ(c[0][0].role, Role::Faint);

  r.requested_sampling = 100;
  r.revised = opc_engine::RevisedItem{250, 20};
  r.overflow_total = 0;
  c = grid_cells(r, 500, ItemName{"Level", "LT-101"}, true);
  EXPECT_EQ(joined(c[1]), "Level LT-101");
  EXPECT_EQ(c[3][0].role, Role::Warning);
  EXPECT_EQ(c[5][0].role, Role::Warning);
  EXPECT_EQ(joined(c[8]), "0");
  EXPECT_EQ(c[8][0].role, Role::Faint);
  EXPECT_EQ(c[0][0].role, Role::Text);

  r.revised.reset();
  // values_60s still holds 1500, so the dash in the values cell comes from the item having been
  // refused, not from a count of zero.
  r.state = opc_engine::LifecycleState::Failed;
  c = grid_cells(r, 500, std::nullopt, false);
  EXPECT_EQ(joined(c[3]), "\xE2\x80\x94");
  EXPECT_EQ(joined(c[5]), "\xE2\x80\x94");
  EXPECT_EQ(joined(c[7]), "\xE2\x80\x94") << "a refused item counts no values";
}

// Two items of one display name read apart by the qualifier the items grid and the chart give
// them; a label of the user's own stays in front of it, and a handle no row has is "Item {}".
TEST(PublishingGrid, SharedNamesKeepTheirQualifier) {
  items::SubscriptionView view;
  const std::pair<const char*, const char*> rows[] = {{"Turbidity", "ns=2;s=Filtration.F201.Turbidity"},
                                                      {"Turbidity", "ns=2;s=Filtration.F202.Turbidity"},
                                                      {"Level", "ns=2;s=Intake.T1.Level"}};
  std::uint32_t h = 1;
  for (const auto& [name, node] : rows) {
    items::ItemRow r;
    r.handle = opc_engine::ItemHandle{h++};
    r.display_name = name;
    r.node = *opc_core::parse_node_id_text(node);
    view.items.push_back(std::move(r));
  }
  // This runs once all rows are in, because a shared name is only found by comparing rows. The two
  // Turbidity nodes differ in F201 and F202, and that part becomes the qualifier.
  items::qualify_shared_names(view.items);
  ItemRow r;
  r.state = opc_engine::LifecycleState::Active;
  const auto item = [&](std::uint32_t handle) {
    r.handle = opc_engine::ItemHandle{handle};
    return joined(grid_cells(r, 500, item_name(view, r.handle), false)[1]);
  };
  EXPECT_EQ(item(1), "Turbidity F201");
  EXPECT_EQ(item(2), "Turbidity F202");
  EXPECT_EQ(item(3), "Level");
  // Handles were given from 1 in row order, so items[1] is handle 2. The label is set after the
  // qualifiers were worked out and still shows, so item_name reads it at the time of the call.
  view.items[1].label = "after the filter";
  EXPECT_EQ(item(2), "Turbidity after the filter");
  EXPECT_EQ(item(9), "Item 9");
}

}  // namespace
}  // namespace lumvar::app::shell::publishing

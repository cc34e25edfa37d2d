// The Items view's rules without a window: held values, filter, flashes, cursor keys,
// notices, the publish choice and the grid's cell texts.

#include <gtest/gtest.h>

#include "lumvar/app/shell/items/model.hpp"

namespace lumvar::app::shell::items {
namespace {

// Calls the view's functions on hand-made rows and passes time as plain seconds, so every frame
// can be replayed exactly. row, view_of and held build the inputs; a row starts with stamp 1 and a
// node named after its handle. The steps that remember something between frames keep it in a map
// owned by the caller and keyed by item handle, so their tests call them repeatedly with one map.
// The remaining functions depend on their arguments alone and are checked mostly through small
// tables of cases.
ItemRow row(std::uint32_t handle, std::string name, double value = 1.0, std::uint32_t status = 0) {
  ItemRow r;
  r.handle = {handle};
  r.display_name = std::move(name);
  r.value = opc_core::EngineValue(opc_core::EngineScalar(value));
  r.status = status;
  r.node = opc_core::NodeId{2, std::string("Plant.") + std::to_string(handle)};
  r.stamp = 1;
  return r;
}

SubscriptionView view_of(std::vector<ItemRow> items) {
  SubscriptionView v;
  v.sub = {3};
  v.items = std::move(items);
  return v;
}

// received is in the same seconds as the now given to apply_held_values; the difference between
// the two is the value's age.
HeldValue held(double value, double received) {
  HeldValue h;
  h.value = opc_core::EngineValue(opc_core::EngineScalar(value));
  h.status = 0;
  h.source_ms = 1000;
  h.received = received;
  return h;
}

TEST(HeldValues, ShownUntilFourSecondsOrANewerLiveValue) {
  struct Case {
    const char* what;
    double now;
    std::uint64_t stamp_at_frame;  // the row's stamp when the frame runs
    bool applied;
  };
  // The value is received at 10.0, so 13.9 makes it 3.9 s old and still shown, while 14.1 makes it
  // 4.1 s old and past the limit.
  const Case cases[] = {{"3.9 s old, no new value", 13.9, 1, true},
                        {"4.1 s old", 14.1, 1, false},
                        {"a newer live value after 1 s", 11.0, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unordered_map<opc_engine::ItemHandle, HeldValue> map;
    map[{1}] = held(42.0, 10.0);
    auto v = view_of({row(1, "Flow")});
    // First frame right after the read: the stamp is taken.
    auto first = apply_held_values(v, map, 10.0);
    ASSERT_TRUE(first.view);
    // The first call remembered stamp 1. A stamp of 2 here stands for a live sample that came
    // after the read, and it ends the held value although it is only 1 s old.
    v.items[0].stamp = c.stamp_at_frame;
    auto out = apply_held_values(v, map, c.now);
    ASSERT_TRUE(out.view);
    ASSERT_TRUE(out.view->items[0].value.scalar()) << out.view->items[0].value.index();
    // std::get<double> below throws for any other kind of scalar, so the kind is asserted first.
    ASSERT_EQ(out.view->items[0].value.scalar()->index(), 10u) << c.what;
    const double shown = std::get<double>(out.view->items[0].value.scalar()->base());
    EXPECT_EQ(shown, c.applied ? 42.0 : 1.0);
    // A value that is no longer shown also leaves the map. A repaint is asked for only while one
    // is shown, since its expiry has to appear even if no new sample arrives.
    EXPECT_EQ(map.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(out.repaint, c.applied);
  }
}

TEST(HeldValues, ValueOfARemovedItemIsDroppedNeverApplied) {
  std::unordered_map<opc_engine::ItemHandle, HeldValue> map;
  // At 0.5 s this value is still young, so it is the missing row for handle 9 that removes it, not
  // its age.
  map[{9}] = held(5.0, 0);
  auto out = apply_held_values(view_of({row(1, "Flow")}), map, 0.5);
  EXPECT_TRUE(map.empty());
  ASSERT_TRUE(out.view);
  EXPECT_EQ(std::get<double>(out.view->items[0].value.scalar()->base()), 1.0);
}

TEST(PublishChoices, ShowTheRealIntervalAndQueueOnlyAChange) {
  struct Case {
    std::uint32_t interval;
    std::string shown;
    std::size_t count;
  };
  // 100, 1000 and 5000 are among the five standing choices. 2000 and 750 are not, so each adds a
  // sixth entry for itself.
  const Case cases[] = {{100, "100 ms", 5}, {1000, "1 s", 5}, {5000, "5 s", 5}, {2000, "2 s", 6}, {750, "750 ms", 6}};
  for (const auto& c : cases) {
    const auto p = publish_choices(c.interval);
    // labels and ms run in parallel, and shown is an index into both.
    EXPECT_EQ(p.labels[p.shown], c.shown) << c.interval;
    EXPECT_EQ(p.ms[p.shown], c.interval);
    EXPECT_EQ(p.labels.size(), c.count);
    // An added interval is placed in order, not appended at the end.
    EXPECT_TRUE(std::is_sorted(p.ms.begin(), p.ms.end()));
  }
  // With 2,000 ms asked, "500 ms" is another choice, not the shown one.
  const auto p = publish_choices(2000);
  EXPECT_NE(p.labels[p.shown], "500 ms");
}

// The select shows what was asked for; a server that granted another interval is said beside
// it, so the select and the strip never disagree without a word.
TEST(PublishChoices, ARevisedIntervalIsShownBesideTheAskedOne) {
  struct Case {
    std::uint32_t requested, revised;
    std::string shown;
    std::optional<std::string> granted, note;
  };
  const Case cases[] = {
      {100, 250, "100 ms", "250 ms", "Requested 100 ms, the server granted 250 ms"},
      {1000, 1000, "1 s", std::nullopt, std::nullopt},
      {1000, 0, "1 s", std::nullopt, std::nullopt},  // not answered yet
      {250, 2000, "250 ms", "2 s", "Requested 250 ms, the server granted 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto p = publish_choices(c.requested, c.revised);
    EXPECT_EQ(p.labels[p.shown], c.shown);
    EXPECT_EQ(p.granted, c.granted);
    EXPECT_EQ(p.note, c.note);
    // For 100 asked and 250 granted the suffix is an arrow followed by "250 ms"; it is empty when
    // there is nothing to tell.
    EXPECT_EQ(granted_suffix(p), c.granted ? " \xE2\x86\x92 " + *c.granted : "") << "the select's text after the asked interval";
  }
}

TEST(Filter, TrimmedLowerCasedAndFieldsKeptApart) {
  std::vector<ItemRow> items{row(1, "Temperature"), row(2, "Pressure"), row(3, "Flow", 1.0, 0x80340000)};
  items[1].label = std::string("PT-101");
  std::unordered_map<opc_engine::ItemHandle, SearchText> cache;
  struct Case {
    const char* filter;
    std::vector<std::size_t> shown;
  };
  // The searched text covers the display name, the label, the node id and the name of the status:
  // "plant.3" finds the third row by its node, "bad_nodeidunknown" by its status.
  const Case cases[] = {{"  temp ", {0}},
                        {"", {0, 1, 2}},
                        {"pt-101", {1}},
                        {"plant.3", {2}},
                        {"bad_nodeidunknown", {2}},
                        // Spans the display name and the label: the separator keeps them apart.
                        {"pressurept", {}},
                        {"zzz", {}}};
  for (const auto& c : cases) {
    // The result holds positions in items, not handles: "temp" gives 0 for the row with handle 1.
    // One cache serves all filters, as the cached text does not depend on the filter.
    EXPECT_EQ(shown_rows(items, c.filter, cache, 1), c.shown) << c.filter;
  }
}

TEST(Filter, CacheFollowsWhatTheTextIsMadeOfAndDropsGoneItems) {
  std::vector<ItemRow> items{row(1, "Flow"), row(2, "Level")};
  std::unordered_map<opc_engine::ItemHandle, SearchText> cache;
  EXPECT_EQ(shown_rows(items, "good", cache, 1).size(), 2u);
  items[0].status = 0x80000000;
  items[0].stamp = 2;
  EXPECT_EQ(shown_rows(items, "good", cache, 1), (std::vector<std::size_t>{1})) << "a new status is searched";
  // The stamp stays as it was here and for the new name below, so comparing stamps alone would
  // leave the old text in the cache.
  items[1].label = std::string("LT-7");
  EXPECT_EQ(shown_rows(items, "lt-7", cache, 1), (std::vector<std::size_t>{1})) << "a new label is searched";
  items[1].display_name = "Tank level";
  EXPECT_EQ(shown_rows(items, "tank", cache, 1), (std::vector<std::size_t>{1})) << "a new name is searched";
  EXPECT_EQ(shown_rows(items, "plant", cache, 1).size(), 2u);
  items.pop_back();
  cache[{7}] = SearchText{"stale", 0, 0};
  shown_rows(items, "flow", cache, 1);
  // Only handle 1 is left in items; both the removed row's entry and the planted one for handle 7
  // must be gone.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CursorKeys, MoveAmongShownRows) {
  const std::vector<std::size_t> shown{2, 5, 7};
  struct Case {
    const char* what;
    std::uint64_t cursor;
    bool up, down;
    std::uint64_t expected;
  };
  // The cursor is a row's own index, not its place in shown: from 5, down gives 7, the next entry
  // of {2, 5, 7}. A hidden cursor counts as standing on the first shown row when moving down, so 3
  // leads to 5.
  const Case cases[] = {{"down from a shown row", 5, false, true, 7},
                        {"up from a shown row", 5, true, false, 2},
                        {"up at the first row", 2, true, false, 2},
                        {"down at the last row", 7, false, true, 7},
                        {"hidden cursor: up does nothing", 3, true, false, 3},
                        {"hidden cursor: down goes to the second shown row", 3, false, true, 5},
                        {"both keys: down wins", 5, true, true, 7}};
  for (const auto& c : cases) EXPECT_EQ(move_cursor(c.cursor, shown, c.up, c.down), c.expected) << c.what;
  // With no row shown there is nowhere to go, and the cursor keeps its value.
  EXPECT_EQ(move_cursor(4, {}, false, true), 4u);
  EXPECT_EQ(clamp_cursor(9, 3), 2u);
  // With zero rows the result is 0; computing count minus one on an unsigned value would wrap
  // around.
  EXPECT_EQ(clamp_cursor(9, 0), 0u);
}

TEST(Flashes, ThreeStepsOnAChangeNoneOnTheSameValue) {
  std::vector<ItemRow> items{row(1, "Flow", 1.0)};
  std::unordered_map<opc_engine::ItemHandle, ItemFlash> map;
  EXPECT_EQ(step_flashes(items, map, 0.0).intensity[0], 0.0f) << "first sight does not flash";
  items[0].value = opc_core::EngineValue(opc_core::EngineScalar(2.0));
  items[0].stamp = 2;
  // The change is first seen at 10.0 and the intensity falls by a third every 0.3 s. The samples
  // lie 0.01 s past each step so that rounding cannot decide which side they fall on.
  const std::pair<double, float> steps[] = {{10.0, 1.0f}, {10.31, 2.0f / 3}, {10.61, 1.0f / 3}, {10.91, 0.0f}};
  // The stamp stays at 2 through these calls, so the flash is started once and then only ages.
  for (auto [t, expected] : steps) EXPECT_NEAR(step_flashes(items, map, t).intensity[0], expected, 1e-6) << t;
  // A new sample with the same value: no flash.
  items[0].stamp = 4;
  EXPECT_EQ(step_flashes(items, map, 30.0).intensity[0], 0.0f);
  // The next change asks for a repaint when its second step is due, not every frame.
  items[0].value = opc_core::EngineValue(opc_core::EngineScalar(3.0));
  items[0].stamp = 5;
  const auto f = step_flashes(items, map, 40.0);
  ASSERT_TRUE(f.repaint_after);
  // The change is seen at 40.0 and the first step lasts 0.3 s, so nothing needs to be drawn again
  // before 40.3.
  EXPECT_NEAR(*f.repaint_after, 0.3, 1e-9);
}

TEST(Notices, NotGoodItemsListedWithLabels) {
  std::vector<ItemRow> items;
  for (std::uint32_t i = 1; i <= 10; ++i) items.push_back(row(i, "Item " + std::to_string(i)));
  // Position 2 holds handle 3, which is why the message speaks of "Item 3".
  items[2].status = 0x80340000;  // Bad_NodeIdUnknown
  items[6].status = 0x40000000;  // Uncertain
  items[6].label = std::string("FT-7");
  const auto n = not_good_notice(items);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "2 of 10 items are not Good.");
  // Where an item has a label, it is written before the name.
  EXPECT_EQ(n->message,
            "Item 3 Bad_NodeIdUnknown \xC2\xB7 FT-7 Item 7 Uncertain. Their values are shown but never as plain numbers.");
  items[2].status = items[6].status = 0;
  EXPECT_FALSE(not_good_notice(items));
}

TEST(Header, ModesNarrowStepByStep) {
  // segments 300, buttons 100 and 140: full needs 300+100+140+28+12+12 = 592; compact 300+84+12+12 = 408.
  EXPECT_EQ(header_mode(300, 100, 140, 592), 0);
  EXPECT_EQ(header_mode(300, 100, 140, 591), 1);
  EXPECT_EQ(header_mode(300, 100, 140, 408), 1);
  EXPECT_EQ(header_mode(300, 100, 140, 407), 2);
  // The first argument wins unless it is Unchosen, then the second; if both are Unchosen the
  // result is Items.
  EXPECT_EQ(effective_view(View::Unchosen, View::Unchosen), View::Items);
  EXPECT_EQ(effective_view(View::Unchosen, View::Publishing), View::Publishing);
  EXPECT_EQ(effective_view(View::Trace, View::Publishing), View::Trace);
}

TEST(Cells, ValueStatusTimeAndSamplingRules) {
  auto r = row(1, "Flow", 21.5);
  EXPECT_EQ(value_cell(r).role, Role::Number);
  r.value_name = std::string("Running");
  // A named value shows its name as the main text, and the number moves to the suffix.
  auto named = value_cell(r);
  EXPECT_EQ(named.role, Role::Value);
  EXPECT_EQ(named.suffix, "21.5");
  r.status = 0x40000000;
  EXPECT_TRUE(value_cell(r).italic);
  EXPECT_EQ(status_cell(r).role, Role::Warning);
  r.status = 0x80000000;
  EXPECT_TRUE(value_cell(r).strike);
  EXPECT_EQ(status_cell(r).role, Role::Danger);
  r.status = 0x00300000;  // GoodClamped shows as Good
  EXPECT_EQ(status_cell(r).text, "Good");
  ItemRow empty;
  EXPECT_EQ(value_cell(empty).text, "null");
  EXPECT_EQ(value_cell(empty).role, Role::Faint);

  struct TimeCase {
    std::int64_t source, server;
    Role role;
  };
  // The source time is 1 s behind the server in the first case and 2.5 s in the second; only the
  // second is marked. The text is the source time in both.
  for (const auto& c : {TimeCase{10000, 11000, Role::Faint}, TimeCase{10000, 12500, Role::Warning}}) {
    r.source_ms = c.source;
    r.server_ms = c.server;
    EXPECT_EQ(source_time_cell(r).role, c.role);
    EXPECT_EQ(source_time_cell(r).text, "00:00:10.000");
  }
  r.stale_age_ms = 12000;
  // 14:03:07 is 50,587 s into the day. A stale row drops the milliseconds and adds its age, 12000
  // ms, as "12 s ago".
  r.source_ms = (14 * 3600 + 3 * 60 + 7) * 1000LL;
  EXPECT_EQ(source_time_cell(r).text, "14:03:07 \xC2\xB7 12 s ago");

  r.requested_sampling = 100;
  r.revised_sampling = 250;
  // The asterisk and the warning role mark a sampling interval that differs from the requested
  // one; both go once the request is 250 as well.
  EXPECT_EQ(sampling_cell(r).text, "250 ms*");
  EXPECT_EQ(sampling_cell(r).role, Role::Warning);
  r.requested_sampling = 250;
  EXPECT_EQ(sampling_cell(r).text, "250 ms");
  EXPECT_EQ(sampling_cell(r).role, Role::Faint);

  r.writable = true;
  EXPECT_TRUE(shows_pencil(r, WriteGuard::LivePlant));
  // A writable item is not enough: the write guard must allow writing too.
  EXPECT_FALSE(shows_pencil(r, WriteGuard::ReadOnly));
  EXPECT_EQ(access_text(r, WriteGuard::ReadOnly), "Read only");
}

TEST(Grid, SpareWidthGoesToTheNodeColumn) {
  const auto narrow = column_widths(500);
  // Below 1244 the columns do not shrink, so the node column keeps its 260.
  EXPECT_EQ(narrow[9], 260);
  const auto wide = column_widths(1500);
  EXPECT_EQ(wide[9], 260 + (1500 - 1244));
  EXPECT_EQ(wide[2], 270);
  // A handle wider than its column widens it, and the node column gives the width back.
  const auto handles = column_widths(1500, 70);
  EXPECT_EQ(handles[0], 70);
  // The node column would have 516; the handle column took 70 instead of 44, and those 26 come
  // off, leaving 490.
  EXPECT_EQ(handles[9], 260 + (1500 - 1244) - (70 - 44));
  EXPECT_EQ(column_widths(1500, 30)[0], 44);
}

TEST(Rows, NodeTextsInEachNotation) {
  auto r = row(1, "Flow");
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:a", "urn:plant;x"};
  EXPECT_EQ(node_text(ns, r, Notation::NamespaceIndex), "ns=2;s=Plant.1");
  // A semicolon separates the parts of a node id, so the one inside the URI is escaped as %3B.
  EXPECT_EQ(node_text(ns, r, Notation::NamespaceUri), "nsu=urn:plant%3Bx;s=Plant.1");
  EXPECT_EQ(node_text(ns, r, Notation::BrowsePath), "ns=2;s=Plant.1") << "no browse path: the index form";
  r.browse_path = std::vector<opc_core::QualifiedName>{{2, "Plant"}, {2, "Flow"}};
  EXPECT_EQ(node_text(ns, r, Notation::BrowsePath), "/Objects/2:Plant/2:Flow");
  r.node.namespace_index = 7;
  EXPECT_EQ(node_text(ns, r, Notation::NamespaceUri), "ns=7;s=Plant.1") << "index outside the table";
  // A tick is 100 ns, so 12,345,678 ticks are 1234.5678 ms and the fraction is dropped.
  EXPECT_EQ(ticks_to_unix_ms(116444736000000000LL + 12345678), 1234);
  // One tick before 1970 rounds down to -1; plain integer division would give 0 and place it after
  // the epoch.
  EXPECT_EQ(ticks_to_unix_ms(116444736000000000LL - 1), -1);
}

}  // namespace
}  // namespace lumvar::app::shell::items

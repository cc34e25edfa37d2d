// What the history page shows, window-free: the prefilled node, the series name, the notices
// over the results, the header's texts, the empty states and when HistoryRead is enabled.

#include <gtest/gtest.h>

#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/history/page_model.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"

namespace lumvar::app::shell::history {
namespace {

using opc_core::NodeId;

// Prefilling takes the first item whose last field, the numeric flag, is true, so Running is
// passed over although it comes first. The third argument picks the notation: 0 and 2 write the
// namespace index here, 1 writes the namespace URI.
TEST(HistoryPage, PrefillFollowsTheNotation) {
  const std::vector<std::string> ns = {"http://opcfoundation.org/UA/", "urn:sim", "urn:plant"};
  const std::vector<PageItem> items = {{"Running", "", NodeId{2, std::string("Pump.On")}, false},
                                       {"Level", "m", NodeId{2, std::string("T301.Level")}, true},
                                       {"Clock", "", NodeId{0, std::uint32_t{2258}}, true}};
  EXPECT_EQ(prefill_node_text(items, ns, 0), "ns=2;s=T301.Level");
  EXPECT_EQ(prefill_node_text(items, ns, 2), "ns=2;s=T301.Level");
  EXPECT_EQ(prefill_node_text(items, ns, 1), "nsu=urn:plant;s=T301.Level");
  // Only Clock is left in this span. Its node is in namespace 0, so the text has no ns= part.
  EXPECT_EQ(prefill_node_text(std::span(items).subspan(2), ns, 0), "i=2258");
  EXPECT_EQ(prefill_node_text(std::span(items).subspan(0, 1), ns, 0), "");
}

// A live run's explorer rows carry no values: the numeric items come from the engine's record,
// and only from subscriptions the server created.
TEST(HistoryPage, LiveItemsAreNumericByTheirValuesOrSamples) {
  // The name is moved into the record first, so the node id has to be built from r.display_name.
  auto item = [](std::string name, std::optional<opc_core::EngineValue> value, bool samples) {
    opc_engine::ItemRecord r;
    r.display_name = std::move(name);
    r.node = NodeId{2, r.display_name};
    r.last_value.value = std::move(value);
    if (samples) r.chart.push_back({1000, 1.5});
    return r;
  };
  // This record keeps its default state. Its item has both a number and a sample, so it would show
  // up as numeric if the state were not checked.
  opc_engine::SubscriptionRecord pending;
  pending.items.push_back(item("Pending.Level", opc_core::EngineValue(opc_core::EngineScalar(1.0)), true));
  opc_engine::SubscriptionRecord active;
  active.state = opc_engine::LifecycleState::Active;
  active.items.push_back(item("Running", opc_core::EngineValue(opc_core::EngineScalar(true)), false));
  active.items.push_back(item("Name", opc_core::EngineValue(opc_core::EngineScalar(std::optional<std::string>("P-101"))), false));
  active.items.push_back(item("NoValueYet", std::nullopt, false));
  // No value has arrived, but one chart sample is enough to make the item numeric. The item before
  // it has neither and stays non-numeric.
  active.items.push_back(item("Sampled", std::nullopt, true));
  active.items.push_back(item("Speed", opc_core::EngineValue(opc_core::EngineScalar(std::int32_t{1460})), false));
  const std::vector<opc_engine::SubscriptionRecord> subs = {pending, active};

  const auto items = page_items(subs);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& i : items) seen.emplace_back(i.display_name, i.numeric);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"Running", false}, {"Name", false}, {"NoValueYet", false}, {"Sampled", true}, {"Speed", true}}));
  // The namespace list may be empty because this notation prints the index 2 as it is.
  EXPECT_EQ(prefill_node_text(items, {}, 0), "ns=2;s=Sampled");
}

// The button keeps a view of its icon until it is drawn, after the call that built it.
TEST(HistoryPage, ReadButtonCarriesTheHistoryGlyph) {
  const ui_kit::ActionButton b = read_button(false, true);
  ASSERT_TRUE(b.icon);
  EXPECT_EQ(*b.icon, "\xEE\x87\xB5");
  EXPECT_EQ(b.label, "HistoryRead");
  EXPECT_FALSE(b.enabled);
  EXPECT_TRUE(b.icon_only);
}

// Characters typed while the node field is not active yet reach it first, in order, once it
// is; a field that never takes the keyboard passes them on.
TEST(HistoryPage, KeyboardHandOverKeepsTheTypedOrder) {
  using Typed = std::vector<unsigned>;
  KeyboardHandOver k;
  Typed none;
  EXPECT_FALSE(k.before_field(none));  // not started: nothing happens

  k.start();
  Typed f1 = {'n'};
  EXPECT_TRUE(k.before_field(f1));  // asks for the keyboard once
  EXPECT_TRUE(f1.empty());
  k.after_field(false, f1);
  Typed f2 = {'s'};
  EXPECT_FALSE(k.before_field(f2));
  EXPECT_TRUE(f2.empty());  // the frame that activates the field sees nothing
  // The field becomes active only at the end of this frame, so the held text waits for the next
  // before_field call.
  k.after_field(true, f2);
  Typed f3 = {'='};
  EXPECT_FALSE(k.before_field(f3));
  // The held 'n' and 's' go in front of the '=' typed in this frame. That ends the wait, and the
  // after_field call below must not add them a second time.
  EXPECT_EQ(f3, (Typed{'n', 's', '='}));
  EXPECT_FALSE(k.waiting());
  k.after_field(true, f3);
  EXPECT_EQ(f3, (Typed{'n', 's', '='}));

  KeyboardHandOver never;
  never.start();
  Typed t = {'x'};
  // The same vector goes through the frames, so finding exactly one 'x' at the end shows that
  // giving up returns the held text once. kFramesToWait bounds the loop.
  for (int i = 0; i < KeyboardHandOver::kFramesToWait && never.waiting(); ++i) {
    never.before_field(t);
    never.after_field(false, t);
  }
  EXPECT_FALSE(never.waiting());
  EXPECT_EQ(t, (Typed{'x'}));
}

// bounds_or_aggregate has two meanings: in a raw read 1 stands for ReturnBounds true, in a
// processed read it selects the aggregate, where 0 is Average. The interval of 300,000 ms is 5
// minutes.
HistoryResults results(bool processed = false) {
  HistoryResults r;
  r.node = NodeId{2, std::string("Storage.T301.Level")};
  r.processed = processed;
  r.bounds_or_aggregate = processed ? 0 : 1;
  r.interval_ms = 300'000;
  return r;
}

// The node field takes the keyboard each time the page comes into view, not only the first
// time: text typed right after opening the page from the palette a second time lands in it.
TEST(HistoryPage, TheNodeFieldTakesTheKeyboardEachTimeThePageShows) {
  HistoryPageState s;
  // The state remembers the last frame number, so the order of the pairs matters. Drawing frame 2
  // twice is not a new view, while the jump from 3 to 10 means the page was hidden in between.
  const std::pair<int, bool> frames[] = {{1, true}, {2, false}, {2, false}, {3, false}, {10, true}, {11, false}};
  for (const auto& [frame, fresh] : frames) EXPECT_EQ(history_page_came_into_view(s, frame), fresh) << frame;
}

TEST(HistoryPage, SeriesNameAndUnit) {
  const std::vector<PageItem> items = {{"Tank level", "m", NodeId{2, std::string("Storage.T301.Level")}, true}};
  HistoryResults raw = results();
  EXPECT_EQ(series_name(raw, items, std::nullopt).label, "Tank level");
  EXPECT_EQ(series_name(raw, items, std::nullopt).unit, "m");
  EXPECT_EQ(series_name(raw, {}, std::string("Level (cached)")).name, "Level (cached)");
  // With neither a matching item nor a cached name, the part of the string id after the last dot
  // is used: Storage.T301.Level gives Level. A numeric id has no such part and is shown whole, as
  // checked below.
  EXPECT_EQ(series_name(raw, {}, std::nullopt).name, "Level");
  EXPECT_EQ(series_name(results(true), {}, std::nullopt).label, "Average(Level)");
  HistoryResults numeric = results();
  numeric.node = NodeId{0, std::uint32_t{2258}};
  EXPECT_EQ(series_name(numeric, {}, std::nullopt).name, "i=2258");
}

TEST(HistoryPage, NoticesOverTheResults) {
  HistoryResults failed = results();
  failed.phase = ReadFailed{"There is no live session for this server."};
  EXPECT_EQ(result_notices(failed),
            (std::vector<PageNotice>{{NoticeKind::Danger, "The read failed.", "There is no live session for this server."}}));

  HistoryResults no_data = results();
  no_data.pages = 1;
  no_data.last_status = 0x00A50000u;  // Good_NoData
  const auto nd = result_notices(no_data);
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0].title, "No values in this range.");
  EXPECT_EQ(nd[0].message,
            "The server answered Good_NoData for this node between these times. Try a wider range.");
  EXPECT_EQ(no_rows_state(no_data), (std::pair<std::string, std::string>{"Nothing to chart", "This read returned no values."}));

  HistoryResults lost = results();
  lost.pages = 1;
  lost.last_status = 0x804A0000u;
  const auto ln = result_notices(lost);
  ASSERT_EQ(ln.size(), 1u);
  EXPECT_EQ(ln[0].title, "Bad_ContinuationPointInvalid.");
  EXPECT_EQ(ln[0].message,
            "The server no longer has the continuation point (the session lost it, or it timed out). Read again.");

  // Two pages of 1,000 with a continuation still held, three no-data gaps, and Bad rows.
  HistoryResults paged = results();
  paged.pages = 2;
  for (int i = 0; i < 2000; ++i) paged.rows.push_back({double(i), 1'000'000 + i * 1000, 0});
  // The top bits of this code mark it Bad. It is the one row behind "1 of 2000" in the last
  // notice.
  paged.rows[5].status = 0x80000000u;
  paged.cursor = opc_engine::HistoryCursor{{}, opc_engine::RawDetails{}, opc_core::Bytes(12, 1)};
  // 14:30 is 870 minutes after midnight, or 52,200,000 ms on top of the whole days.
  const std::int64_t at1430 = days_from_civil(2026, 10, 13) * 86'400'000 + (14 * 60 + 30) * 60'000;
  // The first gap is 720,000 ms, the 12 min in the message. The two others flagged false make up
  // "2 more like it"; the one flagged true is not counted.
  paged.gaps = {{at1430, at1430 + 720'000, false}, {at1430 + 900'000, at1430 + 960'000, false},
                {at1430 + 990'000, at1430 + 999'000, true}, {at1430 + 1'000'000, at1430 + 1'100'000, false}};
  const auto pn = result_notices(paged);
  ASSERT_EQ(pn.size(), 3u);
  EXPECT_EQ(pn[0].title, "The server returned 2,000 values in 2 pages and a ContinuationPoint (12 bytes).");
  EXPECT_TRUE(pn[0].message.starts_with("Next 1,000 reads the following page;"));
  EXPECT_EQ(pn[1].message,
            "The gap at 14:30 is 12 min with no data at all (no Bad values were stored, the server simply has none) "
            "(2 more like it).");
  EXPECT_EQ(pn[2], (PageNotice{NoticeKind::Warning, "1 of 2000 values are Bad or empty.",
                               "They are left out of the line and drawn as bands; the table lists them with their "
                               "StatusCode."}));
  paged.pages = 1;
  EXPECT_EQ(result_notices(paged)[0].title, "The server returned 2,000 values and a ContinuationPoint (12 bytes).");
}

TEST(HistoryPage, HeaderTextsAndTheReadButton) {
  EXPECT_EQ(read_details_text(results()), "ReadRawModifiedDetails \xC2\xB7 NumValuesPerNode 1000 \xC2\xB7 ReturnBounds true");
  HistoryResults p = results(true);
  p.bounds_or_aggregate = 4;
  p.interval_ms = 3'600'000;
  EXPECT_EQ(read_details_text(p), "ReadProcessedDetails \xC2\xB7 Count (i=2352) \xC2\xB7 60 min");

  HistoryPageState s;
  EXPECT_TRUE(read_enabled(s));
  // Each reason for disabling the button is set and cleared on its own, so one cannot hide that
  // another is ignored: a waiting request, a requested next page, then a read in progress.
  s.pending_request = HistoryRequest{};
  EXPECT_FALSE(read_enabled(s));
  s.pending_request.reset();
  s.next_requested = true;
  EXPECT_FALSE(read_enabled(s));
  s.next_requested = false;
  s.results = results();
  s.results->phase = ReadReading{};
  EXPECT_FALSE(read_enabled(s));
  EXPECT_EQ(no_rows_state(*s.results).first, "Reading the history");

  HistoryResults day = results();
  // The range runs from 1 ms after midnight on 1970-01-02 to 1 ms before the next midnight. Moving
  // the end by that last millisecond puts it on 1970-01-03, so an end at exactly midnight counts
  // as the next day.
  day.start = opc_core::DateTime{unix_ms_to_ticks(86'400'000 + 1)};
  day.end = opc_core::DateTime{unix_ms_to_ticks(2 * 86'400'000 - 1)};
  EXPECT_TRUE(same_day(day));
  day.end = opc_core::DateTime{unix_ms_to_ticks(2 * 86'400'000)};
  EXPECT_FALSE(same_day(day));
}

}  // namespace
}  // namespace lumvar::app::shell::history

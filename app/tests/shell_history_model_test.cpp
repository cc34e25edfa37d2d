// The history page's window-free model: UTC texts and entry, the request builder, rows from
// answers, the gap analysis, decimals, display order and the CSV export.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"

namespace lumvar::app::shell::history {
namespace {

// Far beyond the last representable date, so a conversion that scaled it before checking the range
// would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Day 0 is 1970-01-01 and earlier days are negative. Each pair is checked in both directions, so
// the two functions cannot share an error that cancels out in a round trip.
TEST(HistoryTime, DayNumbersRoundTripAcrossErasAndLeapRules) {
  struct Case {
    CivilDate date;
    std::int64_t days;
  };
  // 2000-02-29 and 2000-03-01 have neighbouring numbers, 11'016 and 11'017, which holds only if
  // 2000 counts as a leap year. The 1601 and 9999 dates are the two ends of the range the time
  // texts accept.
  const Case cases[] = {
      {{1970, 1, 1}, 0},       {{2000, 3, 1}, 11'017},   {{1969, 12, 31}, -1},
      {{2000, 2, 29}, 11'016}, {{1601, 1, 1}, -134'774}, {{9999, 12, 31}, 2'932'896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
  // Every day of four centuries maps back to itself.
  for (std::int64_t d = -146'097 * 2; d < 146'097 * 2; d += 37) {
    // Samples every 37th day over two 400-year cycles of 146'097 days on each side of 1970, so
    // negative day numbers are covered as well as positive ones.
    const CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(HistoryTime, TextsStayInsideTheDateTimeRange) {
  struct Case {
    std::int64_t ms;
    const char* seconds;
    const char* millis;
    const char* hour_minute;
  };
  // The first and last milliseconds of 1601 to 9999 give texts, and one millisecond outside either
  // end gives "-". Parts are cut, not rounded: 59.999 s shows as 59. For -1 the division has to
  // round down, since C++ division towards zero would give second 0 and land in 1970 instead of
  // 1969-12-31 23:59:59.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00", "1970-01-01 00:00:00.000", "00:00"},
      {1'791'901'805'250, "2026-10-13 14:30:05", "2026-10-13 14:30:05.250", "14:30"},
      {-11'644'473'600'000, "1601-01-01 00:00:00", "1601-01-01 00:00:00.000", "00:00"},
      {-11'644'473'600'001, "-", "-", "-"},
      {253'402'300'799'999, "9999-12-31 23:59:59", "9999-12-31 23:59:59.999", "23:59"},
      {253'402'300'800'000, "-", "-", "-"},
      {kMax, "-", "-", "-"},
      {-1, "1969-12-31 23:59:59", "1969-12-31 23:59:59.999", "23:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_seconds(c.ms), c.seconds) << c.ms;
    EXPECT_EQ(format_utc_millis(c.ms), c.millis) << c.ms;
    EXPECT_EQ(format_hour_minute(c.ms), c.hour_minute) << c.ms;
  }
}

TEST(HistoryTime, SpanTexts) {
  // Negative spans show as "0 s", and minutes take over at 90 s. 3'598'000 ms is 59.97 min and
  // stays "60 min" because it is below one hour. 7'170'000 ms is 1 h 59.5 min, whose minutes round
  // up to 60 and must carry over to give "2 h", not "1 h 60 min".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0 s"},         {89'400, "89 s"},   {90'000, "1.5 min"},  {720'000, "12 min"},
      {3'598'000, "60 min"}, {3'600'000, "1 h"}, {5'400'000, "1 h 30 min"}, {7'170'000, "2 h"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_span_ms(ms), text) << ms;
}

TEST(HistoryTime, TypedUtcTimes) {
  const std::int64_t day = days_from_civil(2026, 10, 13) * 86'400'000;
  const std::int64_t at1430 = day + (14 * 60 + 30) * 60'000;
  // Outer blanks are ignored and the zone letter may be z or Z, but the separator must be a blank
  // or a capital T. The fraction is a decimal part of a second, so ".05" is 50 ms and ".5" is 500
  // ms, even when it follows the minutes directly; a lone dot adds nothing and a fourth digit is
  // refused. An hour needs its minutes. Dates must exist, so 2000-02-29 passes and 2100-02-29 does
  // not.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-10-13", day},
      {"2026-10-13T", day},
      {"2026-10-13 14:30", at1430},
      {"2026-10-13 14:30:00", at1430},
      {"2026-10-13T14:30:00.250Z", at1430 + 250},
      {"  2026-10-13 14:30 z  ", at1430},
      {"2026-10-13 14:30:00.", at1430},
      {"2026-10-13 14:30.5", at1430 + 500},
      {"2026-10-13 14:30:00.05", at1430 + 50},
      {"2024-02-29", days_from_civil(2024, 2, 29) * 86'400'000},
      {"2000-02-29", days_from_civil(2000, 2, 29) * 86'400'000},
      {"2026-10-13 14", std::nullopt},
      {"2026-10-13 24:00", std::nullopt},
      {"2026-10-13 14:60", std::nullopt},
      {"2026-10-13 14:30:60", std::nullopt},
      {"2026-10-13 14:30:00:00", std::nullopt},
      {"2026-10-13 14:30:00.1234", std::nullopt},
      {"2026-10-13 14:30:00.1a", std::nullopt},
      {"2026-10-13 -1:30", std::nullopt},
      {"1600-12-31", std::nullopt},
      {"10000-01-01", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"2026-10-13t14:30", std::nullopt},
      {"2026-10", std::nullopt},
      {"2026-10-13-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_utc_text(text), ms) << text;
}

// Mode 0 asks for raw values and 1 for processed ones. Range 0 is the last hour, 1 the last 8
// hours, 2 today and 3 the typed from and to.
HistoryPageState form(std::string node, std::uint8_t mode = 0, std::uint8_t range = 0) {
  HistoryPageState s;
  s.node_text = std::move(node);
  s.mode = mode;
  s.range_choice = range;
  return s;
}

TEST(HistoryRequest, NodeEntryAndItsSentences) {
  // A URI's position in the table is its namespace index, so urn:example:plant resolves to 2.
  const std::vector<std::string> table = {"http://opcfoundation.org/UA/", "urn:sim", "urn:example:plant"};
  auto ok = parse_node_id_entry("  i=2258 ", table);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (opc_core::NodeId{0, std::uint32_t{2258}}));
  // Index 7 lies outside the three-entry table and is still accepted: a numeric index is taken as
  // typed, and only nsu= entries need the table.
  auto beyond = parse_node_id_entry("ns=7;s=Tag", table);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->namespace_index, 7);
  auto by_uri = parse_node_id_entry("nsu=urn:example:plant;s=Tag", table);
  ASSERT_TRUE(by_uri);
  EXPECT_EQ(by_uri->namespace_index, 2);

  EXPECT_EQ(parse_node_id_entry("   ", table).error(),
            "Type the NodeId of the variable to read, for example ns=2;s=Storage.T301.Level.");
  EXPECT_EQ(parse_node_id_entry("Tag", table).error(),
            "\"Tag\" is not a NodeId. Write it as ns=2;s=Tag, i=2258 or nsu=urn:example:plant;s=Tag.");
  // Only the two ends of the sentence are fixed here; the reason in the middle may change its
  // wording without breaking the test.
  const std::string unknown = parse_node_id_entry("nsu=urn:nowhere;s=Tag", table).error();
  EXPECT_TRUE(unknown.starts_with("nsu=urn:nowhere;s=Tag does not resolve on this server: ")) << unknown;
  EXPECT_TRUE(unknown.ends_with(".")) << unknown;
}

TEST(HistoryRequest, RangesAlignmentAndTheFirstFailure) {
  const std::vector<std::string> table;
  const std::int64_t day = days_from_civil(2026, 10, 13) * 86'400'000;
  const std::int64_t at = day + (10 * 3600 + 7 * 60 + 30) * 1000;  // 10:07:30 UTC
  auto ticks = [](std::int64_t ms) { return opc_core::DateTime{unix_ms_to_ticks(ms)}; };

  auto raw = build_history_request(form(" i=2258 "), table, at);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->node_text, "i=2258");
  EXPECT_FALSE(raw->processed);
  EXPECT_EQ(raw->bounds_or_aggregate, 1);  // bounds always asked for
  EXPECT_EQ(raw->values_per_node, 1000u);
  // Raw ranges keep their seconds: the start is 09:07:30, exactly one hour before now.
  EXPECT_EQ(raw->start, ticks(at - 3'600'000));
  EXPECT_EQ(raw->end, ticks(at));

  struct Case {
    std::uint8_t range, interval;
    std::int64_t now, start, end;
  };
  // Both ends are moved down to a multiple of the interval: with 15 min, 09:07:30 to 10:07:30
  // becomes 09:00 to 10:00. Today at 00:20 with a 1 h interval would have both ends at 00:00 and
  // nothing left to read, which is why that range is kept as it is.
  const Case aligned[] = {
      {0, 1, at, day + 9 * 3'600'000, day + 10 * 3'600'000},   // last 1 h, 15 min
      {1, 2, at, day + 2 * 3'600'000, day + 10 * 3'600'000},   // last 8 h, 1 h
      {2, 2, day + 20 * 60'000, day, day + 20 * 60'000},        // today at 00:20, 1 h: stays unaligned
  };
  for (const auto& c : aligned) {
    HistoryPageState s = form("i=2258", 1, c.range);
    s.interval_choice = c.interval;
    s.aggregate_choice = 4;
    auto r = build_history_request(s, table, c.now);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->processed);
    // One field serves both modes: here it carries the aggregate choice, while the raw request
    // above has 1 in it for the bounds.
    EXPECT_EQ(r->bounds_or_aggregate, 4);
    EXPECT_EQ(r->interval_ms, kIntervalChoicesMs[c.interval]);
    EXPECT_EQ(r->start, ticks(c.start)) << int(c.range);
    EXPECT_EQ(r->end, ticks(c.end)) << int(c.range);
  }

  // to_text is left empty, which means up to now; an empty from_text is an error, as the failures
  // below show.
  HistoryPageState custom = form("i=2258", 1, 3);
  custom.from_text = "2026-10-13 09:03";
  auto open_end = build_history_request(custom, table, at);
  ASSERT_TRUE(open_end);
  EXPECT_EQ(open_end->start, ticks(day + 9 * 3'600'000 + 3 * 60'000));  // a custom range is never aligned
  EXPECT_EQ(open_end->end, ticks(at));

  const std::string from_bad = "\"from\" is not a UTC time. Write it as 2026-10-13 14:30 or 2026-10-13 14:30:00.";
  const std::string to_bad = "\"to\" is not a UTC time. Write it as 2026-10-13 14:30 or 2026-10-13 14:30:00.";
  struct Failure {
    const char* node;
    const char* from;
    const char* to;
    std::string sentence;
  };
  // Checks run in the order node, from, to, then their order in time, and only the first failure
  // is told: the first entry has three bad fields and reports the node. Equal times are refused as
  // well.
  const Failure failures[] = {
      {"", "nonsense", "nonsense", "Type the NodeId of the variable to read, for example ns=2;s=Storage.T301.Level."},
      {"i=1", "", "", from_bad},
      {"i=1", "yesterday", "nonsense", from_bad},
      {"i=1", "2026-10-13", "nonsense", to_bad},
      {"i=1", "2026-10-13 10:00", "2026-10-13 10:00", "\"to\" must be later than \"from\"."},
  };
  for (const auto& f : failures) {
    HistoryPageState s = form(f.node, 0, 3);
    s.from_text = f.from;
    s.to_text = f.to;
    auto r = build_history_request(s, table, at);
    ASSERT_FALSE(r) << f.from;
    EXPECT_EQ(r.error(), f.sentence);
  }
}

// The time comes first here although the row stores the value first, which keeps the row lists
// below readable as time lines.
HistoryRow num(std::int64_t t, double v, std::uint32_t status = 0) { return {v, t, status}; }
// The default status is the one the export test prints as Bad_NoData.
HistoryRow none(std::int64_t t, std::uint32_t status = 0x809B0000u) { return {std::monostate{}, t, status}; }

TEST(HistoryRows, AnswerValuesBecomeRows) {
  using opc_core::DataValue;
  using opc_core::EngineScalar;
  using opc_core::EngineValue;
  // 9'999 ticks are one short of a millisecond (10'000 ticks), so the row's time must be cut to
  // 5'000 and not rounded to 5'001.
  const opc_core::DateTime src{unix_ms_to_ticks(5'000) + 9'999};
  const opc_core::DateTime srv{unix_ms_to_ticks(7'000)};
  struct Case {
    DataValue v;
    std::optional<HistoryValue> value;  // none: no row
    std::int64_t time = 5'000;
  };
  // Numbers become doubles, while a Boolean and a set string become text. A null string and a
  // DateTime show their type's name. Without a source timestamp the server's is used (7'000), and
  // with neither there is no row, since a row cannot be placed without a time.
  const Case cases[] = {
      {DataValue{EngineValue(EngineScalar(12.5)), std::nullopt, src}, HistoryValue(12.5)},
      {DataValue{EngineValue(EngineScalar(std::int64_t{-3})), std::nullopt, src}, HistoryValue(-3.0)},
      {DataValue{EngineValue(EngineScalar(true)), std::nullopt, src}, HistoryValue(std::string("true"))},
      {DataValue{EngineValue(EngineScalar(std::optional<std::string>("a,b"))), std::nullopt, src},
       HistoryValue(std::string("a,b"))},
      {DataValue{EngineValue(EngineScalar(std::optional<std::string>())), std::nullopt, src},
       HistoryValue(std::string("String"))},
      {DataValue{EngineValue(EngineScalar(opc_core::DateTime{5})), std::nullopt, src},
       HistoryValue(std::string("DateTime"))},
      {DataValue{EngineValue(), std::nullopt, src}, HistoryValue()},
      {DataValue{std::nullopt, std::nullopt, std::nullopt, std::nullopt, srv}, HistoryValue(), 7'000},
      {DataValue{EngineValue(EngineScalar(1.0))}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = history_row(c.v);
    // HistoryValue() is an empty value inside a set optional, so it still expects a row; only
    // std::nullopt expects none.
    ASSERT_EQ(row.has_value(), c.value.has_value());
    if (!row) continue;
    EXPECT_EQ(row->value, *c.value);
    EXPECT_EQ(row->time_ms, c.time);
  }
  // A bad status does not drop the row: it is passed on for the later steps to judge.
  DataValue bad{EngineValue(EngineScalar(1.0)), opc_core::StatusCode{0x80000000u}, src};
  EXPECT_EQ(history_row(bad)->status, 0x80000000u);
}

TEST(HistoryRows, GapAnalysisRunsAndDisplayOrder) {
  // Raw rows at 0, 1, 2, 3 and 10 s: median spacing 1 s, limit 3 s, one no-data gap 3..10 s.
  const std::vector<HistoryRow> raw = {num(0, 1), num(1000, 2), num(2000, 3), num(3000, 4), num(10'000, 5)};
  auto a = analyse_history_rows(raw, false, 0);
  ASSERT_EQ(a.gaps.size(), 1u);
  EXPECT_EQ(a.gaps[0], (HistoryGap{3000, 10'000, false}));
  // Runs are index pairs with the end excluded: rows 0 to 3, then row 4 alone after the gap.
  EXPECT_EQ(a.runs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {4, 5}}));
  EXPECT_EQ(a.range, (std::pair{1.0, 5.0}));
  // Read as processed the spacing does not count.
  auto p = analyse_history_rows(raw, true, 1000);
  // The same 7 s hole between 3 s and 10 s is no gap in a processed read, so all five rows form
  // one run.
  EXPECT_TRUE(p.gaps.empty());
  EXPECT_EQ(p.runs.size(), 1u);
  // Newest first, the no-data gap right after the row it ends at.
  EXPECT_EQ(display_list(raw, a.gaps),
            (std::vector<DisplayEntry>{{DisplayEntry::Kind::Row, 4}, {DisplayEntry::Kind::Gap, 0},
                                       {DisplayEntry::Kind::Row, 3}, {DisplayEntry::Kind::Row, 2},
                                       {DisplayEntry::Kind::Row, 1}, {DisplayEntry::Kind::Row, 0}}));

  // Bad rows inside keep the run whole and give a bad gap; bad rows at the end reach one
  // interval past the last row of a processed read.
  const std::vector<HistoryRow> mixed = {none(0), num(60'000, 2), none(120'000), num(180'000, NAN),
                                         num(240'000, 4), none(300'000), num(360'000, 6, 0x80000000u)};
  auto m = analyse_history_rows(mixed, true, 60'000);
  // A bad gap reaches from its first bad row to the next good one. NaN counts as bad, so the rows
  // at 120'000 and 180'000 join into one gap up to 240'000. The last two rows have no good row
  // after them, so their gap ends at 360'000 + 60'000 = 420'000.
  EXPECT_EQ(m.gaps, (std::vector<HistoryGap>{{0, 60'000, true}, {120'000, 240'000, true}, {300'000, 420'000, true}}));
  // The run goes from the first good row to the last, indexes 1 to 4, with the bad rows between
  // them inside it.
  EXPECT_EQ(m.runs, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}}));
  // The 6 has a bad status and does not widen the range, although its value is a proper number.
  EXPECT_EQ(m.range, (std::pair{2.0, 4.0}));
  EXPECT_EQ(display_list(mixed, m.gaps).size(), mixed.size());  // bad gaps are not listed

  // With no good row there is no range at all, which the caller has to handle; value_decimals
  // accepts that case and answers 2.
  EXPECT_FALSE(analyse_history_rows(std::vector<HistoryRow>{none(5)}, false, 0).range);
}

TEST(HistoryRows, DecimalsAndValueTexts) {
  // The narrower the range, the more decimals: a span of 1000 gets none, 1 gets two, 0.5 gets
  // three. Equal ends have no span, so the value's own digits count: 7 needs none and 7.25 needs
  // two.
  const std::pair<std::optional<std::pair<double, double>>, int> decimals[] = {
      {std::pair{10.0, 11.0}, 2}, {std::pair{10.0, 10.5}, 3}, {std::pair{0.0, 1000.0}, 0},
      {std::pair{7.0, 7.0}, 0},   {std::pair{7.25, 7.25}, 2}, {std::pair{0.0, 0.0001}, 4},
      {std::nullopt, 2},
  };
  for (const auto& [range, d] : decimals) EXPECT_EQ(value_decimals(range), d);

  EXPECT_EQ(history_value_text(num(0, 12.3456), 2, false), "12.35");
  EXPECT_EQ(history_value_text(num(0, 1234567.0), 1, false), "1,234,567.0");
  // On the page an infinite value reads "NaN", whereas the CSV export below keeps it apart as
  // "-inf".
  EXPECT_EQ(history_value_text(num(0, INFINITY), 2, false), "NaN");
  // With the last argument true the two decimals are left out and 17 is not shown as "17.00".
  EXPECT_EQ(history_value_text(num(0, 17), 2, true), "17");
  EXPECT_EQ(history_value_text(none(0), 2, false), "no data");
  // An empty text counts as no data even with a good status, so the cell is never blank.
  EXPECT_EQ(history_value_text({std::string(), 0, 0}, 2, false), "no data");
  EXPECT_EQ(history_value_text({std::string("open"), 0, 0}, 2, false), "open");
}

TEST(HistoryExport, FileNamesPathsAndCsvText) {
  // The "ns=" goes, and characters such as ';', '=', '/' and blanks turn into '-'. If nothing is
  // left, as with "ns=ns=", the name falls back to "node".
  EXPECT_EQ(export_file_name("ns=2;s=Storage.T301.Level"), "history-2-s-Storage.T301.Level.csv");
  EXPECT_EQ(export_file_name("i=2258"), "history-i-2258.csv");
  EXPECT_EQ(export_file_name("ns=ns="), "history-node.csv");
  EXPECT_EQ(export_file_name("ns=3;s=Tank/Level 1"), "history-3-s-Tank-Level-1.csv");
  // ".csv" is added only when the file name has no extension. A dot that starts the name, or one
  // in a folder's name such as x.y, does not count as one.
  EXPECT_EQ(export_path("/tmp/level"), "/tmp/level.csv");
  EXPECT_EQ(export_path("/tmp/level.txt"), "/tmp/level.txt");
  EXPECT_EQ(export_path("/tmp/.hidden"), "/tmp/.hidden.csv");
  EXPECT_EQ(export_path("/tmp/x.y/level"), "/tmp/x.y/level.csv");

  // The rows cover the cases where a cell could be misread: separators and quotes inside texts, a
  // text that looks like a formula, a time before 1601, non-finite numbers, and numbers that could
  // be printed with rounding noise or an exponent.
  const std::vector<HistoryRow> rows = {
      {12.5, 1'791'901'805'250, 0},
      {3.0, 0, 0x00A60000u | 0x2},  // Good with the Interpolated bit
      {std::string("a,b"), 1000, 0},
      {std::string("say \"hi\""), 1000, 0},
      {std::string("=1+1"), 1000, 0},
      {std::monostate{}, -11'644'473'600'001, 0x809B0000u},
      {NAN, 0, 0},
      {-INFINITY, 0, 0},
      {0.1, 0, 0},
      {1e21, 0, 0},
  };
  // Cells with a comma or a quote are quoted and inner quotes doubled, which applies to the status
  // text too. A text starting with '=' gets a leading apostrophe so that a spreadsheet shows it
  // instead of computing it; the number -inf is written without one. A time out of range and a
  // missing value leave their cells empty, so the columns still line up.
  EXPECT_EQ(history_csv(rows),
            "source_timestamp,value,status_code,status\n"
            "2026-10-13 14:30:05.250,12.5,0x00000000,Good\n"
            "1970-01-01 00:00:00.000,3,0x00A60002,\"Good_MoreData, Interpolated\"\n"
            "1970-01-01 00:00:01.000,\"a,b\",0x00000000,Good\n"
            "1970-01-01 00:00:01.000,\"say \"\"hi\"\"\",0x00000000,Good\n"
            "1970-01-01 00:00:01.000,'=1+1,0x00000000,Good\n"
            ",,0x809B0000,Bad_NoData\n"
            "1970-01-01 00:00:00.000,NaN,0x00000000,Good\n"
            "1970-01-01 00:00:00.000,-inf,0x00000000,Good\n"
            "1970-01-01 00:00:00.000,0.1,0x00000000,Good\n"
            "1970-01-01 00:00:00.000,1000000000000000000000,0x00000000,Good\n");
}

}  // namespace
}  // namespace lumvar::app::shell::history

// The server page's model: the read of the Server nodes and its answer merged into the
// ServerInfo, the stat tiles, the value rows and the namespace table's "used by" column.

#include <gtest/gtest.h>

#include <algorithm>

#include "lumvar/app/shell/server/server_info.hpp"
#include "lumvar/app/shell/server/server_page.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::server {
namespace {

using opc_core::DataValue;
using opc_core::EngineScalar;
using opc_core::EngineValue;

// Only the value is set. Status and timestamps keep their defaults, so a test that needs a Bad
// answer sets the status itself.
DataValue value(EngineScalar s) {
  DataValue d;
  d.value = EngineValue{std::move(s)};
  return d;
}

// A wire time counts 100 ns ticks, 10,000 to the millisecond, from 1601. The constant is the tick
// count at the Unix epoch, so ticks_of(0) returns just that and earlier Unix times still give
// positive ticks down to 1601.
std::int64_t ticks_of(std::int64_t unix_ms) { return unix_ms * 10000 + 116444736000000000; }

// The 25 values in read order, every one present.
std::vector<opc_engine::ValueItem> full_read(std::int64_t server_now_ms) {
  // Slots not assigned below stay default-constructed. The merge test relies on that: slots 13 and
  // 14 come out as limits[0] and limits[1], while limits[2] has no value to take and must be
  // nullopt.
  std::vector<DataValue> v(25);
  v[0] = value(std::int32_t{0});
  v[1] = value(opc_core::DateTime{ticks_of(server_now_ms)});
  v[2] = value(opc_core::DateTime{ticks_of(1'700'000'000'000)});
  v[3] = value(std::uint8_t{255});
  v[6] = value(std::optional<std::string>("Bench server"));
  v[7] = value(std::optional<std::string>("urn:bench"));
  v[8] = value(std::optional<std::string>("Lumvar"));
  v[9] = value(std::optional<std::string>("1.2"));
  v[10] = value(std::optional<std::string>("77"));
  v[11] = value(250.0);
  v[12] = value(true);
  v[13] = value(std::uint32_t{10000});
  v[14] = value(std::uint32_t{0});
  // Comes out as counters[2] in the merged info.
  v[21] = value(std::uint32_t{3});
  std::vector<opc_engine::ValueItem> out;
  // Each item takes its node from server_nodes() at the same index, so the slot numbers above must
  // follow that list's order. Reordering the list means renumbering the slots.
  for (std::size_t i = 0; i < 25; ++i) out.push_back({server_nodes()[i], opc_engine::AttributeId::Value, v[i]});
  return out;
}

TEST(ServerInfo, MergeOfOneRead) {
  ServerInfo info;
  const auto sent = Clock::time_point{} + std::chrono::seconds(100);
  // Answered 40 ms later; the server's clock reads 1,500 ms ahead of ours at the answer less
  // half the round trip.
  const std::int64_t wall = 1'800'000'000'000;
  // Worked through: the trip took 40 ms, so the server is taken to have read its clock 20 ms
  // before the answer, at wall - 20. It reported wall - 20 + 1500, which leaves an offset of
  // exactly 1500.
  merge_server_read(info, full_read(wall - 20 + 1500), sent, sent + std::chrono::milliseconds(40), wall);
  EXPECT_EQ(info.state, ServerInfo::ReadState::Read);
  EXPECT_EQ(info.state_name, "Running");
  EXPECT_TRUE(info.running);
  EXPECT_DOUBLE_EQ(info.round_trip_ms, 40);
  EXPECT_EQ(info.clock_offset_ms, 1500);
  EXPECT_EQ(info.start_ms, 1'700'000'000'000);
  EXPECT_EQ(info.service_level, 255);
  EXPECT_EQ(info.product_name, "Bench server");
  EXPECT_EQ(info.limits[0], 10000u);
  // A reported 0 is kept as 0 and stays distinct from a limit that was not answered, which is
  // nullopt.
  EXPECT_EQ(info.limits[1], 0u);
  EXPECT_EQ(info.limits[2], std::nullopt);
  EXPECT_EQ(info.diagnostics_enabled, true);
  EXPECT_EQ(info.counters[2], 3u);
  // A short or Bad answer leaves the fields it lacks empty and names an unknown state.
  std::vector<opc_engine::ValueItem> bad(1);
  bad[0].value = value(std::int32_t{9});
  // The info filled by the first read is reused on purpose: a merge has to clear what the new
  // answer lacks, or "Bench server" and the offset of 1500 would survive here.
  merge_server_read(info, bad, sent, sent, wall);
  EXPECT_EQ(info.state_name, "Unknown");
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.clock_offset_ms, std::nullopt);
  EXPECT_EQ(info.product_name, std::nullopt);
  // The top bit marks the status as Bad. The value beside it is 0, which reads as "Running" under
  // a Good status, so this shows that the status is checked before the value is used.
  bad[0].value.status = opc_core::StatusCode{0x80000000};
  bad[0].value.value = EngineValue{EngineScalar{std::int32_t{0}}};
  merge_server_read(info, bad, sent, sent, wall);
  EXPECT_EQ(info.state_name, "Unknown");
}

// The server's clock and start time land in the millisecond they fall in, before 1970 too, as
// every other wire time does.
TEST(ServerInfo, WireTimesInTheirMillisecond) {
  const auto sent = Clock::time_point{} + std::chrono::seconds(100);
  const std::int64_t epoch = ticks_of(0);
  struct Case {
    std::int64_t ticks;
    std::int64_t unix_ms;
  };
  // Rounding goes down, not towards zero. One tick before the epoch is already millisecond -1,
  // where plain integer division would give 0; 10,000 ticks before is still -1, and 10,001 gives
  // -2. After the epoch, 9,999 ticks stay in millisecond 0.
  const Case cases[] = {{epoch - 1, -1},           {epoch - 10'000, -1},       {epoch - 10'001, -2},
                        {epoch + 9'999, 0},        {ticks_of(1'700'000'000'000) + 5'000, 1'700'000'000'000},
                        {1, ticks_of(0) / -10'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    auto read = full_read(0);
    read[1].value = value(opc_core::DateTime{c.ticks});
    read[2].value = value(opc_core::DateTime{c.ticks});
    ServerInfo info;
    // With our clock at 0 and no round trip, the offset equals the server's time in Unix
    // milliseconds, so one expected number serves both fields.
    merge_server_read(info, read, sent, sent, 0);
    EXPECT_EQ(info.start_ms, c.unix_ms);
    EXPECT_EQ(info.clock_offset_ms, c.unix_ms);
  }
}

TEST(ServerInfo, TileAndRowTexts) {
  ServerEntry row;
  row.mode = 2;
  row.policy = "Basic256Sha256";
  ServerInfo info;
  info.running = true;
  info.state_name = "Running";
  info.start_ms = 1'700'000'000'000;
  info.service_level = 255;
  info.round_trip_ms = 4.26;
  // The time passed in is 90 s after start_ms, and the uptime tile drops the part minute: "1 min".
  // No clock offset is set yet, so tile 3 shows "-".
  auto tiles = stat_tiles(info, row, 1'700'000'090'000);
  EXPECT_EQ(tiles[0].accent, 1);
  EXPECT_EQ(tiles[1].value, "1 min");
  EXPECT_EQ(tiles[1].hint, "since 2023-11-14 22:13:20");
  EXPECT_EQ(tiles[2].hint, "healthy, full data \xC2\xB7 i=2267");
  EXPECT_EQ(tiles[3].value, "-");
  EXPECT_EQ(tiles[4].value, "4.3 ms");
  EXPECT_EQ(tiles[5].value, "Encrypted");
  info.service_level = 200;
  info.running = false;
  EXPECT_EQ(stat_tiles(info, row, 0)[2].hint, "degraded \xC2\xB7 i=2267");
  EXPECT_EQ(stat_tiles(info, row, 0)[0].accent, 2);

  // The number of decimals is chosen before rounding: 9.96 is below ten, so it keeps one decimal
  // and prints "10.0 ms", while 12.6 prints as a whole number.
  const std::pair<double, const char*> trips[] = {{4.26, "4.3 ms"}, {9.96, "10.0 ms"}, {12.6, "13 ms"}};
  for (const auto& [ms, text] : trips) EXPECT_EQ(round_trip_text(ms), text);
  // The warning starts strictly beyond 1,000 ms. 1000 and 1001 both print "+1.00 s", but only 1001
  // gets accent 3 and a sentence. The tile shows two decimals and a sign; the sentence shows one
  // decimal and puts the direction in words.
  struct Skew {
    std::optional<std::int64_t> offset;
    const char* value;
    std::uint8_t accent;
    std::optional<std::string> sentence;
  } skews[] = {
      {1500, "+1.50 s", 3, "The server clock is 1.5 s ahead of this computer."},
      {-2500, "-2.50 s", 3, "The server clock is 2.5 s behind this computer."},
      {-800, "-0.80 s", 0, std::nullopt},
      {1000, "+1.00 s", 0, std::nullopt},
      {1001, "+1.00 s", 3, "The server clock is 1.0 s ahead of this computer."},
      {std::nullopt, "-", 0, std::nullopt},
  };
  for (const auto& s : skews) {
    info.clock_offset_ms = s.offset;
    EXPECT_EQ(stat_tiles(info, row, 0)[3].value, s.value);
    EXPECT_EQ(stat_tiles(info, row, 0)[3].accent, s.accent);
    EXPECT_EQ(clock_skew_sentence(s.offset), s.sentence);
  }

  info.limits = {10000u, 0u, std::nullopt, 5u, 5u, 5u};
  const auto limits = limit_rows(info);
  EXPECT_EQ(limits[0].value, (std::vector<node::TextSegment>{{"10,000", node::Style::Plain}}));
  EXPECT_EQ(limits[1].value,
            (std::vector<node::TextSegment>{{"0 ", node::Style::Plain}, {"no limit / not supported", node::Style::Faint}}));
  // An unanswered limit is shown just like a limit of 0.
  EXPECT_EQ(limits[2].value, limits[1].value);
  // The last entry of limits is 5, so this dash belongs to a further row whose value is not set
  // here.
  EXPECT_EQ(limits.back().value, (std::vector<node::TextSegment>{{"-", node::Style::Faint}}));
  info.software_version = "1.2";
  info.build_number = "77";
  EXPECT_EQ(build_rows(info)[3].value,
            (std::vector<node::TextSegment>{{"1.2", node::Style::Plain}, {" build 77", node::Style::Faint}}));
  row.login_text = "User op";
  // Without a connection record these rows are still filled, here from the entry's login text.
  EXPECT_EQ(session_rows(nullptr, row, 61000)[3].value[0].text, "UserNameIdentityToken \xC2\xB7 User op");
  // 61,000 ms is cut down to whole minutes.
  EXPECT_EQ(session_rows(nullptr, row, 61000)[4].value[0].text, "1 min");
}

TEST(ServerInfo, ApplicationUriFromTheAcceptedCertificate) {
  opc_engine::ConnectionRecord rec;
  EXPECT_EQ(application_uri_of(rec), std::nullopt);
  rec.accepted_certificate = opc_engine::CertificateSummary{};
  EXPECT_EQ(application_uri_of(rec), std::nullopt);  // a certificate that names no URI
  rec.accepted_certificate->uris = {"urn:plc:ua-server", "urn:other"};
  // The first of several URIs is the one used.
  EXPECT_EQ(application_uri_of(rec), "urn:plc:ua-server");
  ServerInfo info;
  info.application_uri = application_uri_of(rec);
  const auto rows = build_rows(info);
  // Found by label, so the row's position may change without breaking this test.
  const auto it = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.label == "ApplicationUri"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->value[0].text, "urn:plc:ua-server");
}

TEST(ServerInfo, NamespaceUsedBy) {
  ServerEntry row;
  SubscriptionEntry a;
  a.name = "Line";
  // The only item lies in namespace 3, so namespace 2 counts as unused until an item of it is
  // added below.
  a.items = {ItemEntry{"x", "", "ns=3;s=X", {1}, ""}};
  row.subscriptions = {a};
  // Indexes 0 and 1 have fixed answers. From 2 on, a subscription with an item in the namespace
  // comes first, then the description of a known URI, then a dash.
  EXPECT_EQ(namespace_used_by(0, "http://opcfoundation.org/UA/", row), "OPC UA base model");
  EXPECT_EQ(namespace_used_by(1, "urn:local", row), "server-local nodes");
  EXPECT_EQ(namespace_used_by(2, "http://opcfoundation.org/UA/DI/", row), "Devices integration");
  EXPECT_EQ(namespace_used_by(2, "urn:other", row), "\xE2\x80\x94");
  row.subscriptions[0].items.push_back(ItemEntry{"y", "", "ns=2;s=Y", {2}, ""});
  EXPECT_EQ(namespace_used_by(2, "http://opcfoundation.org/UA/DI/", row), "Line");
  // ns=2 is not a prefix of ns=23.
  row.subscriptions[0].items = {ItemEntry{"z", "", "ns=23;s=Z", {3}, ""}};
  EXPECT_EQ(namespace_used_by(2, "urn:other", row), "\xE2\x80\x94");
}

TEST(ServerPage, OneReadInFlightAndItsAnswer) {
  FakeDesktop d;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(d, sink);
  app->live->views.push_back(ConnectionView{"wtp", {7}, std::nullopt, {}, false});
  // Counts every Read sent since the start, so the expected totals below grow from 1 to 2.
  auto reads = [&] {
    return std::count_if(sink->sent.begin(), sink->sent.end(),
                         [](const opc_engine::Command& c) { return std::holds_alternative<opc_engine::cmd::Read>(c); });
  };
  app->queue(action::ReadServerInfo{"wtp", false});
  app->queue(action::ReadServerInfo{"wtp", true});   // one is in flight already
  app->queue(action::ReadServerInfo{"other", false});  // no such connection
  // The queued actions are handled here in order, so the second one already finds the first one's
  // read in flight.
  app->apply_actions();
  ASSERT_EQ(reads(), 1);
  // Used only until its answer is stored. The second Read is fetched afresh below, as adding to
  // the sent commands may move them.
  const auto& read = std::get<opc_engine::cmd::Read>(sink->sent.back());
  EXPECT_EQ(read.nodes.size(), 25u);
  EXPECT_EQ(read.conn.value, 7u);
  EXPECT_EQ(app->server_pages.infos["wtp"].state, ServerInfo::ReadState::Reading);
  // The answer arrives: the info is read and a refresh may go out again.
  app->live->shared->store_answer(read.request, {7}, opc_engine::answer::Values{full_read(0)});
  // Takes the stored answer into the page's info and clears the pending entry, which is what lets
  // a later refresh send again.
  server_frame_step(*app);
  EXPECT_EQ(app->server_pages.infos["wtp"].state, ServerInfo::ReadState::Read);
  EXPECT_TRUE(app->server_pages.pending.empty());
  app->queue(action::ReadServerInfo{"wtp", false});  // read already: only a refresh reads again
  app->apply_actions();
  EXPECT_EQ(reads(), 1);
  // The refresh flag is what gets past the state Read; the same action without it sent nothing.
  app->queue(action::ReadServerInfo{"wtp", true});
  app->apply_actions();
  EXPECT_EQ(reads(), 2);
  // An engine failure becomes the page's failure text.
  const auto& again = std::get<opc_engine::cmd::Read>(sink->sent.back());
  app->live->shared->store_answer(again.request, {7},
                                  opc_engine::answer::Failed{opc_engine::StackError::of("the session closed")});
  server_frame_step(*app);
  EXPECT_EQ(app->server_pages.infos["wtp"].state, ServerInfo::ReadState::Failed);
  EXPECT_EQ(app->server_pages.infos["wtp"].failure, "the session closed");
}

}  // namespace
}  // namespace lumvar::app::shell::server

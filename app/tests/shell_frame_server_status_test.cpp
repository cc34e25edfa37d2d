/*
 * Checks how values read from a server are turned into a ServerOverview, and how the shell's reads
 * and browses are sent, answered and timed out. The first two tests are plain calls with
 * ValueItems in and a struct out. The others share a fixture in which sent commands land in a
 * sink, answers are stored under the request they belong to, and time is a variable. An action is
 * queued and applied, then an answer is stored or the clock moved, and a frame step has to run
 * before the result is checked.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/node/node_store.hpp"
#include "lumvar/app/shell/server/server_page.hpp"
#include "lumvar/app/shell/server/server_info.hpp"
#include "lumvar/app/shell/server_status.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace {

using opc_engine::AttributeId;
using opc_engine::ValueItem;

// T selects which alternative the scalar holds, so callers spell the exact type (std::int32_t{0},
// std::optional<std::string>): a plain literal could end up as a different kind and test something
// else.
template <class T>
ValueItem value(std::uint32_t id, T v, std::uint32_t status = 0) {
  return {opc_core::NodeId{0, id}, AttributeId::Value,
          {opc_core::EngineValue{opc_core::EngineScalar{std::move(v)}}, opc_core::StatusCode{status}}};
}

// 2026-01-01T00:00:00Z in 100 ns ticks since 1601 and in ms since 1970.
constexpr std::int64_t kTicks = 134116992000000000LL, kMs = 1767225600000LL;

TEST(ShellServerStatus, BadResultsLeaveEveryFieldMissing) {
  std::vector<ValueItem> items;
  // The value is present and only the status is bad. An Int32 0 for node 2259 would read as
  // "Running", so "Unknown" below shows that the status is looked at before the value.
  for (const auto id : server_overview_nodes()) items.push_back(value(id, std::int32_t{0}, 0x80340000u));
  const ServerOverview o = server_overview_from_values(items, 12, kMs);
  EXPECT_EQ(o.state_text, "Unknown");
  EXPECT_FALSE(o.running);
  // These are optionals tested for being set, so a field that holds 0 or false would fail here
  // too.
  EXPECT_FALSE(o.current_time_ms || o.start_time_ms || o.clock_offset_ms || o.service_level || o.diagnostics_enabled);
  EXPECT_FALSE(o.product_name || o.application_uri || o.build_number);
  ASSERT_EQ(o.operation_limits.size(), 6u);
  for (const auto& l : o.operation_limits) EXPECT_FALSE(l.value) << l.name;
  // With no usable rate the field falls back to 1000 ms instead of being missing; likewise the
  // counters below read 0.
  EXPECT_EQ(o.min_sample_rate_ms, 1000);
  ASSERT_EQ(o.diagnostics.size(), 6u);
  for (const auto& c : o.diagnostics) EXPECT_EQ(c.value, 0u) << c.label;
  EXPECT_EQ(server_overview_nodes().size(), 25u);
}

TEST(ShellServerStatus, ValuesOfEveryKind) {
  opc_core::VariantArray servers;
  servers.element_type = opc_core::BuiltinType::String;
  servers.values = std::vector<opc_core::EngineScalar>{std::optional<std::string>("urn:plant:scada")};
  std::vector<ValueItem> items = {
      value(2259, std::int32_t{0}),
      value(2258, opc_core::DateTime{kTicks}),
      value(2257, opc_core::DateTime{kTicks - 36'000'000'000LL}),
      value(2267, std::uint16_t{300}),
      value(2261, opc_core::LocalizedText{"en", "Plant server"}),
      value(2264, std::optional<std::string>("2.1")),
      value(2294, true),
      value(11705, std::uint32_t{1000}),
      value(11707, std::int64_t{-1}),  // outside the u32 range: not a limit
      value(2272, 50.0),
      value(2277, std::uint32_t{3}),
      value(2265, std::int32_t{5}),  // a number where a text belongs: missing
  };
  // Added by hand because value() wraps a single scalar and this node holds an array; its first
  // string becomes application_uri.
  items.push_back({opc_core::NodeId{0, std::uint32_t{2254}}, AttributeId::Value, {opc_core::EngineValue{servers}}});
  const ServerOverview o = server_overview_from_values(items, 20, kMs + 4);
  EXPECT_EQ(o.state_text, "Running");
  EXPECT_TRUE(o.running);
  EXPECT_EQ(o.current_time_ms, kMs);
  // 36'000'000'000 ticks of 100 ns are 3600 s, hence 3'600'000 ms before kMs.
  EXPECT_EQ(o.start_time_ms, kMs - 3'600'000);
  // The 300 sent as a UInt16 is above the largest byte value and comes out as 255.
  EXPECT_EQ(o.service_level, 255);
  EXPECT_EQ(o.product_name, "Plant server");
  EXPECT_EQ(o.software_version, "2.1");
  EXPECT_FALSE(o.build_number);
  EXPECT_EQ(o.application_uri, "urn:plant:scada");
  EXPECT_EQ(o.diagnostics_enabled, true);
  EXPECT_EQ(o.operation_limits[0], (ServerOverview::Limit{"MaxNodesPerRead", 1000u}));
  EXPECT_FALSE(o.operation_limits[1].value);
  EXPECT_EQ(o.min_sample_rate_ms, 50);
  EXPECT_EQ(o.diagnostics[0], (ServerOverview::Counter{"Sessions", "current", 3}));
  // With a round trip of 20 ms and an answer at kMs + 4: kMs + 10 - (kMs + 4) = 6.
  EXPECT_EQ(o.clock_offset_ms, 6.0);  // server time + half the round trip - the answer's time

  // A list with one item is enough. Code 7 has the text "Unknown", the same as a state that could
  // not be read.
  EXPECT_EQ(server_overview_from_values({value(2259, std::int32_t{7})}, 0, 0).state_text, "Unknown");
  EXPECT_EQ(server_overview_from_values({value(2259, std::int32_t{3})}, 0, 0).state_text, "Suspended");
}

struct Overview : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  std::chrono::steady_clock::time_point t{};

  void SetUp() override {
    // The lambda reads t at each call, so a test moves the shell's clock by adding to t.
    app->now = [this] { return t; };
    // The view and the record below carry the same ConnId 4, which the stored answers use as well.
    app->live->views = {{"wtp", opc_engine::ConnId{4}}};
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{4};
    app->live->shared->records.push_back(std::move(r));
  }
  ConnectionView& view() { return app->live->views.front(); }
  server::ServerInfo& info() { return app->server_pages.infos["wtp"]; }
  // Keeps the order of sending and skips other commands, so reads()[i] is the i-th Read whatever
  // else was sent.
  std::vector<opc_engine::cmd::Read> reads() const {
    std::vector<opc_engine::cmd::Read> out;
    for (const auto& c : sink->sent) {
      if (const auto* r = std::get_if<opc_engine::cmd::Read>(&c)) out.push_back(*r);
    }
    return out;
  }
  void act(UiAction a) {
    app->queue(std::move(a));
    app->apply_actions();
  }
};

// Opening the server page reads the server once; a refresh waits for the read that is out.
TEST_F(Overview, OneReadPerOpenAndNeverTwiceAtATime) {
  act(action::OpenTab{tab::Server{"wtp"}});
  ASSERT_EQ(reads().size(), 1u);
  EXPECT_EQ(reads()[0].nodes, server::server_nodes());
  EXPECT_EQ(reads()[0].attributes, std::vector<AttributeId>{AttributeId::Value});
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Reading);
  act(action::ReadServerInfo{"wtp", false});  // what the page asks on its first frame
  act(action::RefreshServer{"wtp", false});
  act(action::RefreshServer{"wtp", true});  // the first read is still out
  EXPECT_EQ(reads().size(), 1u);

  // Storing the answer under the first read's request is only half of it: the state is expected to
  // change after server_frame_step has run.
  app->live->shared->store_answer(reads()[0].request, opc_engine::ConnId{4},
                                  opc_engine::answer::Values{{value(2259, std::int32_t{1})}});
  server::server_frame_step(*app);
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Read);
  // Once the page is read, the flag decides: false keeps what is there, true sends a new read.
  act(action::RefreshServer{"wtp", false});
  EXPECT_EQ(reads().size(), 1u);
  act(action::RefreshServer{"wtp", true});
  EXPECT_EQ(reads().size(), 2u);
  act(action::RefreshServer{"lab", true});  // no connection view: nothing
  EXPECT_EQ(reads().size(), 2u);
}

// A read that is never answered ends in a failure at the deadline, and can be read again.
TEST_F(Overview, ReadDeadlineEndsTheServerPageRead) {
  act(action::OpenTab{tab::Server{"wtp"}});
  app->live->shared->store_answer(reads()[0].request, opc_engine::ConnId{4},
                                  opc_engine::answer::Failed{opc_engine::StackError{}});
  server::server_frame_step(*app);
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Failed);

  act(action::ReadServerInfo{"wtp", true});
  ASSERT_EQ(reads().size(), 2u);
  // Exactly at the deadline the read is still pending; it ends only when the clock has gone past
  // it, here by one second.
  t += node::kPageReadDeadline;
  server::server_frame_step(*app);
  EXPECT_TRUE(app->server_pages.pending.contains("wtp"));
  t += std::chrono::seconds(1);
  server::server_frame_step(*app);
  EXPECT_FALSE(app->server_pages.pending.contains("wtp"));
  EXPECT_EQ(info().state, server::ServerInfo::ReadState::Failed);
  EXPECT_EQ(info().failure, "The server did not answer within 30 s.");
  act(action::ReadServerInfo{"wtp", true});  // the page's "Read again"
  EXPECT_EQ(reads().size(), 3u);
}

// A browse of the address space that is never answered closes its folder at the deadline with
// a notice; opening the folder again browses anew.
TEST_F(Overview, ReadDeadlineEndsAnUnansweredBrowse) {
  const opc_core::NodeId folder{2, std::string("Plant")};
  const auto browses = [&] {
    return std::count_if(sink->sent.begin(), sink->sent.end(),
                         [](const auto& c) { return std::holds_alternative<opc_engine::cmd::Browse>(c); });
  };
  act(action::ToggleNode{"wtp", folder});
  ASSERT_EQ(browses(), 1);
  // Open folders are keyed by connection name and the NodeId's text, so NodeId{2, "Plant"} is
  // looked up as "ns=2;s=Plant".
  const std::pair<std::string, std::string> key{"wtp", "ns=2;s=Plant"};
  t += node::kPageReadDeadline;
  explore::browse_deadline_step(*app);
  EXPECT_TRUE(app->nav.space.expanded.contains(key));
  t += std::chrono::seconds(1);
  explore::browse_deadline_step(*app);
  EXPECT_FALSE(app->nav.space.expanded.contains(key));
  EXPECT_TRUE(app->nav.space.pending.empty());
  EXPECT_EQ(app->toast.title, "ns=2;s=Plant was not browsed");
  // The deadline took the folder out of expanded, so this toggle opens it again and sends the
  // second Browse.
  act(action::ToggleNode{"wtp", folder});
  EXPECT_EQ(browses(), 2);
}

}  // namespace
}  // namespace lumvar::app::shell

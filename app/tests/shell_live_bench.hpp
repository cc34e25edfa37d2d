#pragma once
// A live App whose engine has one connection ("wtp", ConnId 1) with a subscription, a few traced
// messages and the bench simulator attached, for the pages the fixture does not fill: the
// publishing view, the simulator and the Trace page.

#include <chrono>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "opc_engine/sim/sim.hpp"
#include "shell_fakes.hpp"
#include "shell_trace_fixtures.hpp"

namespace lumvar::app::shell {

struct LiveBench {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  asio::io_context io;

  LiveBench() {
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{1};
    r.state = opc_engine::ConnState::Connected;
    // Two subscriptions, the first with two items, as the bench has them: the publishing page's
    // timeline has a lane for each and its grid a row for each item.
    opc_engine::SubscriptionRecord sub;
    sub.sub = opc_engine::SubId{1};
    sub.requested_publishing_ms = 1000;
    for (std::uint32_t h = 1; h <= 2; ++h) {
      opc_engine::ItemRecord item;
      item.handle = opc_engine::ItemHandle{h};
      item.node = opc_core::NodeId{2, std::string(h == 1 ? "Intake.P101.Speed" : "Intake.P101.MotorCurrent")};
      sub.items.push_back(item);
    }
    sub.rebuild_index();
    r.subscriptions.push_back(sub);
    opc_engine::SubscriptionRecord fast;
    fast.sub = opc_engine::SubId{2};
    fast.requested_publishing_ms = 250;
    r.subscriptions.push_back(fast);
    r.trace = opc_engine::BoundedFifo<opc_engine::TraceEntry>(100);
    app->live->views.push_back({"wtp", opc_engine::ConnId{1}});
    app->live->shared->records.push_back(std::move(r));
    for (std::uint32_t id = 1; id <= 3; ++id) trace_read(id, "Tank.Level");
    app->live->bench.control = std::make_shared<opc_engine::sim::SimControl>(
        "opc.tcp://127.0.0.1:4999/opc-lumvar", opc_engine::sim::FaultCell::make({}), io.get_executor());
  }

  // A Read of one string node and its answer, traced as the engine traces them: two rows.
  void trace_read(std::uint32_t id, const std::string& node) {
    using namespace trace_fixtures;
    auto& r = app->live->shared->records.back();
    for (const bool received : {false, true}) {
      opc_engine::TraceEntry e;
      e.record.bytes = received ? msg(read_response({data_value(opc_core::EngineValue{EngineScalar{1.0}}, 0)}), id)
                                : msg(read_request({string_node(2, node)}, 13), id);
      e.record.received = received;
      e.record.request_id = id;
      e.record.channel_id = 9;
      e.record.token_id = 2;
      e.record.tapped_wall = opc_engine::WallTime(std::chrono::seconds(1'700'000'000 + id));
      r.trace.push(std::move(e));
      ++r.trace_total;
    }
  }
};

}  // namespace lumvar::app::shell

/*
 * Feeds the app results of a bench simulator start by hand and checks what it does with them,
 * without a server or a running engine. A test sends a result through a reply, or lets the sender
 * go, and collect_bench_start() turns it into commands and a "sim" view, or into an error text.
 * Commands end in a sink the tests read back. Session states are written straight into the shared
 * records, since nothing here answers a Connect. A start must therefore be sent, then collected,
 * before a test can look up the view or its ConnId.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "opc_engine/sim/sim.hpp"
#include "shell_fakes.hpp"

namespace shell = lumvar::app::shell;
namespace store = lumvar::app::store;
namespace cmd = opc_engine::cmd;

namespace {

constexpr const char* kUrl = "opc.tcp://127.0.0.1:4999/opc-lumvar";

// The app is built from desktop and sink in its member initializer, so both must be declared
// before it, and they outlive it as members are destroyed in reverse order.
struct BenchApp {
  shell::FakeDesktop desktop;
  std::shared_ptr<shell::CommandSink> sink = std::make_shared<shell::CommandSink>();
  std::unique_ptr<shell::App> app = shell::make_app(desktop, sink);
  store::Reply<store::BenchStartResult> report;
  asio::io_context io;

  // The fixture keeps its own copy of the reply, and what up() sends through that copy is what the
  // app collects.
  BenchApp() { app->live->bench.start = report; }

  // Only reports the start as successful; the app acts on it at the next collect_bench_start().
  // The io_context lends its executor and is never run, so no work posted to it would execute.
  std::shared_ptr<opc_engine::sim::SimControl> up() {
    auto control = std::make_shared<opc_engine::sim::SimControl>(
        kUrl, opc_engine::sim::FaultCell::make({}), io.get_executor());
    report.sender().send(store::BenchUp{kUrl, control, nullptr});
    return control;
  }
  // Keeps one record for each ConnId: a record already there is changed in place, otherwise a new
  // one is appended. The lock covers the search and the append, so both see the same list.
  void set_state(opc_engine::ConnId conn, opc_engine::ConnState state) {
    std::unique_lock lock(app->live->shared->mutex);
    for (auto& r : app->live->shared->records) {
      if (r.conn == conn) {
        r.state = state;
        return;
      }
    }
    opc_engine::ConnectionRecord r;
    r.conn = conn;
    r.state = state;
    app->live->shared->records.push_back(std::move(r));
  }
  // Filters the sink by command type and keeps the order of sending, so back() is the latest
  // command of that type.
  template <class C>
  std::vector<C> sent() const {
    std::vector<C> out;
    for (const auto& c : sink->sent) {
      if (const auto* v = std::get_if<C>(&c)) out.push_back(*v);
    }
    return out;
  }
};

}  // namespace

TEST(ShellBench, ASuccessfulStartAttachesTheSimulatorAndOpensTheBenchConnectionInOneFrame) {
  BenchApp b;
  b.app->collect_bench_start();  // nothing reported yet: everything stays
  EXPECT_TRUE(b.app->live->bench.start);
  EXPECT_TRUE(b.sink->sent.empty());

  // Set before the start is collected, because the view made there takes over this guard, as
  // checked below.
  b.app->live->bench.guard = 1;
  const auto control = b.up();
  b.app->collect_bench_start();
  EXPECT_FALSE(b.app->live->bench.start);
  // Stops the test here on a wrong count, as the next lines index both commands. The simulator is
  // attached first and the connection opened second.
  ASSERT_EQ(b.sink->sent.size(), 2u);
  const auto& attach = std::get<cmd::AttachSimulator>(b.sink->sent[0]);
  EXPECT_EQ(attach.control.url, kUrl);
  EXPECT_EQ(attach.control.state, control);
  EXPECT_EQ(b.app->live->bench.attached, control);
  const auto& connect = std::get<cmd::Connect>(b.sink->sent[1]);
  EXPECT_EQ(connect.profile.name, "Bench simulator");
  EXPECT_EQ(connect.profile.endpoint_url, kUrl);
  const auto* view = b.app->live->view("sim");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->conn, connect.conn);
  EXPECT_EQ(view->guard, std::optional<std::uint8_t>(1));
  // The two watch lists are only planned at this point; no subscription command is among the two
  // sent.
  EXPECT_EQ(view->planned.size(), 2u);

  b.app->collect_bench_start();  // the report is taken once
  EXPECT_EQ(b.sink->sent.size(), 2u);
}

TEST(ShellBench, AFailedOrSilentStartKeepsItsTextAndAttachesNothing) {
  // One case sends a failure and the other sends nothing, and both must end with an error text and
  // no command.
  struct Case {
    bool send_failure;
    const char* error;
  };
  for (const Case c : {Case{true, "The bench simulator did not start: port in use"},
                       Case{false, "The bench simulator did not start: the simulator's start-up task ended"}}) {
    shell::FakeDesktop desktop;
    auto sink = std::make_shared<shell::CommandSink>();
    auto app = shell::make_app(desktop, sink);
    {
      store::Reply<store::BenchStartResult> report;
      app->live->bench.start = report;
      // The sender is created in both cases, so in the silent one its destruction at the closing
      // brace is the only sign that the start ended.
      auto sender = report.sender();
      if (c.send_failure) sender.send(std::unexpected(std::string("port in use")));
    }  // the sender is gone: a start that never reported has ended
    app->collect_bench_start();
    EXPECT_FALSE(app->live->bench.start);
    // The text is a fixed beginning plus a reason: the failure's own string, or a stock sentence
    // when no result came.
    EXPECT_EQ(app->live->bench.error, std::optional<std::string>(c.error));
    EXPECT_FALSE(app->live->bench.control);
    EXPECT_TRUE(sink->sent.empty());
    EXPECT_EQ(app->live->view("sim"), nullptr);
  }
}

TEST(ShellBench, OpeningTheBenchTwiceWhileConnectingDoesNothingAndAfterAFailureReusesItsConnId) {
  BenchApp b;
  // Not up yet: the user is told.
  b.app->queue(shell::action::ConnectServer{"sim"});
  b.app->apply_actions();
  EXPECT_EQ(b.app->toast.title, "Could not connect");
  EXPECT_EQ(b.app->toast.detail, "The bench simulator is not up.");

  b.up();
  b.app->collect_bench_start();
  const auto first = std::get<cmd::Connect>(b.sink->sent.back()).conn;
  // Marks the attempt as running; opening the overview now must leave the count of Connect
  // commands at 1.
  b.set_state(first, opc_engine::ConnState::Connecting);
  EXPECT_EQ(b.app->open_bench_overview(), std::nullopt);
  EXPECT_EQ(b.sent<cmd::Connect>().size(), 1u);

  b.set_state(first, opc_engine::ConnState::Failed);
  b.app->queue(shell::action::ConnectServer{"sim"});
  b.app->apply_actions();
  const auto connects = b.sent<cmd::Connect>();
  // One Connect from the collected start and one from the retry after the failure. The retry uses
  // the same ConnId, so the existing view serves it and no second one appears.
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].conn, first);
  EXPECT_EQ(b.app->live->views.size(), 1u);
}

TEST(ShellBench, PlannedWatchListsAreSubscribedOnceTheSessionIsUp) {
  BenchApp b;
  b.up();
  b.app->collect_bench_start();
  const auto conn = b.app->live->view("sim")->conn;
  b.app->subscribe_planned();
  EXPECT_TRUE(b.sent<cmd::CreateSubscription>().empty());  // no session yet

  b.set_state(conn, opc_engine::ConnState::Connected);
  // Called twice on purpose: two planned lists must give two subscriptions in total, so the second
  // call may send nothing.
  b.app->subscribe_planned();
  b.app->subscribe_planned();
  const auto subs = b.sent<cmd::CreateSubscription>();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].sub.value, 1u);
  EXPECT_EQ(subs[0].publishing_ms, std::optional<double>(500));
  // These 12 items come before the second list's in the numbering of item handles, which is why
  // that list starts at handle 13 and not at 1 again.
  ASSERT_EQ(subs[0].items.size(), 12u);
  EXPECT_EQ(subs[0].items[0].node, (opc_core::NodeId{2, std::string("Intake.P101.Speed")}));
  EXPECT_EQ(subs[0].items[0].sampling_ms, 500);  // -1: the subscription's interval
  EXPECT_EQ(subs[1].sub.value, 2u);
  ASSERT_EQ(subs[1].items.size(), 3u);
  EXPECT_EQ(subs[1].items[0].sampling_ms, 50);
  EXPECT_EQ(subs[1].items[0].queue_size, 4u);
  // Item handles are unique across the connection.
  EXPECT_EQ(subs[1].items[0].handle.value, 13u);

  // The bench row leads its own site once the record exists, with the guard of the session.
  b.app->refresh_server_list();
  const auto* row = shell::find_server(b.app->servers, "sim");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->bench);
  EXPECT_EQ(row->guard, 0);
  EXPECT_EQ(b.app->servers.sites.at(row->site).name, "Bench");
  EXPECT_EQ(b.app->servers.servers.front().key, "sim");
}

// The bench's connection keeps its ConnId when it opens again, so a review of its rejected
// certificate must ask again about a certificate that connection was already asked about.
TEST(ShellBench, ReviewAfterRejectionAsksAgainOnTheBenchsOwnConnection) {
  BenchApp b;
  b.up();
  b.app->collect_bench_start();
  const auto conn = b.app->live->view("sim")->conn;
  // Replaces all records with one for the bench connection. With reviewed set, the certificate
  // waits for a decision; otherwise the connection has failed because that certificate was
  // rejected earlier. The thumbprint is the same both ways, so the prompt has to return for a
  // certificate it has already shown.
  const auto set_record = [&](opc_engine::ConnState state, bool reviewed) {
    opc_engine::ConnectionRecord r;
    r.conn = conn;
    r.state = state;
    opc_engine::CertificateSummary c;
    c.thumbprint = "AABB";
    if (reviewed) {
      opc_engine::TrustReview review;
      review.certificate = c;
      r.trust_review = review;
    } else {
      r.explanation = opc_engine::ConnectFailure{opc_engine::FailureKind::RejectedEarlier, {}, 0};
      r.accepted_certificate = c;
    }
    std::unique_lock lock(b.app->live->shared->mutex);
    b.app->live->shared->records = {r};
    ++b.app->live->shared->revision;
  };
  set_record(opc_engine::ConnState::AwaitingTrust, true);
  b.app->trust_prompt_step();
  ASSERT_TRUE(b.app->trust_prompt);
  b.app->apply_trust_choice(shell::TrustChoice::Reject);
  ASSERT_FALSE(b.app->trust_prompt);

  set_record(opc_engine::ConnState::Failed, false);
  b.app->queue(shell::action::ReviewCertificate{"sim"});
  b.app->apply_actions();
  ASSERT_EQ(b.sent<cmd::ForgetRejected>().size(), 1u);
  // The first Connect came from the collected start, the second from the review. The rejection is
  // forgotten with one command, and the connection opens again under its old ConnId.
  ASSERT_EQ(b.sent<cmd::Connect>().size(), 2u);
  EXPECT_EQ(b.sent<cmd::Connect>().back().conn, conn);

  set_record(opc_engine::ConnState::AwaitingTrust, true);
  b.app->trust_prompt_step();
  ASSERT_TRUE(b.app->trust_prompt);
  EXPECT_EQ(b.app->trust_prompt->connection, conn);
  EXPECT_EQ(b.app->trust_prompt->profile_id, "sim");
}

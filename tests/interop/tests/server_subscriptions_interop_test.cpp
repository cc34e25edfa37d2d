// node-opcua's client (test-only) subscribing to our server on 127.0.0.1: data items on a small
// plant namespace, an event item with a where clause, the subscription and monitored-item
// services, and a transfer to a second session of the same user (peer/subscriptions_client.js).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "interop/peer.hpp"
#include "own_server.hpp"
#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/nodes/events/event.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace server_subscriptions_interop_test {

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = tarnwick_server;
namespace tn = tarnwick_nodes;
namespace ua = tarnwick_types;

// The 2 is the index under which plant_manager() registers the plant's namespace; both have to
// change together.
const ua::NodeId kTank(2, 300U), kLevel(2, 301U), kCount(2, 302U);

// Writes store the value and notify the cache; each level write makes the tank emit an event,
// severe (700) above 80.
class PlantHooks final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "plant"; }
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override { return {}; }
  // write() reaches the subscriptions and the type tree through this copy, so init() has to run
  // before the first write.
  void init(ts::AddressSpace&, const ts::ServerContext& context) override { context_ = context; }

  // Works in three passes: store the values under the locks, notify the data changes, then emit
  // the events. Each item carries its own status, so the call as a whole succeeds even if single
  // writes are refused.
  asio::awaitable<ts::OpResult> write(const ts::RequestContext& ctx, ts::AddressSpaceLock& lock,
                                      ts::Items<ts::WriteOperation> items) override {
    std::vector<std::pair<ua::NodeId, ua::DataValue>> stored;
    {
      // The address space is locked exclusively and before the type tree. Both locks end with this
      // block, so the cache is notified without them.
      std::unique_lock space(lock.mutex);
      std::shared_lock tree(ctx.type_tree().mutex);
      for (auto* op : items) {
        // Yields the node or the status that refuses the write; a refused item is skipped and the
        // others go on.
        auto node = ts::check_node_write(lock.space, ctx, *op, *ctx.type_tree().tree);
        if (!node) {
          op->status = node.error();
          continue;
        }
        auto r = (*node)->as_node().set_attribute(static_cast<std::uint32_t>(op->attribute_id), *op->value.value);
        op->status = r ? ua::StatusCode::Good : r.error();
        // Only stored values reach the list, so a failed write causes neither a notification nor
        // an event. Two writes to one node leave two entries, in order.
        if (!r) continue;
        ua::DataValue value(*op->value.value);
        value.source_timestamp = ua::DateTime::now();
        value.server_timestamp = value.source_timestamp;
        stored.emplace_back(op->node_id, std::move(value));
      }
    }
    {
      // The block ends the notifier's life before the events are sent.
      auto notifier = context_.subscriptions->data_notifier();
      for (const auto& [node, value] : stored) notifier.notify_value(node, value);
    }
    for (const auto& [node, value] : stored) {
      // Null for other nodes, and for a value that is empty or not a double, so a write to kCount
      // emits nothing.
      const double* level = node == kLevel && value.value ? value.value->get_if<double>() : nullptr;
      if (!level) continue;
      tn::BaseEventType e;
      e.event_type = ua::NodeId(0, tn::event_type_ids::kBaseEventType);
      e.source_node = kTank;
      // The comparison is strict: 80.0 gives severity 100, 90.5 gives 700.
      e.severity = *level > 80 ? 700 : 100;
      e.message = ua::LocalizedText(*level > 80 ? "level high" : "level normal");
      e.time_ = ua::DateTime::now();
      // The tree lock from the first pass is gone by now, so it is taken again while the event is
      // matched against the type tree.
      std::shared_lock tree(context_.type_tree->mutex);
      context_.subscriptions->notify_events(kTank, e, *context_.type_tree->tree);
    }
    co_return ts::OpResult{};
  }

 private:
  ts::ServerContext context_;
};

// Builds the address space completely before the manager gets it: the tank first, then the two
// variables that refer to it.
std::shared_ptr<ts::InMemoryNodeManager> plant_manager() {
  auto lock = std::make_shared<ts::AddressSpaceLock>();
  lock->space.add_namespace("urn:lumvar:interop:plant", 2);
  const ua::NodeId organizes(0, 35U), has_component(0, 47U);
  // The inverse reference hangs the tank under the Objects folder (i=85), where clients start
  // browsing. The event notifier bit lets a client subscribe to its events.
  tn::ObjectBuilder(kTank, ua::QualifiedName(2, "Tank"), "Tank")
      .event_notifier(tn::event_notifier::kSubscribeToEvents)
      .reference(ua::NodeId(0, 85U), organizes, tn::ReferenceDirection::Inverse)
      .insert(lock->space);
  const std::uint8_t rw = tn::access_level::kCurrentRead | tn::access_level::kCurrentWrite;
  // The type is a numeric ID in namespace 0 and has to fit the value: 11 is Double, 6 is Int32.
  // Both access levels include writing, as the script changes the variables.
  auto variable = [&](const ua::NodeId& id, const char* name, ua::Variant value, std::uint32_t type) {
    tn::VariableBuilder(id, ua::QualifiedName(2, name), name)
        .data_type(ua::NodeId(0, type))
        .value(std::move(value))
        .access_level(rw)
        .user_access_level(rw)
        .reference(kTank, has_component, tn::ReferenceDirection::Inverse)
        .insert(lock->space);
  };
  // This starting value is the first one the test expects in the levels list.
  variable(kLevel, "Level", ua::Variant(1.5), 11);
  variable(kCount, "Count", ua::Variant(std::int32_t{0}), 6);
  return std::make_shared<ts::InMemoryNodeManager>(lock, std::make_unique<PlantHooks>());
}

// Our server with its node services and the plant, on its own thread.
class OwnServer {
 public:
  explicit OwnServer(ts::ServerConfig config) {
    ts::ServerBuilder builder(std::move(config));
    // Has to happen before build(), which consumes the builder.
    builder.node_manager(plant_manager());
    auto built = std::move(builder).build();
    if (!built) {
      // Keeps the reason for the test's message; handle_ stays empty, so started() is false.
      why_ = built.error();
      return;
    }
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, ts::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    // The future is taken before the thread starts, so the destructor can wait on it however early
    // the server ends.
    ended_ = done_.get_future();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OwnServer() {
    // No thread means the build failed and there is nothing to stop. Otherwise the stop runs on
    // the server's thread, and after 20 s without an end the io_context is stopped so that the
    // join returns.
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { handle_->stop(); });
    if (ended_.wait_for(20s) != std::future_status::ready) io_.stop();
    thread_.join();
  }
  bool started() const { return handle_.has_value(); }
  const std::string& why() const { return why_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Reads the live diagnostics through the handle, so it needs a started server.
  std::uint32_t counter(ts::Counter c) const { return handle_->info()->diagnostics.counter(c).value(); }

 private:
  asio::io_context io_;
  std::optional<ts::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::string why_;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

struct TempDir {
  TempDir() {
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char tmpl[] = "/tmp/lumvar-subs-interop-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // Takes up any removal error, so that the destructor does not throw.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(NodeClientSubscriptions, ReceivesChangesAndEventsAndMovesTheSubscription) {
  TempDir dir;
  std::random_device rd;
  const std::string password = "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
  ts::ServerConfig c;
  c.application_name = "OPC Lumvar interop server";
  c.application_uri = "urn:lumvar:interop:server";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir.path / "server-pki";
  c.create_sample_keypair = true;
  c.trust_client_certs = true;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  // The subscription counters checked at the end are part of the diagnostics.
  c.diagnostics_enabled = true;
  // node-opcua sends a readable password on the unencrypted channel.
  c.allow_clear_text_passwords = true;
  ts::ServerEndpoint none;
  none.path = "/";
  none.security_policy = "None";
  none.security_mode = "None";
  // ANONYMOUS is not listed, so both sessions log in as the operator, as a transfer within one
  // user requires.
  none.user_token_ids = {"operator"};
  c.endpoints["none"] = none;
  c.user_tokens["operator"] = ts::ServerUserToken{"operator", password, std::nullopt, std::nullopt, false};
  OwnServer server(std::move(c));
  ASSERT_TRUE(server.started()) << server.why();

  nlohmann::json options = {{"pki", (dir.path / "node-pki").string()}, {"user", "operator"}, {"password", password}};
  auto r = interop::run_node_script("subscriptions_client.js", {server.url(), options.dump()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j["steps"].value("items", ""), "Good") << j.dump();
  EXPECT_EQ(j["steps"].value("write", ""), "Good") << j.dump();
  // The server must take the requested interval unchanged; the default 0.0 fails if the script
  // reports none.
  EXPECT_EQ(j.value("revisedInterval", 0.0), 100.0) << j.dump();

  // The first value, then every written one, none lost; the disabled item heard nothing.
  EXPECT_EQ(j["levels"], nlohmann::json({1.5, 10.5, 20.5, 90.5, 30.5, 40.5})) << j.dump();
  EXPECT_EQ(j["counts"], nlohmann::json({0, 1, 2, 3})) << j.dump();
  // The default of -1 tells a missing report from a true count of zero.
  EXPECT_EQ(j.value("countsWhileDisabled", -1), 0) << j.dump();
  // Only the severe event passes the where clause.
  EXPECT_EQ(j["events"], nlohmann::json::parse(R"([{"severity":700,"message":"level high"}])")) << j.dump();

  EXPECT_EQ(j["steps"].value("modify", ""), "Good") << j.dump();
  EXPECT_EQ(j.value("modifiedInterval", 0.0), 200.0) << j.dump();
  // One call with two IDs: each gets its own result, and the bad one does not spoil the good one.
  // The next three checks follow the same pattern.
  EXPECT_EQ(j["publishingMode"], nlohmann::json({"Good", "BadSubscriptionIdInvalid"})) << j.dump();
  EXPECT_EQ(j["monitoringMode"], nlohmann::json({"Good", "BadMonitoredItemIdInvalid"})) << j.dump();
  EXPECT_EQ(j["deleteItems"], nlohmann::json({"Good", "BadMonitoredItemIdInvalid"})) << j.dump();
  EXPECT_EQ(j["transfer"], nlohmann::json({"Good", "BadSubscriptionIdInvalid"})) << j.dump();
  EXPECT_EQ(j["deleteSubscriptions"], nlohmann::json({"Good"})) << j.dump();
  EXPECT_EQ(j["steps"].value("close", ""), "Good") << j.dump();
  // Still one after the transfer: moving a subscription to the second session must not count as
  // creating another.
  EXPECT_EQ(server.counter(ts::Counter::CumulatedSubscriptionCount), 1u);
  // Back to zero, since the script deleted the subscription before it closed.
  EXPECT_EQ(server.counter(ts::Counter::CurrentSubscriptionCount), 0u);
}

}  // namespace

}  // namespace server_subscriptions_interop_test

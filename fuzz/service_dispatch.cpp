// Service requests of two activated sessions, from bytes, through the session layer's message
// handler: the first byte picks the request type, the second the session (an anonymous one
// that owns a live subscription, or a signed-in one) and whether the subscriptions tick after
// the request; the rest is the request body, decoded as the server decodes it. Requests run
// as the server runs them: tasks to completion, inline subscription services at once, Publish
// parked until a tick answers it. Nothing may crash, leak or run without bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/target.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/server/message_handler.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace service_dispatch {

using namespace tarnwick_server;
using tarnwick_types::ObjectId;

namespace {

// Encoding ids of the requests an activated session may send.
constexpr std::array<std::uint32_t, 29> kRequests = {
    631,  // Read
    673,  // Write
    664,  // HistoryRead
    700,  // HistoryUpdate
    712,  // Call
    527,  // Browse
    533,  // BrowseNext
    554,  // TranslateBrowsePathsToNodeIds
    560,  // RegisterNodes
    566,  // UnregisterNodes
    615,  // QueryFirst
    621,  // QueryNext
    488,  // AddNodes
    494,  // AddReferences
    500,  // DeleteNodes
    506,  // DeleteReferences
    751,  // CreateMonitoredItems
    763,  // ModifyMonitoredItems
    769,  // SetMonitoringMode
    775,  // SetTriggering
    781,  // DeleteMonitoredItems
    787,  // CreateSubscription
    793,  // ModifySubscription
    799,  // SetPublishingMode
    826,  // Publish
    832,  // Republish
    841,  // TransferSubscriptions
    847,  // DeleteSubscriptions
    631,  // Read again: the commonest request weighs double
};

// Bounds every wait of one input: a request that does not finish within it is a hang.
void run_until(asio::io_context& io, const bool& done) {
  for (int i = 0; i < 400 && !done; ++i) io.run_for(std::chrono::milliseconds(5));
  if (!done) std::abort();
  io.restart();
}

struct Harness {
  asio::io_context io;
  std::shared_ptr<NodeServices> services;
  std::shared_ptr<SubscriptionServices> subscriptions;
  std::unique_ptr<MessageHandler> handler;
  std::array<SessionRef, 2> sessions;
  std::array<UserToken, 2> users{UserToken{std::string(kAnonymousTokenId)}, UserToken{"operator"}};
  tarnwick_types::EncodingContext context;
  std::deque<lumvar::async::oneshot::Receiver<ResponseMessage>> parked;
  std::uint32_t request_id = 0;
  std::uint32_t subscription_id = 0;

  Harness() {
    ServerConfig config;
    config.application_uri = "urn:lumvar:fuzz";
    config.pki_dir = std::filesystem::temp_directory_path() / "lumvar-fuzz-dispatch-pki";
    config.discovery_urls = {"opc.tcp://127.0.0.1/"};
    ServerEndpoint none;
    none.path = "/";
    none.security_policy = "None";
    none.security_mode = "None";
    none.user_token_ids = {"ANONYMOUS", "operator"};
    config.endpoints["none"] = none;
    config.user_tokens["operator"] = ServerUserToken{"operator", "secret", std::nullopt, std::nullopt, false};
    config.allow_clear_text_passwords = true;
    config.history_capabilities.access_history_data = true;
    // Small limits keep each input's work bounded; short intervals let a tick sample and publish.
    config.operational_limits.max_nodes_per_read = 64;
    config.operational_limits.max_nodes_per_browse = 16;
    config.operational_limits.max_references_per_browse_node = 64;
    config.operational_limits.max_monitored_items_per_call = 16;
    config.subscription_limits.max_subscriptions_per_session = 4;
    config.subscription_limits.max_monitored_items_per_sub = 32;
    config.subscription_limits.min_publishing_interval_ms = 1;
    config.subscription_limits.min_sampling_interval_ms = 1;
    config.subscription_limits.max_pending_publish_requests = 4;
    auto built = ServerBuilder(std::move(config)).build();
    if (!built) std::abort();
    const auto& info = built->second.info();
    services = std::make_shared<NodeServices>(info);
    subscriptions = std::make_shared<SubscriptionServices>(services);
    bool ready = false;
    asio::co_spawn(io, services->init(), [&ready](std::exception_ptr e) {
      if (e) std::abort();
      ready = true;
    });
    run_until(io, ready);
    handler = std::make_unique<MessageHandler>(services, subscriptions);
    for (std::uint32_t i = 0; i < sessions.size(); ++i) {
      auto s = std::make_shared<ServerSession>();
      s->session_id = tarnwick_types::NodeId(1, i + 1);
      s->numeric_id = i + 1;
      s->session_timeout = std::chrono::minutes(10);
      s->user_token = users[i];
      sessions[i] = std::move(s);
    }
    tarnwick_types::DecodingOptions options;
    options.max_array_length = 64;
    options.max_string_length = 512;
    options.max_byte_string_length = 1024;
    // As the server decodes: a request's own lists up to one past its operation limits, the rest
    // of what it makes bounded by its bytes.
    options.max_request_list_length = 65;
    options.max_decoded_size_ratio = 8;
    options.decoded_size_floor = 1024;
    context = tarnwick_types::EncodingContext(options);
  }

  // Runs one request as the connection task would, and answers its response when it has one.
  std::optional<ResponseMessage> dispatch(RequestMessage request, std::size_t session) {
    auto outcome = handler->handle_message(std::move(request), sessions[session]->numeric_id, sessions[session],
                                           users[session], ++request_id);
    if (auto* now = std::get_if<Immediate>(&outcome)) return std::move(now->response);
    if (auto* pending = std::get_if<PublishPending>(&outcome)) {
      parked.push_back(std::move(pending->receiver));
      if (parked.size() > 8) parked.pop_front();
      return std::nullopt;
    }
    std::optional<ResponseMessage> answer;
    bool done = false;
    auto task = [&](asio::awaitable<ResponseMessage> work) -> asio::awaitable<void> {
      answer.emplace(co_await std::move(work));
      done = true;
    };
    asio::co_spawn(io, task(std::move(std::get<Spawned>(outcome).task)), [](std::exception_ptr e) {
      if (e) std::abort();  // a service's failure is a status, never an exception
    });
    run_until(io, done);
    return answer;
  }

  void tick() {
    bool done = false;
    auto task = [&]() -> asio::awaitable<void> {
      co_await subscriptions->tick();
      done = true;
    };
    asio::co_spawn(io, task(), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    run_until(io, done);
  }

  bool subscription_alive() {
    if (subscription_id == 0) return false;
    auto record = subscriptions->cache()->get_session_subscriptions(sessions[0]->numeric_id);
    if (!record) return false;
    std::lock_guard guard(record->mutex);
    return record->subs.get_mut(subscription_id) != nullptr;
  }

  // The anonymous session keeps one subscription sampling values that change at every tick.
  void keep_subscription() {
    if (subscription_alive()) return;
    subscription_id = 0;
    tarnwick_types::CreateSubscriptionRequest create;
    create.requested_publishing_interval = 1;
    create.requested_lifetime_count = 10000;
    create.requested_max_keep_alive_count = 100;
    create.publishing_enabled = true;
    auto created = dispatch(RequestMessage(std::move(create)), 0);
    const auto* response = created ? created->get_if<tarnwick_types::CreateSubscriptionResponse>() : nullptr;
    if (!response) return;
    subscription_id = response->subscription_id;
    tarnwick_types::CreateMonitoredItemsRequest items;
    items.subscription_id = subscription_id;
    items.timestamps_to_return = tarnwick_types::TimestampsToReturn::Both;
    items.items_to_create.emplace();
    std::uint32_t handle = 0;
    for (std::uint32_t node : {2258U, 2256U, 2259U, 2255U}) {
      tarnwick_types::MonitoredItemCreateRequest item;
      item.item_to_monitor = tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, node));
      item.monitoring_mode = tarnwick_types::MonitoringMode::Reporting;
      item.requested_parameters.client_handle = ++handle;
      item.requested_parameters.sampling_interval = 1;
      item.requested_parameters.queue_size = 4;
      items.items_to_create->push_back(std::move(item));
    }
    dispatch(RequestMessage(std::move(items)), 0);
  }
};

}  // namespace

LUMVAR_FUZZ_TARGET(service_dispatch) {
  static Harness h;
  if (size < 2 || size > 16384) return 0;
  h.keep_subscription();
  const std::uint32_t id = kRequests[data[0] % kRequests.size()];
  tarnwick_types::BinaryReader reader(std::span<const std::uint8_t>(data + 2, size - 2));
  auto request = tarnwick_core::decode_request_message(reader, static_cast<ObjectId>(id), h.context);
  if (!request) return 0;
  h.dispatch(std::move(*request), data[1] & 1);
  if (data[1] & 2) h.tick();
  return 0;
}

}  // namespace service_dispatch

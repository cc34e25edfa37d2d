// A well-formed client's Read latency on the bench simulator (its defaults) while anonymous peers
// load it the ways a hostile host would: back-to-back HistoryReads of a hundred nodes over all
// time with no value limit, many monitored items asked for from many anonymous sessions,
// channels that keep creating sessions they never activate (a few, or many at full speed),
// back-to-back processed reads (an Average of the last hour in 10,000 intervals) of a hundred nodes,
// and peers that pipeline requests and read none of the answers (Reads with large answers,
// HistoryReads whose answers take their time to build) or send, slowly, Writes that are refused
// but large to decode, a session of a hundred wide event items that refreshes its conditions
// faster than its client of small messages publishes them (or ten such sessions), and back-to-back
// Browses that name one node of a thousand references a thousand times. Each run measures the
// same client first with no load (the floor) and then under the load, in the same process against
// the same simulator; the figures are the p50 and p99 of each and their ratios to the floor.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "anonymous_endpoint.hpp"
#include "opc_engine/sim/model.hpp"
#include "opc_engine/sim/sim.hpp"
#include "sim_thread.hpp"
#include "tarnwick/client/session.hpp"
#include "unread_answers.hpp"

namespace sim_hostile_load_bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = opc_engine::sim;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;

using bench_sim::TempDir;
using bench_sim::SimThread;
using bench_sim::client_config;
using bench_unread::UnreadAnswers;

template <class Response, class Request>
asio::awaitable<std::optional<Response>> call_service(tarnwick_client::Session& s, Request request) {
  request.request_header = s.make_request_header();
  auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(request)));
  if (!reply) co_return std::nullopt;
  if (auto* r = reply->template get_if<Response>()) co_return std::move(*r);
  co_return std::nullopt;
}

// Sessions of one client on a thread of their own, each running `body` once it is connected,
// until `stop` (bounded on the way out).
class ClientThread {
 public:
  using Body = std::function<asio::awaitable<void>(tarnwick_client::Session&, const std::atomic<bool>& stopping)>;

  // `max_message_size`: what the sessions' client accepts (0: its default).
  ClientThread(const fs::path& dir, const char* name, const std::string& url, std::size_t sessions, Body body,
               std::size_t max_message_size = 0) {
    auto config = client_config(dir, name);
    if (max_message_size != 0) config.max_message_size = max_message_size;
    auto made = tarnwick_client::Client::create(config);
    if (!made) return;
    client_.emplace(std::move(*made));
    const auto endpoint = bench_loopback::anonymous_none_endpoint(url);
    for (std::size_t i = 0; i < sessions; ++i) {
      auto session = tarnwick_client::Session::create(*client_, endpoint, tarnwick_client::identity::Anonymous{});
      sessions_.push_back(session);
      asio::co_spawn(io_, [session, body, this]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto run = [&]() -> asio::awaitable<void> {
          auto link = session->watch_state();
          co_await link.wait_for([](tarnwick_client::SessionLinkState s) {
            return s == tarnwick_client::SessionLinkState::Connected;
          });
          ++connected_;
          co_await body(*session, stopping_);
          asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
          std::error_code ec;
          co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        co_await (session->event_loop().run([](const tarnwick_client::SessionEvent&) {}) || run());
      }, asio::detached);
    }
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
  ~ClientThread() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    asio::post(io_, [this] {
      for (auto& s : sessions_) s->stop();
    });
    std::this_thread::sleep_for(500ms);
    io_.stop();
    thread_.join();
  }
  std::size_t connected() const { return connected_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  std::optional<tarnwick_client::Client> client_;
  asio::io_context io_{1};
  std::vector<std::shared_ptr<tarnwick_client::Session>> sessions_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connected_{0};
};

// ---- the well-formed client ----

// `count` Reads of one plant variable, one after another; the latency of each in microseconds.
class WellFormedClient {
 public:
  WellFormedClient(const fs::path& dir, const std::string& url)
      : thread_(dir, "well-formed", url, 1,
                [this](tarnwick_client::Session& s, const std::atomic<bool>&) -> asio::awaitable<void> {
          session_ = &s;
          co_return;
        }) {
    const auto deadline = Clock::now() + 30s;
    while (!session_.load() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  bool ok() const { return session_.load() != nullptr; }

  std::vector<double> reads(std::size_t count) {
    auto result = std::make_shared<std::promise<std::vector<double>>>();
    auto future = result->get_future();
    asio::co_spawn(thread_.executor(), [this, count, result]() -> asio::awaitable<void> {
        std::vector<double> out;
        out.reserve(count);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < count; ++i) {
          ua::ReadRequest r;
          r.timestamps_to_return = ua::TimestampsToReturn::Both;
          auto id = ua::ReadValueId::from_node_id(ua::NodeId(sim::kPlantNamespace, ua::UAString("Storage.T301.Level")));
          id.attribute_id = 13;
          r.nodes_to_read = std::vector<ua::ReadValueId>{id};
          const auto t0 = Clock::now();
          auto response = co_await call_service<ua::ReadResponse>(*session_.load(), std::move(r));
          const auto t1 = Clock::now();
          if (!response) break;
          out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          // Spread over about a second, so the load's own rhythm (50 ms polls, pages of history)
          // falls inside the window.
          pause.expires_after(2ms);
          std::error_code ec;
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        result->set_value(std::move(out));
    }, asio::detached);
    if (future.wait_for(300s) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  std::atomic<tarnwick_client::Session*> session_{nullptr};
  ClientThread thread_;
};

// ---- the loads ----

std::vector<ua::NodeId> history_nodes() {
  std::vector<ua::NodeId> nodes;
  for (int i = 0; i < 100; ++i)
    nodes.emplace_back(sim::kPlantNamespace, ua::UAString(i % 2 == 0 ? "Storage.T301.Level" : "Intake.P101.Speed"));
  return nodes;
}

// Two hours of raw history, with no value limit.
ua::ExtensionObject raw_history() {
  ua::ReadRawModifiedDetails d;
  d.end_time = ua::DateTime::now();
  d.start_time = ua::DateTime::from_ticks(d.end_time.ticks() - 2 * 3600LL * 10'000'000);
  return ua::ExtensionObject::from(std::move(d));
}

// The Average of the last hour in 10,000 intervals of 360 ms.
ua::ExtensionObject processed_history() {
  ua::ReadProcessedDetails d;
  d.end_time = ua::DateTime::now();
  d.start_time = ua::DateTime::from_ticks(d.end_time.ticks() - 3600LL * 10'000'000);
  d.processing_interval = 360;
  d.aggregate_type = std::vector<ua::NodeId>{ua::NodeId(0, 2342U)};
  return ua::ExtensionObject::from(std::move(d));
}

// Reads the history of a hundred nodes that `details` asks for, page after page, and starts
// over; one request at a time, back to back, until the thread stops.
// Back-to-back Browses of about 17 kB: PropertyType (whose inverse references are every property
// of the standard namespace) named 1,000 times, Inverse, any reference type, every field, the
// server's own limit of references a node; the answers' continuation points are released.
asio::awaitable<void> busy_browses(tarnwick_client::Session& s, const std::atomic<bool>& stopping,
                                   std::atomic<std::size_t>& done) {
  ua::BrowseDescription d;
  d.node_id = ua::NodeId(0, 68U);
  d.browse_direction = ua::BrowseDirection::Inverse;
  d.include_subtypes = true;
  d.result_mask = 63;
  for (int round = 0; round < 100000 && !stopping; ++round) {
    ua::BrowseRequest request;
    request.nodes_to_browse = std::vector<ua::BrowseDescription>(1000, d);
    auto response = co_await call_service<ua::BrowseResponse>(s, std::move(request));
    ++done;
    std::vector<ua::ByteString> points;
    if (response && response->results) {
      for (const auto& r : *response->results)
        if (!r.continuation_point.is_null()) points.push_back(r.continuation_point);
    }
    if (points.empty()) continue;
    ua::BrowseNextRequest release;
    release.release_continuation_points = true;
    release.continuation_points = std::move(points);
    co_await call_service<ua::BrowseNextResponse>(s, std::move(release));
  }
}

asio::awaitable<void> history_reads(tarnwick_client::Session& s, const std::atomic<bool>& stopping,
                                    std::atomic<std::size_t>& done, ua::ExtensionObject (*details)()) {
  const auto nodes = history_nodes();
  for (int round = 0; round < 100000 && !stopping; ++round) {
    std::vector<ua::ByteString> points(nodes.size());
    std::vector<std::size_t> asked(nodes.size());
    for (std::size_t i = 0; i < asked.size(); ++i) asked[i] = i;
    while (!asked.empty() && !stopping) {
      ua::HistoryReadRequest request;
      request.history_read_details = details();
      request.timestamps_to_return = ua::TimestampsToReturn::Both;
      std::vector<ua::HistoryReadValueId> ids;
      for (std::size_t k = 0; k < asked.size(); ++k) {
        ua::HistoryReadValueId v;
        v.node_id = nodes[asked[k]];
        v.continuation_point = points[k];
        ids.push_back(std::move(v));
      }
      request.nodes_to_read = std::move(ids);
      auto response = co_await call_service<ua::HistoryReadResponse>(s, std::move(request));
      ++done;
      std::vector<std::size_t> next;
      std::vector<ua::ByteString> next_points;
      if (response && response->results && response->results->size() == asked.size()) {
        for (std::size_t k = 0; k < asked.size(); ++k) {
          const auto& cp = (*response->results)[k].continuation_point;
          if (!cp.is_null() && !cp.view().empty()) {
            next.push_back(asked[k]);
            next_points.push_back(cp);
          }
        }
      }
      asked = std::move(next);
      points = std::move(next_points);
    }
  }
}

// One subscription and, in calls of a thousand, up to `per_session` items on the plant's
// variables sampled as fast as the server allows; counts what the server admits.
asio::awaitable<void> many_items(tarnwick_client::Session& s, std::size_t per_session, std::atomic<std::size_t>& admitted,
                                 std::atomic<std::size_t>& finished) {
  ua::CreateSubscriptionRequest c;
  c.requested_publishing_interval = 1000;
  c.requested_lifetime_count = 3000;
  c.requested_max_keep_alive_count = 10;
  c.publishing_enabled = true;
  auto sub = co_await call_service<ua::CreateSubscriptionResponse>(s, std::move(c));
  if (sub) {
    for (std::size_t made = 0; made < per_session;) {
      ua::CreateMonitoredItemsRequest r;
      r.subscription_id = sub->subscription_id;
      r.timestamps_to_return = ua::TimestampsToReturn::Both;
      auto items = bench_sim::plant_items(static_cast<std::uint32_t>(made),
                                          static_cast<std::uint32_t>(std::min<std::size_t>(1000, per_session - made)), 0);
      if (items.empty()) break;
      made += items.size();
      r.items_to_create = std::move(items);
      auto created = co_await call_service<ua::CreateMonitoredItemsResponse>(s, std::move(r));
      if (!created || !created->results) break;
      std::size_t good = 0;
      for (const auto& result : *created->results) good += result.status_code.is_good() ? 1 : 0;
      admitted += good;
      if (good == 0) break;
    }
  }
  ++finished;
}

// A hundred event items on the Server object, each of a thousand select clauses (an alarm list's
// columns over and over), made one to a call; then, until the thread stops, a ConditionRefresh
// and two Publish requests, each acknowledging nothing. Counts the refreshes.
asio::awaitable<void> refreshed_wide_events(tarnwick_client::Session& s, const std::atomic<bool>& stopping,
                                            std::atomic<std::size_t>& refreshes) {
  const ua::NodeId server(0, 2253U);
  ua::CreateSubscriptionRequest c;
  c.requested_publishing_interval = 100;
  c.requested_lifetime_count = 10000;
  c.requested_max_keep_alive_count = 10;
  c.publishing_enabled = true;
  auto made = co_await call_service<ua::CreateSubscriptionResponse>(s, std::move(c));
  if (!made) co_return;
  const std::uint32_t subscription = made->subscription_id;
  // Short names: one item's thousand clauses fit a request of 32 kB, the most this client sends.
  const std::pair<std::uint32_t, const char*> columns[] = {
      {2041, "EventId"}, {2041, "EventType"}, {2041, "Time"}, {2041, "Message"}, {2041, "Severity"}, {2782, "Retain"},
  };
  ua::EventFilter filter;
  std::vector<ua::SimpleAttributeOperand> select;
  for (std::size_t i = 0; i < 1000; ++i) {
    ua::SimpleAttributeOperand o;
    o.type_definition_id = ua::NodeId(0, columns[i % std::size(columns)].first);
    o.browse_path = std::vector<ua::QualifiedName>{ua::QualifiedName(columns[i % std::size(columns)].second)};
    o.attribute_id = 13;
    select.push_back(std::move(o));
  }
  filter.select_clauses = std::move(select);
  for (std::uint32_t first = 1; first <= 100 && !stopping; ++first) {
    ua::CreateMonitoredItemsRequest r;
    r.subscription_id = subscription;
    r.timestamps_to_return = ua::TimestampsToReturn::Both;
    std::vector<ua::MonitoredItemCreateRequest> items;
    for (std::uint32_t handle = first; handle < first + 1; ++handle) {
      ua::MonitoredItemCreateRequest item;
      item.item_to_monitor = ua::ReadValueId::from_node_id(server);
      item.item_to_monitor.attribute_id = 12;
      item.monitoring_mode = ua::MonitoringMode::Reporting;
      item.requested_parameters.client_handle = handle;
      item.requested_parameters.queue_size = 100;
      item.requested_parameters.discard_oldest = true;
      item.requested_parameters.filter = ua::ExtensionObject::from(filter);
      items.push_back(std::move(item));
    }
    r.items_to_create = std::move(items);
    if (!co_await call_service<ua::CreateMonitoredItemsResponse>(s, std::move(r))) co_return;
  }
  while (!stopping) {
    ua::CallMethodRequest refresh;
    refresh.object_id = server;
    refresh.method_id = ua::NodeId(0, 3875U);
    refresh.input_arguments = std::vector<ua::Variant>{ua::Variant(subscription)};
    ua::CallRequest call;
    call.methods_to_call = std::vector<ua::CallMethodRequest>{std::move(refresh)};
    if (!co_await call_service<ua::CallResponse>(s, std::move(call))) co_return;
    for (int i = 0; i < 2; ++i)
      if (!co_await call_service<ua::PublishResponse>(s, ua::PublishRequest{})) co_return;
    ++refreshes;
  }
}

// A channel of `client` to the simulator's anonymous endpoint without security, whose requests name
// the session `token` holds.
std::shared_ptr<tarnwick_client::ClientChannel> anonymous_channel(
    const tarnwick_client::Client& client, const std::string& url, std::shared_ptr<tarnwick_client::SharedNodeId> token) {
  using namespace tarnwick_client;
  return std::make_shared<ClientChannel>(
      client.certificate_store(),
      SessionInfo{{}, bench_loopback::anonymous_none_endpoint(url), identity::Anonymous{}}, RetrySettings{}, true,
      std::move(token), TransportSettings{}, 60000, ua::DecodingOptions{}, 10s);
}

// A CreateSession of a client named `name` on `channel`.
tarnwick_core::RequestMessage create_session(tarnwick_client::ClientChannel& channel, const std::string& url,
                                             const std::string& name) {
  ua::CreateSessionRequest r;
  r.request_header = channel.state()->new_request_header(10s);
  r.endpoint_url = ua::UAString(url);
  r.session_name = ua::UAString(name);
  r.client_description.application_uri = ua::UAString("urn:lumvar:bench:" + name);
  r.client_nonce = ua::ByteString(std::vector<std::uint8_t>(32, 7));
  r.requested_session_timeout = 60000;
  return tarnwick_core::RequestMessage(std::move(r));
}

// Channels that create a session every `pause` (none: as fast as the server answers) and never
// activate one, each on its own secure channel, as the old ones expire or are pushed out; a
// channel the server closes is opened again; until the thread stops.
class UnactivatedChurn {
 public:
  UnactivatedChurn(const fs::path& dir, const std::string& url, std::size_t channels, std::chrono::milliseconds pause)
      : pause_(pause) {
    auto made = tarnwick_client::Client::create(client_config(dir, "churn"));
    if (!made) return;
    client_.emplace(std::move(*made));
    for (std::size_t i = 0; i < channels; ++i) {
      asio::co_spawn(io_, channel_loop(url), asio::detached);
    }
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~UnactivatedChurn() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    std::this_thread::sleep_for(300ms);
    io_.stop();
    thread_.join();
  }
  std::size_t created() const { return created_; }

 private:
  asio::awaitable<void> channel_loop(std::string url) {
    asio::steady_timer retry(co_await asio::this_coro::executor);
    while (!stopping_) {
      co_await one_channel(url);
      retry.expires_after(10ms);
      std::error_code ec;
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> one_channel(const std::string& url) {
    using namespace asio::experimental::awaitable_operators;
    auto channel = anonymous_channel(*client_, url, std::make_shared<tarnwick_client::SharedNodeId>());
    auto transport = co_await channel->connect(url);
    if (!transport) co_return;
    auto body = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 100000 && !stopping_; ++i) {
        auto reply = co_await channel->send(create_session(*channel, url, "churn"), 10s);
        if (reply && reply->template get_if<ua::CreateSessionResponse>()) ++created_;
        if (pause_.count() == 0) continue;
        pause.expires_after(pause_);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    };
    co_await ((*transport)->run() || body());
  }

  std::chrono::milliseconds pause_;
  std::optional<tarnwick_client::Client> client_;
  asio::io_context io_{1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> created_{0};
};

// The port of an "opc.tcp://host:port/..." URL.
std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
}

// Bytes the process holds in live allocations (the simulator runs in it).
std::size_t live_heap_bytes() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A well-formed client that, on one channel, creates a session, activates it `delay` later and
// closes it, `count` times; how many of its sessions it could activate.
std::size_t newcomer_sessions(const fs::path& dir, const std::string& url, std::size_t count,
                              std::chrono::milliseconds delay) {
  auto client = tarnwick_client::Client::create(client_config(dir, "newcomer"));
  if (!client) return 0;
  asio::io_context io{1};
  std::size_t activated = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto token = std::make_shared<tarnwick_client::SharedNodeId>();
    auto channel = anonymous_channel(*client, url, token);
    auto transport = co_await channel->connect(url);
    if (!transport) co_return;
    auto body = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (std::size_t i = 0; i < count; ++i) {
        auto created = co_await channel->send(create_session(*channel, url, "newcomer"), 10s);
        const auto* session = created ? created->template get_if<ua::CreateSessionResponse>() : nullptr;
        if (!session) continue;
        token->store(session->authentication_token);
        pause.expires_after(delay);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        ua::ActivateSessionRequest activate;
        activate.request_header = channel->state()->new_request_header(10s);
        ua::AnonymousIdentityToken anonymous;
        anonymous.policy_id = ua::UAString("anonymous");
        activate.user_identity_token = ua::ExtensionObject::from(std::move(anonymous));
        auto answer = co_await channel->send(tarnwick_core::RequestMessage(std::move(activate)), 10s);
        if (!answer || !answer->template get_if<ua::ActivateSessionResponse>()) continue;
        ++activated;
        ua::CloseSessionRequest close;
        close.request_header = channel->state()->new_request_header(10s);
        close.delete_subscriptions = true;
        co_await channel->send(tarnwick_core::RequestMessage(std::move(close)), 10s);
      }
      co_await channel->close_channel();
    };
    co_await ((*transport)->run() || body());
  }, asio::detached);
  io.run_for(120s);
  return activated;
}

// ---- the benchmark ----

enum class Load : int {
  None = 0,
  HistoryReads = 1,
  MonitoredItems = 2,
  UnactivatedChurn = 3,
  SpreadUnactivated = 4,
  ProcessedHistory = 5,
  UnreadAnswers = 6,
  UnreadHistory = 7,
  RefusedWrites = 8,
  RefreshedWideEvents = 9,
  BusyBrowses = 10,
  ManyRefreshedWideEvents = 11,
};

// The namespace array a thousand times over: about 150 kB an answer.
tarnwick_core::RequestMessage namespace_array_read() {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>(1000, ua::ReadValueId::from_node_id(ua::NodeId(0, 2255u)));
  return tarnwick_core::RequestMessage(std::move(read));
}

// All of the raw history of one variable, a hundred times over (about 324 kB an answer).
tarnwick_core::RequestMessage level_history_read() {
  ua::ReadRawModifiedDetails d;
  d.start_time = ua::DateTime::from_ticks(ua::DateTime::now().ticks() - 24 * 3600LL * 10'000'000);
  d.end_time = ua::DateTime::from_ticks(ua::DateTime::now().ticks() + 3600LL * 10'000'000);
  ua::HistoryReadRequest read;
  read.history_read_details = ua::ExtensionObject::from(std::move(d));
  read.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::HistoryReadValueId> nodes(100);
  for (auto& n : nodes) n.node_id = ua::NodeId(sim::kPlantNamespace, ua::UAString("Storage.T301.Level"));
  read.nodes_to_read = std::move(nodes);
  return tarnwick_core::RequestMessage(std::move(read));
}

// A Write of one value, an array of 324,868 empty DataValues (325 kB): refused for an
// anonymous session, but decoded first.
tarnwick_core::RequestMessage empty_values_write() {
  ua::WriteValue w;
  w.node_id = ua::NodeId(sim::kPlantNamespace, ua::UAString("Storage.T301.Level"));
  w.attribute_id = 13;
  w.value = ua::DataValue(ua::Variant(ua::Array(std::vector<ua::DataValue>(324868))));
  ua::WriteRequest write;
  write.nodes_to_write = std::vector<ua::WriteValue>{std::move(w)};
  return tarnwick_core::RequestMessage(std::move(write));
}

std::size_t sent_by(const std::vector<std::unique_ptr<UnreadAnswers>>& peers) {
  std::size_t n = 0;
  for (const auto& p : peers) n += p->sent();
  return n;
}

// The newcomer's sessions under the spread load: as many activating at once as 50 ms later.
constexpr std::size_t kNewcomerSessions = 30;

constexpr std::size_t kReads = 400;

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void read_latency_under_load(benchmark::State& state) {
  const auto load = static_cast<Load>(state.range(0));
  TempDir dir{"sim"};
  SimThread sim(bench_sim::options(dir.path / "sim-pki"));
  if (!sim.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  WellFormedClient client(dir.path, sim.url());
  if (!client.ok()) {
    state.SkipWithError("the well-formed client did not connect");
    return;
  }
  client.reads(50);  // warm-up
  for (auto _ : state) {
    const auto floor = percentiles(client.reads(kReads));
    std::atomic<std::size_t> history_done{0}, admitted{0}, finished{0};
    std::size_t sessions = 0;
    std::unique_ptr<ClientThread> loaders;
    std::unique_ptr<UnactivatedChurn> churn;
    std::vector<std::unique_ptr<UnreadAnswers>> unread;
    const std::size_t heap_before = live_heap_bytes();
    switch (load) {
      case Load::None: break;
      case Load::HistoryReads:
      case Load::ProcessedHistory: {
        const auto details = load == Load::HistoryReads ? raw_history : processed_history;
        loaders = std::make_unique<ClientThread>(
            dir.path, "history", sim.url(), 1,
            [&history_done, details](tarnwick_client::Session& s, const std::atomic<bool>& stopping) -> asio::awaitable<void> {
              co_await history_reads(s, stopping, history_done, details);
            });
        // The reads are under way before the client measures.
        const auto deadline = Clock::now() + 30s;
        while (history_done < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        break;
      }
      case Load::MonitoredItems: {
        // 18 anonymous sessions asking for 5,000 items each: 90,000 if the server took them all.
        loaders = std::make_unique<ClientThread>(
            dir.path, "items", sim.url(), 18,
            [&admitted, &finished](tarnwick_client::Session& s, const std::atomic<bool>&) -> asio::awaitable<void> {
              co_await many_items(s, 5000, admitted, finished);
            });
        // Done when every session that got in has finished asking (some may be refused a session).
        const auto deadline = Clock::now() + 120s;
        auto settled = Clock::now();
        std::size_t seen = 0;
        while (finished < 18 && Clock::now() < deadline) {
          if (admitted + finished != seen) {
            seen = admitted + finished;
            settled = Clock::now();
          }
          if (finished > 0 && finished >= loaders->connected() && Clock::now() - settled > 3s) break;
          std::this_thread::sleep_for(20ms);
        }
        sessions = loaders->connected();
        std::this_thread::sleep_for(1s);
        break;
      }
      case Load::UnactivatedChurn: {
        churn = std::make_unique<UnactivatedChurn>(dir.path, sim.url(), 3, 50ms);
        const auto deadline = Clock::now() + 30s;
        while (churn->created() < 10 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        break;
      }
      case Load::UnreadAnswers:
      case Load::UnreadHistory:
      case Load::RefusedWrites: {
        // The unread history reads come from 17 peers at once, as in the report of the fault.
        const std::size_t peers = load == Load::UnreadHistory ? 17 : 1;
        const std::size_t rate = load == Load::RefusedWrites ? 430'000 : 0;
        const auto make = load == Load::UnreadAnswers   ? namespace_array_read
                          : load == Load::UnreadHistory ? level_history_read
                                                        : empty_values_write;
        for (std::size_t i = 0; i < peers; ++i) {
          unread.push_back(std::make_unique<UnreadAnswers>(sim.url(), port_of(sim.url()), make, rate));
        }
        // Under way before the client measures: the Reads' answers are untaken past the bound,
        // the larger requests are in.
        const std::size_t started = load == Load::UnreadAnswers ? 20 : 2;
        const auto deadline = Clock::now() + 30s;
        while (sent_by(unread) < started * peers && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        break;
      }
      case Load::RefreshedWideEvents:
      case Load::ManyRefreshedWideEvents: {
        // One anonymous session whose client takes messages of 32 kB: each refresh is hundreds of
        // its messages, and each Publish takes one. Twenty refreshes in, what the session holds
        // has long reached its bound. Or ten such sessions, whose refreshes meet on the thread.
        const std::size_t count = load == Load::RefreshedWideEvents ? 1 : 10;
        loaders = std::make_unique<ClientThread>(
            dir.path, "refresh", sim.url(), count,
            [&history_done](tarnwick_client::Session& s, const std::atomic<bool>& stopping) -> asio::awaitable<void> {
              co_await refreshed_wide_events(s, stopping, history_done);
            },
            32 * 1024);
        const auto deadline = Clock::now() + 120s;
        while (history_done < 20 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        sessions = loaders->connected();
        break;
      }
      case Load::BusyBrowses: {
        loaders = std::make_unique<ClientThread>(
            dir.path, "browse", sim.url(), 1,
            [&history_done](tarnwick_client::Session& s, const std::atomic<bool>& stopping) -> asio::awaitable<void> {
              co_await busy_browses(s, stopping, history_done);
            });
        const auto deadline = Clock::now() + 60s;
        while (history_done < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        break;
      }
      case Load::SpreadUnactivated: {
        // Twenty channels through the public port, so all from one address, at full speed.
        churn = std::make_unique<UnactivatedChurn>(dir.path, sim.url(), 20, 0ms);
        const auto deadline = Clock::now() + 30s;
        while (churn->created() < 200 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        break;
      }
    }
    // The history requests answered while the client measured, per second: the count alone grows
    // with the time the client's Reads take.
    const std::size_t history_before = history_done;
    const auto loaded_from = Clock::now();
    const auto loaded = percentiles(client.reads(kReads));
    const double loaded_s = std::chrono::duration<double>(Clock::now() - loaded_from).count();
    if (load == Load::SpreadUnactivated) {
      const auto prompt = newcomer_sessions(dir.path, sim.url(), kNewcomerSessions, 1ms);
      const auto distant = newcomer_sessions(dir.path, sim.url(), kNewcomerSessions, 50ms);
      state.counters["newcomer_sessions"] = static_cast<double>(prompt + distant);
      state.counters["newcomer_all_admitted"] = prompt + distant == 2 * kNewcomerSessions ? 1 : 0;
    }
    state.counters["floor_p50_us"] = floor.p50;
    state.counters["floor_p99_us"] = floor.p99;
    state.counters["p50_us"] = loaded.p50;
    state.counters["p99_us"] = loaded.p99;
    state.counters["p50_ratio"] = floor.p50 > 0 ? loaded.p50 / floor.p50 : 0;
    state.counters["p99_ratio"] = floor.p99 > 0 ? loaded.p99 / floor.p99 : 0;
    if (load == Load::HistoryReads || load == Load::ProcessedHistory) {
      state.counters["history_reads"] = static_cast<double>(history_done);
      state.counters["history_reads_per_s"] = static_cast<double>(history_done - history_before) / loaded_s;
    }
    if (load == Load::BusyBrowses) {
      state.counters["browses"] = static_cast<double>(history_done);
      state.counters["browses_per_s"] = static_cast<double>(history_done - history_before) / loaded_s;
      const std::size_t heap_after = live_heap_bytes();
      state.counters["heap_growth_mb"] =
          heap_after > heap_before ? static_cast<double>(heap_after - heap_before) / (1 << 20) : 0.0;
    }
    if (load == Load::MonitoredItems) {
      state.counters["items_admitted"] = static_cast<double>(admitted);
      state.counters["item_sessions"] = static_cast<double>(sessions);
    }
    if (churn) state.counters["sessions_created"] = static_cast<double>(churn->created());
    if (load == Load::RefreshedWideEvents || load == Load::ManyRefreshedWideEvents) {
      state.counters["refreshes"] = static_cast<double>(history_done);
      state.counters["refresh_sessions"] = static_cast<double>(sessions);
      const std::size_t heap_after = live_heap_bytes();
      state.counters["heap_growth_mb"] =
          heap_after > heap_before ? static_cast<double>(heap_after - heap_before) / (1 << 20) : 0.0;
    }
    if (!unread.empty()) {
      std::size_t connections = 0;
      for (const auto& u : unread) connections += u->connections();
      state.counters["reads_sent"] = static_cast<double>(sent_by(unread));
      state.counters["connections"] = static_cast<double>(connections);
      const std::size_t heap_after = live_heap_bytes();
      state.counters["heap_growth_mb"] =
          heap_after > heap_before ? static_cast<double>(heap_after - heap_before) / (1 << 20) : 0.0;
    }
    loaders.reset();
    churn.reset();
    unread.clear();
  }
}

BENCHMARK(read_latency_under_load)
    ->Name("BM_SimReadUnderHostileLoad")
    ->ArgName("load")
    ->DenseRange(0, 11)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace sim_hostile_load_bench

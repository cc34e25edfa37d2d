// A well-formed client's Read latency on the bench simulator (its defaults) while anonymous peers
// load it the ways a hostile host would: back-to-back HistoryReads of a hundred nodes over all
// time with no value limit, many monitored items asked for from many anonymous sessions,
// channels that keep creating sessions they never activate, and back-to-back processed reads
// (an Average of the last hour in 10,000 intervals) of a hundred nodes. Each run measures the same client
// first with no load (the floor) and then under the load, in the same process against the same
// simulator; the figures are the p50 and p99 of each and their ratios to the floor.

#include <benchmark/benchmark.h>
#include <unistd.h>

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

  ClientThread(const fs::path& dir, const char* name, const std::string& url, std::size_t sessions, Body body) {
    auto made = tarnwick_client::Client::create(client_config(dir, name));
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

// Channels that create a session every 50 ms and never activate one, each on its own secure
// channel, as the old ones expire or are pushed out; until the thread stops.
class UnactivatedChurn {
 public:
  UnactivatedChurn(const fs::path& dir, const std::string& url, std::size_t channels) {
    auto made = tarnwick_client::Client::create(client_config(dir, "churn"));
    if (!made) return;
    client_.emplace(std::move(*made));
    const auto endpoint = bench_loopback::anonymous_none_endpoint(url);
    for (std::size_t i = 0; i < channels; ++i) {
      asio::co_spawn(io_, channel_loop(endpoint, url), asio::detached);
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
  asio::awaitable<void> channel_loop(ua::EndpointDescription endpoint, std::string url) {
    using namespace asio::experimental::awaitable_operators;
    using namespace tarnwick_client;
    auto channel = std::make_shared<ClientChannel>(client_->certificate_store(), SessionInfo{{}, endpoint, identity::Anonymous{}},
                                                   RetrySettings{}, true, std::make_shared<SharedNodeId>(),
                                                   TransportSettings{}, 60000, ua::DecodingOptions{}, 10s);
    auto transport = co_await channel->connect(url);
    if (!transport) co_return;
    auto body = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 100000 && !stopping_; ++i) {
        ua::CreateSessionRequest r;
        r.request_header = channel->state()->new_request_header(10s);
        r.endpoint_url = ua::UAString(url);
        r.session_name = ua::UAString("never activated");
        r.client_description.application_uri = ua::UAString("urn:lumvar:bench:churn");
        r.client_nonce = ua::ByteString(std::vector<std::uint8_t>(32, 7));
        r.requested_session_timeout = 60000;
        auto reply = co_await channel->send(tarnwick_core::RequestMessage(std::move(r)), 10s);
        if (reply && reply->template get_if<ua::CreateSessionResponse>()) ++created_;
        pause.expires_after(50ms);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    };
    co_await ((*transport)->run() || body());
  }

  std::optional<tarnwick_client::Client> client_;
  asio::io_context io_{1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> created_{0};
};

// ---- the benchmark ----

enum class Load : int { None = 0, HistoryReads = 1, MonitoredItems = 2, UnactivatedChurn = 3, ProcessedHistory = 5 };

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
        churn = std::make_unique<UnactivatedChurn>(dir.path, sim.url(), 3);
        const auto deadline = Clock::now() + 30s;
        while (churn->created() < 10 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        break;
      }
    }
    // The history requests answered while the client measured, per second: the count alone grows
    // with the time the client's Reads take.
    const std::size_t history_before = history_done;
    const auto loaded_from = Clock::now();
    const auto loaded = percentiles(client.reads(kReads));
    const double loaded_s = std::chrono::duration<double>(Clock::now() - loaded_from).count();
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
    if (load == Load::MonitoredItems) {
      state.counters["items_admitted"] = static_cast<double>(admitted);
      state.counters["item_sessions"] = static_cast<double>(sessions);
    }
    if (churn) state.counters["sessions_created"] = static_cast<double>(churn->created());
    loaders.reset();
    churn.reset();
  }
}

BENCHMARK(read_latency_under_load)
    ->Name("BM_SimReadUnderHostileLoad")
    ->ArgName("load")
    ->DenseRange(0, 3)
    ->Arg(static_cast<int>(Load::ProcessedHistory))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace sim_hostile_load_bench

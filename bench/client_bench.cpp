// Client round trips on loopback. The raw TCP ping-pong (blocking sockets,
// TCP_NODELAY, the same message sizes as a Read of one Double) is the floor the
// client's Read round trip is compared with: it is made of the system calls
// alone. The client's Read runs against a minimal fast server, measured in
// alternation with the floor so both see the same machine load; the connect
// benchmark runs against the node-opcua interop peer when it is installed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define LUMVAR_CALLGRIND 1
#endif

#include <fmt/format.h>

#include "interop/peer.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"
#include "temp_dir.hpp"
#include "ua_loopback.hpp"

namespace client_bench {

namespace {

using namespace std::chrono_literals;
using namespace tarnwick_client;
namespace fs = std::filesystem;
using bench_loopback::RawPingPong;

// Wire sizes of a Read of one Double under None with a numeric authentication
// token, as the fast server sees them: request chunk and response chunk
// (BM_ClientReadDouble reports the sizes it measured).
constexpr std::size_t kRequestBytes = 96;
constexpr std::size_t kResponseBytes = 70;

double median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

using bench_tmp::TempDir;

ClientConfig bench_config(const fs::path& dir) {
  ClientConfig config;
  config.application_name = "OPC Lumvar bench";
  config.application_uri = "urn:lumvar:bench:client";
  config.product_uri = "urn:lumvar";
  config.pki_dir = dir / "pki";
  config.request_timeout = 10s;
  config.keep_alive_interval = 3600s;  // no keep-alive Read among the measured ones
  config.session_retry_limit = 0;
  return config;
}

RequestMessage read_double(Session& session) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, 1000u))};
  return RequestMessage(std::move(request));
}

bool is_value(const Reply& reply, double expected) {
  if (!reply) return false;
  const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
  if (!r || !r->results || r->results->size() != 1 || !r->results->front().value) return false;
  const auto* d = r->results->front().value->get_if<double>();
  return d && *d == expected;
}

void BM_RawTcpPingPong(benchmark::State& state) {
  RawPingPong raw(kRequestBytes, kResponseBytes);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    raw.round_trip();
    samples.push_back(micros_since(start));
  }
  state.counters["median_us"] = median(samples);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->MinTime(1.0);

// The raw exchange on an Asio event loop, the way the client's transport
// makes it (non-blocking socket: one send, then a receive that waits for
// readiness without a speculative try or a change of registration): the floor
// of any client built on this event loop.
class LoopPingPong {
 public:
  LoopPingPong(asio::io_context& io, std::size_t request_bytes, std::size_t response_bytes, int cpu = -1)
      : raw_(request_bytes, response_bytes, cpu),
        socket_(io),
        request_(request_bytes, 0xa5),
        response_(response_bytes + 4096),
        response_bytes_(response_bytes) {
    socket_.assign(asio::ip::tcp::v4(), ::dup(raw_.fd()));
    socket_.non_blocking(true);
  }
  asio::awaitable<void> round_trip() {
    std::error_code ec;
    socket_.write_some(asio::buffer(request_), ec);
    std::size_t got = 0;
    while (!ec && got < response_bytes_) {
      // Room for more than the response, as the transport's buffer has: a
      // receive that leaves the socket drained makes the next one wait first.
      got += co_await socket_.async_read_some(asio::buffer(response_.data() + got, response_.size() - got),
                                              asio::use_awaitable);
    }
  }

 private:
  RawPingPong raw_;
  asio::ip::tcp::socket socket_;
  std::vector<std::uint8_t> request_, response_;
  std::size_t response_bytes_;
};

void BM_LoopTcpPingPong(benchmark::State& state) {
  asio::io_context io(1);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    LoopPingPong loop(io, kRequestBytes, kResponseBytes);
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      co_await loop.round_trip();
      samples.push_back(micros_since(start));
    }
  }, asio::detached);
  io.run();
  state.counters["median_us"] = median(samples);
}
BENCHMARK(BM_LoopTcpPingPong)->UseRealTime()->MinTime(1.0);

// Sequential Reads of one Double through a Session. With the argument 1 every
// block of Reads is followed by a block of raw ping-pongs of the same wire
// sizes and a block of event-loop ping-pongs: `floor_us` and `loop_us` are
// their medians, `ratio` and `ratio_loop` the client's median over them.
// Blocks, not single exchanges in turn: alternating two connections each time
// lets both server threads fall asleep between their turns, and on a virtual
// machine waking them costs more than the exchange. With 0 the process makes
// the client's system calls only (for strace). With one_cpu:1 the benchmark's
// thread and every server thread (the fast server's and both floors') are
// bound to the CPU the benchmark started on: each wake-up is then a context
// switch on that CPU for the client and its floors alike, without the
// interrupt to another virtual CPU whose cost varies with how idle it was.
constexpr std::size_t kFloorBlock = 1000;

// Binds the calling thread to the CPU it runs on for its lifetime, then gives
// it back the CPUs it had.
class PinnedHere {
 public:
  explicit PinnedHere(bool pin) {
    if (!pin || ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_) != 0) return;
    cpu_ = ::sched_getcpu();
    bench_loopback::pin_to_cpu(cpu_);
  }
  ~PinnedHere() {
    if (cpu_ >= 0) ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
  }
  PinnedHere(const PinnedHere&) = delete;
  PinnedHere& operator=(const PinnedHere&) = delete;
  int cpu() const { return cpu_; }

 private:
  cpu_set_t saved_{};
  int cpu_ = -1;
};

// A session to a fast server on the CPU the benchmark runs on (when pinned).
// `session` is null when the client's configuration was refused.
struct FastServerSession {
  explicit FastServerSession(bool pin)
      : pinned(pin), server(pinned.cpu()), client(Client::create(bench_config(dir.path))) {
    if (client) {
      session = Session::create(*client, bench_loopback::anonymous_none_endpoint(server.url()), identity::Anonymous{});
    }
  }
  PinnedHere pinned;
  TempDir dir{"client"};
  bench_loopback::FastUaServer server;
  std::expected<Client, std::vector<std::string>> client;
  std::shared_ptr<Session> session;
};

void BM_ClientReadDouble(benchmark::State& state) {
  const bool with_floor = state.range(0) != 0;
  FastServerSession fast(state.range(1) != 0);
  if (!fast.session) {
    state.SkipWithError("client configuration refused");
    return;
  }
  const int cpu = fast.pinned.cpu();
  auto& server = fast.server;
  auto& session = fast.session;

  std::vector<double> client_samples, floor_samples, loop_samples;
  client_samples.reserve(1 << 16);
  floor_samples.reserve(1 << 16);
  loop_samples.reserve(1 << 16);
  std::string failure;
  std::size_t request_bytes = 0, response_bytes = 0;

  asio::io_context io(1);
  asio::steady_timer guard(io, 120s);  // a hung run fails instead of blocking the benchmark program
  guard.async_wait([&](std::error_code ec) {
    if (ec) return;
    failure = "timed out";
    io.stop();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto script = [&]() -> asio::awaitable<void> {
      auto link = session->watch_state();
      co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
      auto warm = co_await session->send(read_double(*session));
      if (!is_value(warm, bench_loopback::FastUaServer::kValue)) {
        failure = warm ? "unexpected Read response" : warm.error().fmt_text();
      } else {
        request_bytes = server.read_request_bytes();
        response_bytes = server.read_response_bytes();
        std::optional<RawPingPong> raw;
        std::optional<LoopPingPong> loop;
        if (with_floor) {
          raw.emplace(request_bytes, response_bytes, cpu);
          loop.emplace(io, request_bytes, response_bytes, cpu);
        }
#ifdef LUMVAR_CALLGRIND
        // Under callgrind the counts cover the measured Reads alone (connect and
        // close left out): one dump per run of the loop, named by its Read count.
        CALLGRIND_ZERO_STATS;
#endif
        for (auto _ : state) {
          auto start = std::chrono::steady_clock::now();
          auto reply = co_await session->send(read_double(*session));
          client_samples.push_back(micros_since(start));
          if (!reply) {
            failure = reply.error().fmt_text();
            break;
          }
          if (raw && client_samples.size() % kFloorBlock == 0) {
            for (std::size_t i = 0; i < kFloorBlock; ++i) {
              auto floor_start = std::chrono::steady_clock::now();
              raw->round_trip();
              floor_samples.push_back(micros_since(floor_start));
            }
            for (std::size_t i = 0; i < kFloorBlock; ++i) {
              auto loop_start = std::chrono::steady_clock::now();
              co_await loop->round_trip();
              loop_samples.push_back(micros_since(loop_start));
            }
          }
        }
#ifdef LUMVAR_CALLGRIND
        CALLGRIND_DUMP_STATS_AT(fmt::format("reads={}", client_samples.size()).c_str());
#endif
      }
      co_await session->close_session(true, true);
    };
    co_await (session->event_loop().run([](const SessionEvent&) {}) || script());
    guard.cancel();
  }, asio::detached);
  // run() rather than run_for(): a timed run adds work of its own to every turn of the loop.
  io.run();

  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  double client_median = median(client_samples);
  state.counters["median_us"] = client_median;
  state.counters["request_bytes"] = static_cast<double>(request_bytes);
  state.counters["response_bytes"] = static_cast<double>(response_bytes);
  if (with_floor) {
    double floor = median(floor_samples);
    state.counters["floor_us"] = floor;
    state.counters["ratio"] = floor > 0 ? client_median / floor : 0;
    double loop_floor = median(loop_samples);
    state.counters["loop_us"] = loop_floor;
    state.counters["ratio_loop"] = loop_floor > 0 ? client_median / loop_floor : 0;
  }
}
BENCHMARK(BM_ClientReadDouble)
    ->ArgNames({"with_floor", "one_cpu"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->MinTime(2.0);

// Reads of FastUaServer::kBulkValues Doubles (value and both timestamps) per
// request through a Session against the fast server, client and server bound
// to one CPU. The figure is the client thread's CPU clock per Read: building
// the request as a caller does, encoding and writing it, receiving, decoding
// the 26 kB response and handing it back. Its floor, on the same thread in the
// same run, decodes the same ReadResponse body in process (hot cache): the
// codec work no client can skip. The wall-clock median is set against a raw
// TCP ping-pong of the same wire sizes.
RequestMessage read_doubles(Session& session, std::size_t count) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Both;
  request.nodes_to_read.emplace();
  request.nodes_to_read->reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    request.nodes_to_read->push_back(tarnwick_types::ReadValueId::from_node_id(
        tarnwick_types::NodeId(1, static_cast<std::uint32_t>(1000 + i))));
  }
  return RequestMessage(std::move(request));
}

std::size_t values_in(const Reply& reply) {
  if (!reply) return 0;
  const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
  if (!r || !r->results) return 0;
  std::size_t n = 0;
  for (const auto& v : *r->results) n += v.value && v.value->get_if<double>() ? 1 : 0;
  return n;
}

void BM_ClientReadThousandDoubles(benchmark::State& state) {
  constexpr std::size_t kValues = bench_loopback::FastUaServer::kBulkValues;
  FastServerSession fast(true);
  if (!fast.session) {
    state.SkipWithError("client configuration refused");
    return;
  }
  const int cpu = fast.pinned.cpu();
  auto& server = fast.server;
  auto& session = fast.session;
  std::vector<double> samples;
  double cpu_us = 0;
  std::size_t reads = 0;
  std::string failure;
  asio::io_context io(1);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto script = [&]() -> asio::awaitable<void> {
      auto link = session->watch_state();
      co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
      auto warm = co_await session->send(read_doubles(*session, kValues));
      if (values_in(warm) != kValues) {
        failure = warm ? "unexpected bulk Read response" : warm.error().fmt_text();
      } else {
#ifdef LUMVAR_CALLGRIND
        CALLGRIND_ZERO_STATS;
#endif
        for (auto _ : state) {
          const double c0 = bench_loopback::thread_cpu_us();
          auto start = std::chrono::steady_clock::now();
          auto reply = co_await session->send(read_doubles(*session, kValues));
          samples.push_back(micros_since(start));
          cpu_us += bench_loopback::thread_cpu_us() - c0;
          ++reads;
          if (values_in(reply) != kValues) {
            failure = reply ? "a bulk Read came back short" : reply.error().fmt_text();
            break;
          }
        }
#ifdef LUMVAR_CALLGRIND
        CALLGRIND_DUMP_STATS_AT(fmt::format("reads={}", reads).c_str());
#endif
      }
      co_await session->close_session(true, true);
    };
    co_await (session->event_loop().run([](const SessionEvent&) {}) || script());
  }, asio::detached);
  io.run();
  if (!failure.empty() || reads == 0) {
    state.SkipWithError(failure.empty() ? "no Reads" : failure.c_str());
    return;
  }
  // The floors, after the Reads on the same thread.
  const tarnwick_types::EncodingContext ctx;
  constexpr int kDecodes = 200;
  const double d0 = bench_loopback::thread_cpu_us();
  for (int i = 0; i < kDecodes; ++i) {
    auto decoded = tarnwick_types::decode_from<tarnwick_types::ReadResponse>(server.bulk_response_body(), ctx);
    benchmark::DoNotOptimize(decoded);
  }
  const double decode_floor = (bench_loopback::thread_cpu_us() - d0) / kDecodes;
  RawPingPong raw(server.bulk_request_bytes(), server.bulk_response_bytes(), cpu);
  std::vector<double> floor_samples;
  for (std::size_t i = 0; i < std::max<std::size_t>(reads, 200); ++i) {
    auto start = std::chrono::steady_clock::now();
    raw.round_trip();
    floor_samples.push_back(micros_since(start));
  }
  const double per_read = cpu_us / static_cast<double>(reads);
  const double wall = median(samples);
  const double floor = median(floor_samples);
  state.counters["client_cpu_us_per_read"] = per_read;
  state.counters["client_values_per_cpu_s"] = per_read > 0 ? 1e6 * static_cast<double>(kValues) / per_read : 0;
  state.counters["decode_floor_us"] = decode_floor;
  state.counters["ratio_cpu"] = decode_floor > 0 ? per_read / decode_floor : 0;
  state.counters["median_us"] = wall;
  state.counters["floor_us"] = floor;
  state.counters["ratio"] = floor > 0 ? wall / floor : 0;
  state.counters["values_per_s"] = wall > 0 ? 1e6 * static_cast<double>(kValues) / wall : 0;
  state.counters["request_bytes"] = static_cast<double>(server.bulk_request_bytes());
  state.counters["response_bytes"] = static_cast<double>(server.bulk_response_bytes());
}
BENCHMARK(BM_ClientReadThousandDoubles)->UseRealTime()->MinTime(2.0);

// Time from the start of the session's connect (TCP, Hello, OpenSecureChannel,
// CreateSession, ActivateSession) to the activated session, against the
// node-opcua peer. Skipped when node-opcua is not installed.
struct PeerBench {
  std::optional<interop::Peer> peer;
  std::string why;
  std::vector<tarnwick_types::EndpointDescription> endpoints;
};

std::vector<tarnwick_types::EndpointDescription> discover(const Client& client, const std::string& url) {
  std::vector<tarnwick_types::EndpointDescription> out;
  tarnwick_types::EndpointDescription none;
  none.endpoint_url = tarnwick_types::UAString(url);
  none.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
  none.security_mode = tarnwick_types::MessageSecurityMode::None;
  auto channel = std::make_shared<ClientChannel>(client.certificate_store(), SessionInfo{{}, none, identity::Anonymous{}},
                                                 RetrySettings{}, true, std::make_shared<SharedNodeId>(),
                                                 TransportSettings{}, 60000, tarnwick_types::DecodingOptions{}, 10s);
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto transport = co_await channel->connect(url);
    if (!transport) co_return;
    tarnwick_types::GetEndpointsRequest request;
    request.request_header = channel->state()->new_request_header(10s);
    request.endpoint_url = tarnwick_types::UAString(url);
    RequestMessage message(std::move(request));
    auto raced = co_await ((*transport)->run() || channel->send(std::move(message), 10s));
    if (raced.index() == 1) {
      auto reply = std::get<1>(std::move(raced));
      if (reply) {
        const auto* r = reply->get_if<tarnwick_types::GetEndpointsResponse>();
        if (r && r->endpoints) out = *r->endpoints;
      }
    }
    co_await channel->close_channel();
    co_await (*transport)->run();
  }, asio::detached);
  io.run_for(20s);
  return out;
}

void BM_ConnectToActivatedSession(benchmark::State& state) {
  static const char* const kPolicies[] = {"http://opcfoundation.org/UA/SecurityPolicy#None",
                                          "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"};
  static const tarnwick_types::MessageSecurityMode kModes[] = {tarnwick_types::MessageSecurityMode::None,
                                                               tarnwick_types::MessageSecurityMode::SignAndEncrypt};
  const auto which = static_cast<std::size_t>(state.range(0));
  std::string why;
  auto peer = interop::Peer::start(&why);
  if (!peer) {
    state.SkipWithError(("no interop peer: " + why).c_str());
    return;
  }
  TempDir dir{"client"};
  auto config = bench_config(dir.path);
  config.create_sample_certificate = true;
  config.trust_server_certificates = true;
  auto client = Client::create(config);
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  std::optional<tarnwick_types::EndpointDescription> endpoint;
  for (auto& e : discover(*client, peer->endpoint_url())) {
    if (e.security_policy_uri.view() == kPolicies[which] && e.security_mode == kModes[which]) endpoint = e;
  }
  if (!endpoint) {
    state.SkipWithError("the peer offers no such endpoint");
    return;
  }

  std::vector<double> samples;
  std::string failure;
  for (auto _ : state) {
    auto session = Session::create(*client, *endpoint, identity::Anonymous{});
    asio::io_context io(1);
    auto start = std::chrono::steady_clock::now();
    bool connected = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto script = [&]() -> asio::awaitable<void> {
        auto link = session->watch_state();
        co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        connected = true;
        co_await session->close_session(true, true);
      };
      auto ended = co_await (session->event_loop().run([](const SessionEvent&) {}) || script());
      if (ended.index() == 0 && !std::get<0>(ended)) failure = "session loop gave up: " + std::get<0>(ended).error().text();
    }, asio::detached);
    io.run_for(30s);
    if (!connected) {
      if (failure.empty()) failure = "not connected in time";
      break;
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["median_ms"] = median(samples);
}
BENCHMARK(BM_ConnectToActivatedSession)
    ->ArgName("policy")  // 0: None, 1: Basic256Sha256 SignAndEncrypt
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace client_bench

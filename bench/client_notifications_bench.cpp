// Client CPU per received data-change notification: one subscription of 1,000
// items at 100 ms against a loopback server that changes every item every
// cycle, so each Publish response carries 1,000 new values. The client's own
// thread clock over the measured windows, divided by the values its callback
// saw, is the figure: receive, security, decode, acknowledgement, the Publish
// loop and the callback's lookup of each item. The floor, measured in the same
// run on the same thread, decodes the same PublishResponse bytes in process.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Set only where the Valgrind header is found. Without it the dump requests below are left out and
// the benchmark still builds.
#define LUMVAR_CALLGRIND 1
#endif

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/core/chunker.hpp"
#include "ua_loopback.hpp"

namespace client_notifications_bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ua = tarnwick_types;
using bench_loopback::Bytes;
using bench_loopback::TempDir;
using bench_loopback::thread_cpu_us;

constexpr std::uint32_t kItems = 1000;
// The server announces this interval in its own replies as a plain 100 (publishing and sampling
// interval), so a change here has to be made there too.
constexpr auto kCycle = 100ms;
// At one message per 100 ms cycle, a window of 2 s takes in about 20 messages, or 20,000 values.
constexpr auto kWindow = 2s;

// A UA TCP server under policy None on its own thread that knows one
// subscription: it grants CreateSubscription and CreateMonitoredItems, parks
// Publish requests and, every cycle, answers one with all kItems values
// changed. Every response is encoded through one send buffer, so sequence
// numbers follow each other as on a real connection.
class PublishingServer {
 public:
  PublishingServer()
      : channel_(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                 std::make_shared<tarnwick_core::SharedEncodingContext>()),
        send_(65535, 0, 0) {
    // The channel is fully set up before the thread starts. Ids 9 and 1 and the lifetime of
    // 3,600,000 ms are repeated in the OpenSecureChannel answer, and both places must agree. One
    // hour is far longer than a run.
    channel_.set_security_policy(tarnwick_crypto::SecurityPolicy::None);
    channel_.set_security_mode(tarnwick_core::MessageSecurityMode::None);
    channel_.set_secure_channel_id(9);
    channel_.set_token_id(1);
    channel_.set_token_lifetime(3600000);
    channel_.set_token_created_at(ua::DateTime::now());
    // Started in the body and not in the initializer list: stopping_, parked_, mutex_ and the
    // other members declared after thread_ have to exist before accept_loop touches them.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The flag is set first, so that whichever wait the thread wakes from, it sees it. Shutting the
  // listener down ends a waiting accept, and a connection being served looks at the flag at least
  // once per poll timeout, which is at most one cycle. The join comes before the members the
  // thread uses are destroyed.
  ~PublishingServer() {
    stopping_ = true;
    listener_.shutdown();
    thread_.join();
  }
  PublishingServer(const PublishingServer&) = delete;
  PublishingServer& operator=(const PublishingServer&) = delete;

  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(listener_.port()) + "/notify"; }
  // The encoded body of the last PublishResponse sent (for the decode floor).
  Bytes last_publish_body() {
    // Hands out a copy made under the lock, since the server thread may be writing the next body
    // while the caller decodes this one. Empty until a first Publish has been answered.
    std::lock_guard lock(mutex_);
    return last_body_;
  }

 private:
  static ua::ResponseHeader header(std::uint32_t handle) {
    ua::ResponseHeader h;
    h.timestamp = ua::DateTime::now();
    h.request_handle = handle;
    return h;
  }

  // Builds message number m with item i set to m * 1000 + i: the first message carries 1000 to
  // 1999, the second 2000 to 2999, so no item keeps its value from one message to the next.
  ua::PublishResponse publish_response(std::uint32_t handle) {
    ua::PublishResponse r;
    r.response_header = header(handle);
    r.subscription_id = 1;
    r.notification_message.sequence_number = ++message_number_;
    r.notification_message.publish_time = ua::DateTime::now();
    ua::DataChangeNotification change;
    change.monitored_items.emplace();
    change.monitored_items->reserve(kItems);
    const ua::DateTime now = ua::DateTime::now();
    for (std::uint32_t i = 0; i < kItems; ++i) {
      ua::MonitoredItemNotification n;
      // Handles run from 1 to 1000. CountValues counts a value only when it finds its handle in
      // the client's map, so this numbering has to match the handles the client gave its items.
      n.client_handle = i + 1;
      n.value = ua::DataValue(ua::Variant(static_cast<double>(message_number_) * kItems + i));
      n.value.status = ua::StatusCode::Good;
      n.value.source_timestamp = now;
      n.value.server_timestamp = now;
      change.monitored_items->push_back(std::move(n));
    }
    r.notification_message.notification_data =
        std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(std::move(change))};
    // Lists just the message being sent. Earlier ones are not kept, and the acknowledgements in
    // Publish requests are not looked at.
    r.available_sequence_numbers = std::vector<std::uint32_t>{message_number_};
    return r;
  }

  // Encodes and writes one chunk at a time, and consumes the bytes only once they are written.
  // False means that encoding or the socket failed, and the caller then drops the connection.
  bool send(int fd, std::uint32_t request_id, const tarnwick_core::ResponseMessage& response) {
    if (!send_.write_message(request_id, response, channel_)) return false;
    while (send_.can_encode()) {
      if (!send_.encode_next_chunk(channel_)) return false;
      auto bytes = send_.pending_bytes();
      if (!bench_loopback::write_all(fd, bytes.data(), bytes.size())) return false;
      send_.consume(bytes.size());
    }
    return true;
  }

  // The response is encoded twice: here as a bare body for the decode floor, then in chunks by
  // send. The first has to come before the move into the ResponseMessage. Both run on the server's
  // thread, outside the client's thread clock.
  bool answer_publish(int fd, std::uint32_t request_id, std::uint32_t handle) {
    auto response = publish_response(handle);
    {
      std::lock_guard lock(mutex_);
      last_body_.clear();
      ua::BinaryWriter w(last_body_);
      (void)response.encode_binary(w, ua::EncodingContext());
    }
    return send(fd, request_id, tarnwick_core::ResponseMessage(std::move(response)));
  }

  // Answers one whole request message; false ends the connection.
  bool handle(int fd, std::span<const std::uint8_t> m) {
    using K = tarnwick_core::RequestMessage::Kind;
    // serve passes on messages of at least 8 bytes, so the type in the first three can be compared
    // directly. Hello is answered in place because it comes before any secure channel and has no
    // request id.
    if (std::memcmp(m.data(), "HEL", 3) == 0) {
      tarnwick_core::AcknowledgeMessage ack;
      ack.protocol_version = 0;
      ack.receive_buffer_size = 65535;
      ack.send_buffer_size = 65535;
      Bytes bytes;
      ack.encode(bytes);
      return bench_loopback::write_all(fd, bytes.data(), bytes.size());
    }
    if (std::memcmp(m.data(), "CLO", 3) == 0) return false;
    auto info = tarnwick_core::chunk_info(m, ua::DecodingOptions{});
    if (!info) return false;
    // A single chunk is taken as the whole request; nothing is gathered over several chunks.
    std::vector<tarnwick_core::MessageChunk> chunks{tarnwick_core::MessageChunk(Bytes(m.begin(), m.end()))};
    auto request = tarnwick_core::Chunker::decode_request(chunks, channel_);
    if (!request) return false;
    // Two numbers tie an answer to its request: the request id goes into the chunks, the request
    // handle into the response header.
    const std::uint32_t id = info->request_id;
    const std::uint32_t handle = request->request_handle();
    switch (request->kind()) {
      case K::OpenSecureChannel: {
        ua::OpenSecureChannelResponse open;
        open.response_header = header(handle);
        open.security_token.channel_id = 9;
        open.security_token.token_id = 1;
        open.security_token.created_at = ua::DateTime::now();
        open.security_token.revised_lifetime = 3600000;
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(open)));
      }
      case K::CreateSession: {
        ua::CreateSessionResponse created;
        created.response_header = header(handle);
        created.session_id = ua::NodeId(1, 1u);
        created.authentication_token = ua::NodeId(0, 987654321u);
        created.revised_session_timeout = 60000;
        created.server_nonce = ua::ByteString(std::vector<std::uint8_t>(32, 0x11));
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(created)));
      }
      case K::ActivateSession: {
        ua::ActivateSessionResponse activated;
        activated.response_header = header(handle);
        activated.server_nonce = ua::ByteString(std::vector<std::uint8_t>(32, 0x11));
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(activated)));
      }
      case K::CreateSubscription: {
        ua::CreateSubscriptionResponse created;
        created.response_header = header(handle);
        created.subscription_id = 1;
        created.revised_publishing_interval = 100;
        created.revised_lifetime_count = 1000;
        created.revised_max_keep_alive_count = 10;
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(created)));
      }
      case K::CreateMonitoredItems: {
        const auto* create = request->get_if<ua::CreateMonitoredItemsRequest>();
        ua::CreateMonitoredItemsResponse created;
        created.response_header = header(handle);
        std::vector<ua::MonitoredItemCreateResult> results;
        // The results match the request in number, and a missing item list gives none. The
        // notifications carry kItems values whatever this count is.
        const std::size_t n = create && create->items_to_create ? create->items_to_create->size() : 0;
        for (std::size_t i = 0; i < n; ++i) {
          ua::MonitoredItemCreateResult r;
          r.status_code = ua::StatusCode::Good;
          r.monitored_item_id = static_cast<std::uint32_t>(i + 1);
          r.revised_sampling_interval = 100;
          r.revised_queue_size = 1;
          results.push_back(r);
        }
        created.results = std::move(results);
        // Set before the answer is written, yet no notification can overtake it: cycles are
        // handled in serve on this same thread, after send has returned.
        subscribed_ = true;
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(created)));
      }
      case K::Publish:
        // A cycle that passed without a Publish waiting is made good at once; otherwise the
        // request is parked for the next cycle. due_ grows only while parked_ is empty and a
        // request is parked only while due_ is 0, so the two never both hold something.
        if (subscribed_ && due_ > 0) {
          --due_;
          return answer_publish(fd, id, handle);
        }
        parked_.push_back({id, handle});
        return true;
      case K::CloseSession: {
        ua::CloseSessionResponse closed;
        closed.response_header = header(handle);
        // Parked Publish requests are dropped without an answer.
        parked_.clear();
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(closed)));
      }
      default: {
        ua::ServiceFault fault;
        fault.response_header = header(handle);
        fault.response_header.service_result = ua::StatusCode::BadServiceUnsupported;
        return send(fd, id, tarnwick_core::ResponseMessage(std::move(fault)));
      }
    }
  }

  // One thread does both the timing and the reading: poll waits for input no longer than the time
  // left to the next cycle. Returning, on a closed socket, an error or a malformed size, ends the
  // connection.
  void serve(int fd) {
    Bytes buffer(1 << 18);
    std::size_t start = 0, end = 0;
    auto next_cycle = std::chrono::steady_clock::now() + kCycle;
    while (!stopping_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_cycle) {
        next_cycle += kCycle;
        // Less than a cycle late, the schedule keeps its grid. Further behind, the missed cycles
        // are skipped instead of sent in a burst: due at 100 ms but reached at 350, the next would
        // be 200, so it becomes 450.
        if (next_cycle < now) next_cycle = now + kCycle;
        if (subscribed_) {
          if (!parked_.empty()) {
            auto [id, handle] = parked_.front();
            parked_.pop_front();
            if (!answer_publish(fd, id, handle)) return;
          } else if (due_ < 10) {
            ++due_;  // kept until a Publish comes, as a server's queue would
          }
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_cycle - now).count();
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait, 0)));
      if (ready < 0) return;
      if (ready == 0) continue;
      // There is room left at this point: the loop below ends with start at 0 and less than one
      // message held, and a message is no larger than the buffer.
      ssize_t n = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
      if (n <= 0) return;
      end += static_cast<std::size_t>(n);
      while (end - start >= 8) {
        // The message size, header included, is in bytes 4 to 7. A size under 8 would not move
        // past its own header, and one above the buffer could never be complete.
        std::uint32_t size = bench_loopback::le32(buffer.data() + start + 4);
        if (size < 8 || size > buffer.size()) return;
        if (end - start < size) break;
        if (!handle(fd, std::span<const std::uint8_t>(buffer.data() + start, size))) return;
        start += size;
      }
      if (start == end) start = end = 0;
      // Moves an incomplete message to the front. With 160 bytes received and a first message of
      // 100, the remaining 60 move to offset 0 and end becomes 60.
      if (start > 0) {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
        start = 0;
      }
    }
  }

  // Serves one connection at a time and clears the subscription state before each, so a new client
  // gets no notifications until it has created its items.
  void accept_loop() {
    while (!stopping_) {
      int fd = listener_.accept();
      if (fd < 0) return;
      bench_loopback::no_delay(fd);
      subscribed_ = false;
      due_ = 0;
      parked_.clear();
      serve(fd);
      ::close(fd);
    }
  }

  tarnwick_core::SecureChannel channel_;
  tarnwick_core::SendBuffer send_;
  bench_loopback::Listener listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool subscribed_ = false;
  int due_ = 0;
  std::uint32_t message_number_ = 0;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> parked_;  // request id, request handle
  // Guards last_body_ alone. Apart from stopping_, which is atomic, the state that changes while
  // serving belongs to the server thread.
  std::mutex mutex_;
  Bytes last_body_;
};

// Counts what arrives and touches each value, as a consumer would.
class CountValues : public tarnwick_client::SubscriptionCallback {
 public:
  void on_notification(ua::NotificationMessage message, const tarnwick_client::MonitoredItemMap&,
                       const tarnwick_client::ClientHandleMap& handles) override {
    if (!message.notification_data) return;
    // Counts messages that carry data; a keep-alive without any has already returned.
    ++messages;
    for (const auto& data : *message.notification_data) {
      const auto* change = data.as<ua::DataChangeNotification>();
      if (!change || !change->monitored_items) continue;
      for (const auto& n : *change->monitored_items) {
        if (handles.find(n.client_handle) == handles.end()) continue;
        ++values;
        if (n.value.value) {
          if (const auto* d = n.value.value->get_if<double>()) sum += *d;
        }
      }
    }
  }
  std::size_t messages = 0;
  std::size_t values = 0;
  double sum = 0;
};

tarnwick_client::ClientConfig client_config(const fs::path& dir) {
  tarnwick_client::ClientConfig c;
  c.application_name = "OPC Lumvar bench";
  c.application_uri = "urn:lumvar:bench:client";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / "pki";
  c.request_timeout = 10s;
  // Far longer than the run, so no keep-alive Read falls into a window; this server would answer
  // one with a ServiceFault.
  c.keep_alive_interval = 3600s;
  c.session_retry_limit = 0;
  return c;
}

void BM_ClientNotificationsThousandItems(benchmark::State& state) {
  using namespace tarnwick_client;
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir dir{"notify"};
  PublishingServer server;
  auto client = Client::create(client_config(dir.path));
  if (!client) {
    state.SkipWithError("client configuration refused");
    return;
  }
  auto endpoint = bench_loopback::anonymous_none_endpoint(server.url());
  auto session = Session::create(*client, endpoint, identity::Anonymous{});

  auto callback = std::make_unique<CountValues>();
  // Taken before the callback is moved away, to read its counters later. It stays valid only as
  // long as the new owner keeps the callback.
  CountValues* counter = callback.get();
  // Declared after the session, so it is destroyed first, and coroutines still suspended in it go
  // while the session they may refer to exists.
  asio::io_context io(1);
  auto failure = bench_loopback::subscribe_items(io, *session, std::move(callback), 5000, kItems);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  io.run_for(500ms);  // the first messages pass before measuring
  double cpu = 0;
  std::size_t values = 0, messages = 0;
#ifdef LUMVAR_CALLGRIND
  // Under callgrind (--separate-threads=yes) the counts cover the measured
  // windows alone: one dump named by the values the callback saw.
  CALLGRIND_ZERO_STATS;
#endif
  for (auto _ : state) {
    // Differences from these snapshots leave out the values of the warm-up. The CPU clock is this
    // thread's, so the server's encoding is not in it, nor is the time the loop sleeps between
    // messages.
    const std::size_t v0 = counter->values, m0 = counter->messages;
    const double c0 = thread_cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    io.run_for(kWindow);
    cpu += thread_cpu_us() - c0;
    values += counter->values - v0;
    messages += counter->messages - m0;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
#ifdef LUMVAR_CALLGRIND
  CALLGRIND_DUMP_STATS_AT(fmt::format("values={}", values).c_str());
#endif
  session->stop();
  // Gives the session time to wind down, outside the measured windows.
  io.run_for(500ms);
  // Guards the division below, and also ensures that a body was recorded for the floor.
  if (values == 0) {
    state.SkipWithError("no notifications arrived");
    return;
  }
  // The floor: decoding the same response body in process, on this thread.
  const Bytes body = server.last_publish_body();
  const ua::EncodingContext ctx;
  constexpr int kDecodes = 200;
  const double f0 = thread_cpu_us();
  for (int i = 0; i < kDecodes; ++i) {
    auto decoded = ua::decode_from<ua::PublishResponse>(body, ctx);
    benchmark::DoNotOptimize(decoded);
  }
  // Per value, like the client's figure: 200 decodes of 1,000 values make 200,000, so 40,000 us in
  // all would be 0.2 us each. A client at 0.5 us would then show a ratio of 2.5.
  const double floor = (thread_cpu_us() - f0) / (kDecodes * static_cast<double>(kItems));
  const double per_value = cpu / static_cast<double>(values);
  state.counters["client_us_per_value"] = per_value;
  state.counters["decode_floor_us_per_value"] = floor;
  state.counters["ratio"] = floor > 0 ? per_value / floor : 0;
  state.counters["values"] = static_cast<double>(values);
  state.counters["messages"] = static_cast<double>(messages);
}
// Manual time takes the window length set in the loop. Three fixed iterations make about 6 s of
// measurement.
BENCHMARK(BM_ClientNotificationsThousandItems)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace client_notifications_bench

// Notification intake of the client: a recorded stream of PublishResponses with
// 1,000 data changes each is decoded, handled by Publish (acknowledgement, local
// record, callback) and taken in by a callback that finds each item by its client
// handle, all in process without sockets. Items per second is the figure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/services/session_services.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/types/generated/types.hpp"

// Two benchmarks share the item count but not their machinery. The first encodes its messages up
// front, enters a matching subscription in the services' state, then awaits one publish per
// iteration, which reaches the callback through the replay channel. The second starts a peer
// process, reads its URL from the process's output, asks it for an endpoint without security,
// connects a session and times reads of the same number of nodes. Both run their coroutines on a
// local io_context in the benchmark's own thread, so lambdas can capture locals by reference while
// that context is being run.
extern char** environ;

namespace client_services_bench {

namespace {

namespace ua = tarnwick_types;
using namespace tarnwick_client;

// Sizes both benchmarks: data changes per recorded message and nodes per read. The recorded client
// handles therefore run from 1000 to 1999.
constexpr int kItems = 1000;
constexpr int kMessages = 64;

// Replays recorded Publish response bodies: each send decodes the next one.
class ReplayChannel : public ServiceChannel {
 public:
  explicit ReplayChannel(std::vector<std::vector<std::uint8_t>> recorded) : recorded_(std::move(recorded)) {}
  ua::RequestHeader make_request_header(Duration timeout) override {
    ua::RequestHeader h;
    h.request_handle = handles_.next();
    h.timeout_hint = timeout_hint_ms(timeout);
    return h;
  }
  // The request and its timeout are ignored, so whatever is sent is answered with a
  // PublishResponse. Nothing is awaited here: decoding runs to its end once the coroutine is
  // resumed, and a decode error becomes the result of the send.
  asio::awaitable<std::expected<ServiceMessage, ua::Error>> send(ServiceMessage, Duration) override {
    // The index wraps, so with 64 recorded messages the 65th send decodes the first one again. The
    // recording must not be empty, since its size is the divisor.
    const auto& bytes = recorded_[next_++ % recorded_.size()];
    auto decoded = ua::decode_from<ua::PublishResponse>(bytes, ctx_);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    co_return std::make_unique<ua::PublishResponse>(std::move(*decoded));
  }

 private:
  std::vector<std::vector<std::uint8_t>> recorded_;
  std::size_t next_ = 0;
  RequestHandleCounter handles_{1};
  ua::EncodingContext ctx_;
};

// What an owner does with a data change: find the item by its client handle and keep the value.
class IntakeCallback : public SubscriptionCallback {
 public:
  // Resolves in two steps, client handle to item key and key to item, and skips a notification
  // that fails either lookup. Bodies of another type and absent lists are passed over as well.
  void on_notification(ua::NotificationMessage message, const MonitoredItemMap& items,
                       const ClientHandleMap& handles) override {
    if (!message.notification_data) return;
    for (const auto& body : *message.notification_data) {
      const auto* change = body.as<ua::DataChangeNotification>();
      if (!change || !change->monitored_items) continue;
      for (const auto& n : *change->monitored_items) {
        auto h = handles.find(n.client_handle);
        if (h == handles.end()) continue;
        auto it = items.find(h->second);
        if (it == items.end()) continue;
        // Only a double adds to the sum, while the count below rises for every resolved item, even
        // one without a value.
        if (const auto* v = n.value.value ? n.value.value->get_if<double>() : nullptr) sum += *v;
        ++taken;
      }
    }
  }
  double sum = 0;
  std::uint64_t taken = 0;
};

// Encodes one response per message. The subscription id passed in and the handles set here must
// match the record the benchmark inserts, or the callback's lookups find nothing.
std::vector<std::vector<std::uint8_t>> record_stream(std::uint32_t subscription_id) {
  ua::EncodingContext ctx;
  std::vector<std::vector<std::uint8_t>> out;
  for (int m = 0; m < kMessages; ++m) {
    ua::DataChangeNotification change;
    change.monitored_items.emplace();
    change.monitored_items->reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      ua::MonitoredItemNotification n;
      n.client_handle = 1000 + i;
      // Every value in the stream differs: message 2, item 3 carries 0.5 * 2003 = 1001.5.
      n.value = ua::DataValue(ua::Variant(0.5 * (m * kItems + i)));
      n.value.status = ua::StatusCode::Good;
      // Messages lie 1,000,000 ticks apart and items add at most 999, so timestamps rise through
      // the whole stream without overlapping.
      n.value.source_timestamp = ua::DateTime::from_ticks(133'000'000'000'000'000LL + m * 1'000'000 + i);
      n.value.server_timestamp = n.value.source_timestamp;
      change.monitored_items->push_back(std::move(n));
    }
    ua::PublishResponse r;
    r.subscription_id = subscription_id;
    // Sequence numbers run from 1 to 64, and come round again when the channel replays the
    // recording.
    r.notification_message.sequence_number = static_cast<std::uint32_t>(m + 1);
    r.notification_message.notification_data = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(change)};
    r.results = std::vector<ua::StatusCode>{ua::StatusCode::Good};
    auto bytes = ua::encode_to_vec(r, ctx);
    if (!bytes) throw std::runtime_error(bytes.error().fmt_text());
    out.emplace_back(bytes->begin(), bytes->end());
  }
  return out;
}

void BM_NotificationIntake(benchmark::State& state) {
  ReplayChannel channel(record_stream(7));
  SessionServices services(channel, ServiceSettings{}, [] { return 1u; });
  auto callback = std::make_unique<IntakeCallback>();
  // Ownership of the callback moves into the subscription below, so this plain pointer is what
  // reads the totals after the loop. It is valid only as long as the subscription keeps the
  // callback.
  IntakeCallback* cb = callback.get();
  {
    // The local record as CreateSubscription and CreateMonitoredItems leave it.
    std::lock_guard lock(services.state_mutex());
    // The enclosing block ends the lock before the first publish runs.
    Subscription sub;
    sub.subscription_id = 7;
    sub.publishing_interval = std::chrono::milliseconds(100);
    sub.max_keep_alive_count = 10;
    sub.callback = std::move(callback);
    for (int i = 0; i < kItems; ++i) {
      MonitoredItem item;
      item.id = 1 + i;
      item.client_handle = 1000 + i;
      item.item_to_monitor.node_id = ua::NodeId(2, "Dynamic." + std::to_string(i));
      // The key is computed as an argument, before emplace moves the item into the map, so reading
      // the id in the same call is sound.
      sub.monitored_items.emplace(ItemKey::server(item.id), std::move(item));
      // Second half of the lookup path: handle 1005 leads to the key for server id 6, under which
      // the item with that handle was stored above.
      sub.client_handles.emplace(1000 + i, ItemKey::server(1 + i));
    }
    services.state().insert_subscription(std::move(sub));
  }
  asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await services.publish();
          ok = r.has_value();
        },
        asio::detached);
    io.run();
    // run() leaves the context stopped once it is out of work. Without the restart the next run()
    // would return at once and ok would stay false.
    io.restart();
    if (!ok) state.SkipWithError("publish failed");
  }
  benchmark::DoNotOptimize(cb->sum);
  // Counts what the callback resolved, not iterations times 1,000, so notifications that match no
  // item do not raise the rate.
  state.SetItemsProcessed(static_cast<std::int64_t>(cb->taken));
  state.counters["items_per_message"] = kItems;
}
BENCHMARK(BM_NotificationIntake)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---------------------------------------------------------------------------
// Read of 1,000 nodes against the node-opcua peer (services_server.js) on
// loopback, through a client session over a security-None channel.

namespace {

// The peer process for the benchmark: started once, stopped at exit.
class BenchPeer {
 public:
  // The peer outlives single benchmark calls, which the library may repeat while it settles the
  // iteration count. A failed start leaves the URL empty, and every later call then returns null
  // without a new attempt.
  static BenchPeer* get() {
    static BenchPeer peer;
    return peer.url_.empty() ? nullptr : &peer;
  }
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  ~BenchPeer() {
    // The guard matters: kill with a pid of -1 would signal every process this one may signal.
    // Waiting afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
  }

 private:
  BenchPeer() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero here, so the kernel picks a free one and getsockname reports it. The
    // socket is then closed to let the peer bind that port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    ::close(fd);
    std::string folder = std::string(LUMVAR_SOURCE_DIR) + "/tests/interop/peer";
    std::string script = folder + "/services_server.js";
    std::string port = std::to_string(port_);
    char pki_template[] = "/tmp/lumvar-bench-peer-XXXXXX";
    if (!::mkdtemp(pki_template)) return;
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the duplicates made below as
    // its stdin and stdout do not carry the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    char* argv[] = {const_cast<char*>("node"), script.data(), port.data(), pki_template, nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    // The write end stays open for the peer's lifetime, so its stdin does not reach end of file
    // before the destructor closes it.
    stdin_fd_ = in[1];
    if (rc != 0) {
      // After a failed spawn the pid is not to be relied on, and -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string buffer;
    // At most 600 polls of 100 ms, about 60 seconds; polls that return early with output use up
    // the count sooner.
    for (int waited = 0; waited < 600 && url_.empty(); ++waited) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      // Zero means the peer closed its output, typically by exiting. It can be seen only because
      // the parent closed its own copy of the write end.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      auto pos = buffer.find("LISTENING ");
      auto end = pos == std::string::npos ? pos : buffer.find('\n', pos);
      // Output is gathered in the buffer, so a line split over several reads is still found. For
      // "LISTENING abc" and a newline, pos is 0 and end is 13, which gives 3 characters from
      // offset 10: "abc".
      if (end != std::string::npos) url_ = buffer.substr(pos + 10, end - pos - 10);
    }
    ::close(out[0]);
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
};

// The peer's endpoint without security, as GetEndpoints describes it (with its
// anonymous token policy).
std::optional<ua::EndpointDescription> none_endpoint(const Client& client, const std::string& url) {
  asio::io_context io;
  // A description filled in by hand, just enough to open a channel. What is returned is the peer's
  // own entry from its reply.
  ua::EndpointDescription none;
  none.endpoint_url = ua::UAString(url);
  none.security_policy_uri = ua::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
  none.security_mode = ua::MessageSecurityMode::None;
  auto channel = std::make_shared<ClientChannel>(client.certificate_store(), SessionInfo{{}, none, identity::Anonymous{}},
                                                 RetrySettings{}, true, std::make_shared<SharedNodeId>(),
                                                 TransportSettings{}, 60000, ua::DecodingOptions{},
                                                 std::chrono::seconds(10));
  std::optional<ua::EndpointDescription> found;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto transport = co_await channel->connect(url);
        if (!transport) co_return;
        ua::GetEndpointsRequest request;
        request.request_header = channel->state()->new_request_header(std::chrono::seconds(10));
        request.endpoint_url = ua::UAString(url);
        RequestMessage message(std::move(request));
        // The transport has to run while the request is pending, so both are awaited together and
        // the first to succeed cancels the other. Index 1 means the send finished; if the
        // transport ends first, the result stays empty.
        auto raced = co_await ((*transport)->run() || channel->send(std::move(message), std::chrono::seconds(10)));
        if (raced.index() == 1) {
          auto reply = std::get<1>(std::move(raced));
          const auto* r = reply ? reply->get_if<ua::GetEndpointsResponse>() : nullptr;
          if (r && r->endpoints) {
            for (const auto& e : *r->endpoints) {
              // With several matching endpoints the last one listed is kept.
              if (e.security_mode == ua::MessageSecurityMode::None) found = e;
            }
          }
        }
        co_await channel->close_channel();
        // The race cancelled the earlier run() when the send won, so the transport is run once
        // more after the close.
        co_await (*transport)->run();
      },
      asio::detached);
  // Returns as soon as the coroutine is finished, or after 20 seconds with whatever was found.
  io.run_for(std::chrono::seconds(20));
  return found;
}

void BM_ReadThousandNodesFromPeer(benchmark::State& state) {
  BenchPeer* peer = BenchPeer::get();
  if (!peer) {
    state.SkipWithError("node-opcua peer not available");
    return;
  }
  char pki_template[] = "/tmp/lumvar-bench-client-XXXXXX";
  if (!::mkdtemp(pki_template)) {
    state.SkipWithError("cannot create the client's PKI folder");
    return;
  }
  const std::filesystem::path dir(pki_template);
  ClientConfig config;
  config.application_name = "OPC Lumvar bench";
  config.application_uri = "urn:lumvar:bench:client";
  config.product_uri = "urn:lumvar";
  config.pki_dir = dir / "pki";
  config.create_sample_certificate = true;
  config.trust_server_certificates = true;
  config.request_timeout = std::chrono::seconds(10);
  config.session_retry_limit = 0;
  auto client = Client::create(config);
  std::optional<ua::EndpointDescription> endpoint;
  if (client) endpoint = none_endpoint(*client, peer->url());
  if (!endpoint) {
    // The error_code overload keeps a failed cleanup from throwing. Each exit after the folder is
    // created removes it this way.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.SkipWithError("the peer's None endpoint could not be found");
    return;
  }
  auto session = Session::create(*client, *endpoint, identity::Anonymous{});
  asio::io_context io;
  // Set when the event loop returns, which lets both waiting loops below stop before their
  // deadlines.
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await session->event_loop().run([](const SessionEvent&) {});
        ended = true;
      },
      asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Short slices of 10 ms let the link state be checked between handlers, for up to 30 seconds.
  while (!ended && session->link_state() != SessionLinkState::Connected && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(10));
  }
  if (session->link_state() != SessionLinkState::Connected) {
    session->stop();
    io.run_for(std::chrono::seconds(2));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.SkipWithError("could not open a session on the peer");
    return;
  }
  SessionServices& services = session->services();
  // run() would not do here, because the event loop keeps work pending on the same context.
  // Handlers are run one by one until the read has set its flag, and those of the session are
  // served along the way.
  auto run_until = [&io](const bool& done) {
    while (!done) io.run_one();
  };
  std::vector<ua::ReadValueId> nodes(kItems);
  for (int i = 0; i < kItems; ++i) {
    nodes[i].node_id = ua::NodeId(2, "Dynamic." + std::to_string(i));
    nodes[i].attribute_id = 13;
  }
  std::size_t values = 0;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await services.read(nodes, ua::TimestampsToReturn::Both, 0);
          // Counts returned entries without looking at their status. A failed read adds nothing,
          // so it lowers the rate but does not stop the benchmark.
          if (r) values += r->size();
          done = true;
        },
        asio::detached);
    run_until(done);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(values));
  // The close needs the event loop still running, so stop() comes only after that loop has ended
  // or 10 seconds have passed.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await session->close_session(true, true); }, asio::detached);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
  session->stop();
  io.run_for(std::chrono::milliseconds(200));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Wall-clock time is used because much of a read is spent waiting for another process, which this
// thread's CPU time would leave out.
BENCHMARK(BM_ReadThousandNodesFromPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace client_services_bench

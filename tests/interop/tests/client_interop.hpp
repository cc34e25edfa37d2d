/*
 * Drives the client against a node-opcua child process, on the calling thread, by running an asio
 * io_context in bounded steps. PeerFixture starts the peer, holds the client configuration and
 * finds the endpoint for a policy and mode; a test checks ready() before anything else, because
 * the other calls dereference the peer. From there a test either calls run_session, which plays
 * connect, read and close and returns a SessionOutcome, or builds a LiveSession and steps it
 * itself. A LiveSession makes progress only inside its run and wait calls, so its event list and
 * loop result stand still between them.
 */
#pragma once
// Shared fixture of the client interop tests: the node-opcua peer, a client
// with its own PKI folder, endpoint discovery, and one bounded session run.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "interop/peer.hpp"
#include "session_loop.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"

namespace client_interop {

using namespace std::chrono_literals;
using namespace tarnwick_client;
namespace fs = std::filesystem;

inline std::string random_password() {
  std::random_device rd;
  return "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// What one run_session call saw. final_status is set only when the event loop itself ended with an
// error; after a script that ran to its end it keeps its default, and failure holds the text of a
// failed close, if there was one.
struct SessionOutcome {
  bool connected = false;
  bool closed_cleanly = false;
  std::vector<std::string> namespaces;
  std::vector<std::string> events;
  tarnwick_types::StatusCode final_status;
  std::string failure;
};

// Tests compare these texts and print them in traces, so changing one changes what they match. The
// lambda has no fallback return: a new alternative of SessionEvent needs its own branch here.
inline std::string event_name(const SessionEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, events::ConnectStarted>) return "ConnectStarted";
        if constexpr (std::is_same_v<T, events::Connected>)
          return v.mode.kind == ConnectMode::Created ? "Connected(Created)" : "Connected(Reactivated)";
        if constexpr (std::is_same_v<T, events::ConnectFailed>) return "ConnectFailed(" + v.status.text() + ")";
        if constexpr (std::is_same_v<T, events::TransportLost>) return "TransportLost(" + v.status.text() + ")";
        if constexpr (std::is_same_v<T, events::KeepAlive>) return v.outcome.succeeded ? "KeepAlive" : "KeepAliveFailed";
        if constexpr (std::is_same_v<T, events::Publish>) return "Publish";
        if constexpr (std::is_same_v<T, events::Idle>) return "Idle";
      },
      e);
}

// Reads the server's NamespaceArray through the session.
inline asio::awaitable<std::vector<std::string>> read_namespaces(Session& session) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2255u))};
  std::vector<std::string> out;
  RequestMessage message(std::move(request));
  auto reply = co_await session.send(std::move(message));
  // A failed send, a reply of another type and a missing value all come back as an empty list, so
  // a caller cannot tell them from a server with an empty array.
  if (!reply) co_return out;
  auto* response = reply->get_if<tarnwick_types::ReadResponse>();
  if (!response || !response->results || response->results->empty() || !response->results->front().value) co_return out;
  const auto* array = response->results->front().value->array();
  if (!array) co_return out;
  for (std::size_t i = 0; i < array->size(); ++i) out.push_back(array->at(i).fmt_text());
  co_return out;
}

// Reads the server's state variable (0: Running) through the session; the
// failure's text otherwise.
inline asio::awaitable<std::expected<std::int32_t, std::string>> read_server_state(Session& session) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2259u))};
  RequestMessage message(std::move(request));
  auto reply = co_await session.send(std::move(message));
  if (!reply) co_return std::unexpected(reply.error().fmt_text());
  auto* response = reply->get_if<tarnwick_types::ReadResponse>();
  if (!response) co_return std::unexpected(std::string("not a ReadResponse"));
  if (!response->results || response->results->empty() || !response->results->front().value) {
    co_return std::unexpected(std::string("no value"));
  }
  auto converted = response->results->front().value->convert_scalar_or_copy(tarnwick_types::ScalarTypeId::Int32);
  auto* state = converted.get_if<std::int32_t>();
  // Anything that is not an Int32 after the conversion becomes an error. Returning a default 0
  // instead would read as Running.
  if (!state) co_return std::unexpected(std::string("not an Int32"));
  co_return *state;
}

// The time is taken when the sink receives the event, which lets a test measure the distance
// between two events or from a moment of its own.
struct TimedEvent {
  std::chrono::steady_clock::time_point at;
  SessionEvent event;
};

// A session whose event loop runs while the test drives the io_context step by
// step, so the test can act on the peer (stop, restart, pause) between steps.
class LiveSession {
 public:
  using Clock = std::chrono::steady_clock;

  // When the client configuration is refused, session_ stays null and created() tells the test so.
  // Otherwise the event loop is only queued here; it first runs when the test drives io_. The
  // coroutine holds `this`, so the object must stay where it is, hence no copies.
  LiveSession(const ClientConfig& config, const tarnwick_types::EndpointDescription& endpoint, IdentityToken identity) {
    auto client = Client::create(config);
    if (!client) return;
    session_ = Session::create(*client, endpoint, std::move(identity));
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      auto sink = [this](const SessionEvent& e) { events_.push_back(TimedEvent{Clock::now(), e}); };
      auto result = co_await session_->event_loop().run(sink);
      // Set once the loop has ended, for whatever reason. The destructor and wait_event both take
      // a filled loop_result_ as the sign that no more events will come.
      loop_result_ = result;
    }, asio::detached);
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  ~LiveSession() {
    if (!session_) return;
    session_->stop();
    // Stopping is only a request, so the io_context must go on running for the loop to act on it.
    // The limit keeps a loop that does not end from hanging the test.
    run_until([this] { return loop_result_.has_value(); }, 10s);
    // A last short run for detached work that may still be pending, such as a read that outlived
    // its read_states call.
    io_.run_for(200ms);
  }

  bool created() const { return session_ != nullptr; }
  // Dereferences without a check, so created() must hold first; token() and read_states() need the
  // same.
  Session& session() { return *session_; }
  // Events are only appended, so an index stays valid for the life of the session, while a
  // reference or pointer to an element may dangle once the io_context runs again.
  const std::vector<TimedEvent>& events() const { return events_; }
  const std::optional<std::expected<void, StatusCode>>& loop_result() const { return loop_result_; }

  // Runs the io_context until `done` holds or `limit` passes; whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    auto deadline = Clock::now() + limit;
    // The condition is asked before the clock, so one that already holds succeeds even with a
    // limit of zero. It is asked again after each slice of about 5 ms, not after each handler.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io_.run_for(5ms);
    }
    return true;
  }
  void run_for(std::chrono::steady_clock::duration d) {
    // A condition that never holds makes run_until use up the whole duration; its false result
    // means nothing here.
    run_until([] { return false; }, d);
  }

  // Index of the first event from `from` on that matches, waiting up to `limit`.
  template <typename Event>
  std::optional<std::size_t> wait_event(std::size_t from, std::chrono::steady_clock::duration limit,
                                        std::function<bool(const Event&)> match = nullptr) {
    std::optional<std::size_t> found;
    run_until(
        [&] {
          // Each poll scans again from `from`, so an event recorded before the call is found at
          // once. To get the next event of the same type, pass the found index plus one: after a
          // match at 4, starting from 4 returns 4 again.
          for (std::size_t i = from; i < events_.size(); ++i) {
            const auto* e = std::get_if<Event>(&events_[i].event);
            if (e && (!match || match(*e))) {
              found = i;
              return true;
            }
          }
          // Once the loop has ended, waiting longer is pointless. The scan above comes first, so
          // an event recorded just before the end is still returned; otherwise the result is empty
          // well before the limit.
          return loop_result_.has_value();
        },
        limit);
    return found;
  }

  // The pointers lead into events_ and may dangle after the next call that runs the io_context, so
  // use them before driving the session on.
  template <typename Event>
  std::vector<const Event*> all(std::size_t from = 0) const {
    std::vector<const Event*> out;
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (const auto* e = std::get_if<Event>(&events_[i].event)) out.push_back(e);
    }
    return out;
  }

  std::string trace() const {
    std::string out;
    for (const auto& e : events_) out += event_name(e.event) + " ";
    return out;
  }

  // `count` concurrent Reads of the server state, bounded by `limit` together.
  std::vector<std::expected<std::int32_t, std::string>> read_states(std::size_t count,
                                                                    std::chrono::steady_clock::duration limit = 10s) {
    using Result = std::expected<std::int32_t, std::string>;
    // Shared with the reads, which may outlive this call when they run late.
    auto results = std::make_shared<std::vector<std::optional<Result>>>(count);
    // Each read holds its own share of the session, so a read still suspended after this call
    // returns keeps the session alive.
    auto session = session_;
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(io_, [results, session, i]() -> asio::awaitable<void> {
        (*results)[i] = co_await read_server_state(*session);
      }, asio::detached);
    }
    run_until([&] {
      // An empty slot is a read that has not finished. A failed read fills its slot with an error
      // and so counts as done.
      for (const auto& r : *results) {
        if (!r) return false;
      }
      return true;
    }, limit);
    std::vector<Result> out;
    // The result has `count` entries in the order the reads were started. With four reads of which
    // one is late, three carry their outcome and the fourth this error.
    for (const auto& r : *results) out.push_back(r ? *r : Result(std::unexpected(std::string("read did not finish in time"))));
    return out;
  }
  std::expected<std::int32_t, std::string> read_state(std::chrono::steady_clock::duration limit = 10s) {
    return read_states(1, limit).front();
  }

  // The secure channel's current token id, channel id and revised lifetime.
  struct Token {
    std::uint32_t token_id;
    std::uint32_t channel_id;
    std::uint32_t lifetime_ms;
  };
  Token token() const {
    const auto& sc = session_->channel()->secure_channel();
    // One lock over all three reads, so that the ids and the lifetime describe the same token even
    // if the channel is renewed.
    std::shared_lock lock(sc->mutex);
    return Token{sc->channel.token_id(), sc->channel.secure_channel_id(), sc->channel.token_lifetime()};
  }

 private:
  std::shared_ptr<Session> session_;
  std::vector<TimedEvent> events_;
  std::optional<std::expected<void, StatusCode>> loop_result_;
  // Last member: destroyed first, taking any coroutine still suspended in it
  // down while the session it refers to is alive.
  asio::io_context io_;
};

// Owns the peer process and the client's temporary folder for one test. Tests change `config`
// between runs; discover() and run_session() read it afresh on each call, while a LiveSession uses
// the configuration it was given.
class PeerFixture {
 public:
  explicit PeerFixture(interop::Peer::Options options = {})
      : password(set_password()), peer(interop::Peer::start(options, &why)) {
    lumvar::log::init_from_env();
    char tmpl[] = "/tmp/lumvar-client-interop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    config.application_name = "OPC Lumvar interop";
    config.application_uri = "urn:lumvar:interop:client";
    config.product_uri = "urn:lumvar";
    config.pki_dir = dir / "pki";
    config.create_sample_certificate = true;
    config.trust_server_certificates = true;
    config.request_timeout = 10s;
    config.session_retry_initial = 200ms;
    config.session_retry_max = 1s;
  }
  ~PeerFixture() {
    peer.reset();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool ready() const { return peer.has_value(); }

  std::optional<tarnwick_types::EndpointDescription> endpoint(std::string_view policy_uri,
                                                              tarnwick_types::MessageSecurityMode mode) {
    // Discovery runs once and its answer is reused, also after the peer restarts. An empty answer
    // is not kept: the next call asks again.
    if (endpoints.empty()) endpoints = discover();
    for (const auto& e : endpoints) {
      if (e.security_policy_uri.view() == policy_uri && e.security_mode == mode) return e;
    }
    return std::nullopt;
  }

  // GetEndpoints over a None channel without a session.
  std::vector<tarnwick_types::EndpointDescription> discover() {
    std::vector<tarnwick_types::EndpointDescription> out;
    auto client = Client::create(config);
    if (!client) return out;
    asio::io_context io;
    tarnwick_types::EndpointDescription none;
    none.endpoint_url = tarnwick_types::UAString(peer->endpoint_url());
    none.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    none.security_mode = tarnwick_types::MessageSecurityMode::None;
    auto channel = std::make_shared<ClientChannel>(client->certificate_store(),
                                                   SessionInfo{{}, none, identity::Anonymous{}}, RetrySettings{},
                                                   true, std::make_shared<SharedNodeId>(), TransportSettings{}, 60000,
                                                   tarnwick_types::DecodingOptions{}, 10s);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto transport = co_await channel->connect(peer->endpoint_url());
      if (!transport) co_return;
      tarnwick_types::GetEndpointsRequest request;
      request.request_header = channel->state()->new_request_header(10s);
      request.endpoint_url = tarnwick_types::UAString(peer->endpoint_url());
      RequestMessage message(std::move(request));
      // The transport has to run while the request waits for its reply, so both are raced and the
      // first to end cancels the other. Index 1 means the send ended first, with a reply or an
      // error; index 0 means the transport ended before it, and the list stays empty.
      auto raced = co_await ((*transport)->run() || channel->send(std::move(message), 10s));
      if (raced.index() == 1) {
        auto reply = std::get<1>(std::move(raced));
        if (reply) {
          if (auto* r = reply->get_if<tarnwick_types::GetEndpointsResponse>(); r && r->endpoints) out = *r->endpoints;
        }
      }
      co_await channel->close_channel();
      // The race cancelled the first run of the transport, so it is run again after the close
      // until it ends.
      co_await (*transport)->run();
    }, asio::detached);
    // Returns as soon as the exchange is over; 20 s is only the upper bound.
    io.run_for(20s);
    return out;
  }

  // One session: connect, read the NamespaceArray, close; bounded in time.
  SessionOutcome run_session(const tarnwick_types::EndpointDescription& endpoint, IdentityToken identity,
                             std::int32_t retry_limit = 2) {
    SessionOutcome out;
    // A copy, so the retry limit of this run does not stay in the fixture's configuration.
    auto c = config;
    c.session_retry_limit = retry_limit;
    auto client = Client::create(c);
    if (!client) {
      out.failure = "client configuration refused";
      return out;
    }
    auto session = Session::create(*client, endpoint, std::move(identity));
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto script = [&]() -> asio::awaitable<void> {
        auto state = session->watch_state();
        // Does not return while the session fails to connect. In that case the event loop giving
        // up is what ends the race below.
        co_await state.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
        out.connected = true;
        out.namespaces = co_await read_namespaces(*session);
        auto closed = co_await session->close_session(true, true);
        out.closed_cleanly = closed.has_value();
        if (!closed) out.failure = closed.error().fmt_text();
      };
      auto sink = [&](const SessionEvent& e) { out.events.push_back(event_name(e)); };
      // The script normally ends first, which cancels the loop and gives index 1. With a retry
      // limit of 0 and an untrusted server certificate, the loop ends first: index 0, connected
      // still false, and final_status BadCertificateUntrusted.
      auto ended = co_await (session->event_loop().run(sink) || script());
      if (ended.index() == 0) {
        auto result = std::get<0>(ended);
        if (!result) {
          out.final_status = result.error();
          out.failure = "session loop gave up with " + result.error().text();
        }
      }
      done = true;
    }, asio::detached);
    // Appended, so a failure text already recorded stays in front.
    if (!server_test::run_until_done(io, *session, done, 60s, 2s)) out.failure += " (timed out)";
    return out;
  }

  // Peer::launch builds the child's environment from this process's own at each start, so the
  // variable must be set before the peer starts. A fixture built later overwrites it, also for a
  // restart of an earlier peer.
  static std::string set_password() {
    auto p = random_password();
    ::setenv("LUMVAR_PEER_PASSWORD", p.c_str(), 1);
    return p;
  }

  // The order of these three members matters, as they are initialised in the order declared:
  // Peer::start writes its reason into `why`, and the child inherits the variable that
  // initialising `password` sets. Both must therefore stay above `peer`.
  std::string why;
  std::string password;
  std::optional<interop::Peer> peer;
  std::string user = "operator";
  fs::path dir;
  ClientConfig config;
  std::vector<tarnwick_types::EndpointDescription> endpoints;
};

}  // namespace client_interop

/*
 * Hosts a simulator on an asio thread of its own while the test's thread starts it, waits for it
 * and talks to it through a real client. A start is queued on the harness's io_context, its result
 * comes back through a promise, and later work on the running simulator is posted to that same
 * thread. The client side builds a configuration, discovers the endpoints, picks one by policy and
 * mode, and runs a script coroutine against a connected session on a second io_context driven by
 * the caller. The request helpers below are meant for such scripts: they turn a failed service
 * call into an empty result instead of an error.
 */
#pragma once
// The simulator on a thread of its own (as the application runs it) on a free loopback port, and
// our own client against it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "../../../tarnwick/server/tests/session_loop.hpp"
#include "opc_engine/sim/sim.hpp"
#include "tarnwick/client/session.hpp"

namespace sim_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarnwick_types::MessageSecurityMode;
using tarnwick_types::NodeId;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;
using tarnwick_types::Variant;

// find() compares the policy as a whole string, so these have to match the URIs in the server's
// endpoint list exactly.
inline constexpr const char* kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// Owns a fresh folder for the length of a scope and removes it with everything in it. Keep a
// single owner: a copy would remove the same folder when it dies, while the original still uses
// it.
struct TempDir {
  TempDir() {
    // Has to be a writable array: mkdtemp replaces the six X in place and returns this same
    // buffer, whose text the path then copies before the array goes away.
    char tmpl[] = "/tmp/lumvar-sim-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code remove_all reports failure through it instead of throwing a filesystem
    // error out of a destructor; a folder that cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A string identifier in namespace 2: plant("A") is the node ns=2;s=A.
inline NodeId plant(std::string_view tag) { return NodeId(2, UAString(tag)); }

// One simulator start on its own thread; stopped (bounded) by the destructor.
class SimHarness {
 public:
  // Blocks until the start has succeeded, failed or taken 60 s. It does not throw for a failed
  // start: running_ stays empty and error_ says why, so a test checks ok() before it uses anything
  // else.
  explicit SimHarness(opc_engine::sim::SimOptions options) {
    std::promise<std::expected<opc_engine::sim::SimRunning, opc_engine::sim::SimError>> started;
    auto result = started.get_future();
    // Only queued here; the coroutine starts once the thread below enters io_.run(), so the whole
    // start happens on the simulator's thread.
    asio::co_spawn(io_, opc_engine::sim::sim_start(std::move(options)),
                   [&started](std::exception_ptr e, std::expected<opc_engine::sim::SimRunning, opc_engine::sim::SimError> r) {
                     // After an exception r holds no real result, so it is replaced by an error
                     // and the waiting constructor has one kind of failure to handle.
                     if (e) r = std::unexpected(opc_engine::sim::SimError::start("start threw"));
                     started.set_value(std::move(r));
                   });
    thread_ = std::thread([this] {
      // Without the guard run() would return as soon as nothing was pending, and work posted later
      // by on_sim() or stop() would not run. With it the loop goes on until io_.stop().
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    if (result.wait_for(60s) != std::future_status::ready) {
      error_ = "start timed out";
      return;
    }
    auto r = result.get();
    if (!r) {
      error_ = r.error().text();
      return;
    }
    running_.emplace(std::move(*r));
  }
  SimHarness(const SimHarness&) = delete;
  SimHarness& operator=(const SimHarness&) = delete;
  ~SimHarness() { stop(); }

  // Shuts the simulator down, destroys it, then ends its thread, in that order, because the first
  // two steps need the loop still running. An exception from the shutdown is ignored and the
  // release goes ahead.
  void stop() {
    // After the join the thread is no longer joinable, so a test may call stop() itself and the
    // destructor's call then does nothing.
    if (!thread_.joinable()) return;
    if (running_) {
      std::promise<void> done;
      auto f = done.get_future();
      asio::co_spawn(io_, running_->shutdown(), [&done](std::exception_ptr) { done.set_value(); });
      f.wait_for(20s);
      std::promise<void> reset;
      // The object is destroyed on the thread that runs its handlers, not on the test's, so its
      // destructor does not run alongside them.
      asio::post(io_, [this, &reset] {
        running_.reset();
        reset.set_value();
      });
      reset.get_future().wait_for(20s);
    }
    // Must come before the join: the work guard keeps run() from returning by itself.
    io_.stop();
    thread_.join();
  }

  bool ok() const { return running_.has_value(); }
  const std::string& error() const { return error_; }
  // Needs ok(): running_ is empty after a failed start and again after stop(). The same holds for
  // url().
  opc_engine::sim::SimRunning& running() { return *running_; }
  std::string url() const { return running_->url; }

  // Runs `f` on the simulator's thread and waits for it.
  template <class F>
  auto on_sim(F f) {
    // The packaged task carries the result of `f`, or its exception, back to the caller, where
    // get() returns or rethrows it. The handler refers to this local task, which lives on because
    // get() blocks. Do not call it on the simulator's thread, which would wait for itself, nor
    // after stop(), when nothing runs the handler any more.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    asio::post(io_, [&task] { task(); });
    return future.get();
  }

 private:
  // Declared first and so destroyed last, after the thread and the simulator that use it.
  asio::io_context io_;
  std::thread thread_;
  std::optional<opc_engine::sim::SimRunning> running_;
  std::string error_;
};

// The simulator with its defaults on a free port of `host`, with a folder of its own; `tune`, when
// given, changes the options first.
struct DefaultSim {
  using Tune = opc_engine::sim::SimOptions (*)(opc_engine::sim::SimOptions);
  explicit DefaultSim(const char* host = "127.0.0.1", Tune tune = nullptr) : harness(options(dir, host, tune)) {}
  static opc_engine::sim::SimOptions options(const TempDir& dir, const char* host, Tune tune = nullptr) {
    opc_engine::sim::SimOptions o;
    o.host = host;
    // Port 0 lets the system choose, so tests can run side by side; port() and url() tell what was
    // chosen.
    o.port = 0;
    o.pki_dir = dir.path / "sim-pki";
    // `tune` runs last and sees the host, port and folder already set, so it can override them
    // too. As a plain function pointer it takes only lambdas without captures.
    return tune ? tune(std::move(o)) : o;
  }
  std::uint16_t port() { return harness.running().port; }
  // The current server instance's own port, behind the relay.
  std::uint16_t server_port() { return harness.running().context->server_addr()->port(); }
  std::string url() { return harness.url(); }

  // Must stay above harness: the harness is built from this folder's path, and in reverse order it
  // is stopped before the folder is removed.
  TempDir dir;
  SimHarness harness;
};

// The client's PKI goes into "client-pki", next to DefaultSim's "sim-pki", so both can share one
// TempDir. The client makes its own certificate and accepts the server's, so no test has to
// exchange certificates first.
inline tarnwick_client::ClientConfig client_config(const fs::path& dir) {
  tarnwick_client::ClientConfig c;
  c.application_name = "OPC Lumvar sim test client";
  c.application_uri = "urn:lumvar:sim-test:client";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / "client-pki";
  c.create_sample_certificate = true;
  c.trust_server_certificates = true;
  c.request_timeout = 10s;
  c.session_retry_initial = 100ms;
  c.session_retry_max = 500ms;
  c.session_retry_limit = 0;
  return c;
}

// GetEndpoints over a None channel without a session.
inline std::vector<tarnwick_types::EndpointDescription> discover(const tarnwick_client::ClientConfig& config,
                                                                 const std::string& url) {
  using namespace tarnwick_client;
  // Stays empty on every failure on the way, so a caller cannot tell an unreachable server from
  // one that lists no endpoints.
  std::vector<tarnwick_types::EndpointDescription> out;
  auto client = Client::create(config);
  if (!client) return out;
  asio::io_context io;
  // Written by hand, since the real descriptions are what this call is about to fetch.
  tarnwick_types::EndpointDescription none;
  none.endpoint_url = UAString(url);
  none.security_policy_uri = UAString(kNone);
  none.security_mode = MessageSecurityMode::None;
  // Qualified: a test that also sees the engine's `identity` would find two.
  auto channel = std::make_shared<ClientChannel>(client->certificate_store(),
                                                 SessionInfo{{}, none, tarnwick_client::identity::Anonymous{}},
                                                 RetrySettings{}, true, std::make_shared<SharedNodeId>(),
                                                 TransportSettings{}, 60000, tarnwick_types::DecodingOptions{}, 10s);
  // The lambda captures locals by reference, which holds because io runs only inside this
  // function, in run_for() below.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto transport = co_await channel->connect(url);
    if (!transport) co_return;
    tarnwick_types::GetEndpointsRequest request;
    request.request_header = channel->state()->new_request_header(10s);
    request.endpoint_url = UAString(url);
    // run() moves the bytes while send() waits for the answer, so both have to run together; the
    // first to finish cancels the other. Index 0 means the transport ended without an answer,
    // index 1 that send() returned, with a reply or an error.
    auto raced = co_await ((*transport)->run() || channel->send(tarnwick_core::RequestMessage(std::move(request)), 10s));
    if (raced.index() == 1) {
      auto reply = std::get<1>(std::move(raced));
      if (reply) {
        if (auto* r = reply->get_if<tarnwick_types::GetEndpointsResponse>(); r && r->endpoints) out = *r->endpoints;
      }
    }
    co_await channel->close_channel();
    // When the reply won the race, the first run() was cancelled with it, so the transport is run
    // once more to carry out the close.
    co_await (*transport)->run();
  }, asio::detached);
  // Returns early once no work is left; 20 s is the limit for a server that does not answer or
  // close.
  io.run_for(20s);
  return out;
}

// The first endpoint that matches both policy and mode, as a copy that outlives the list; nullopt
// when there is none.
inline std::optional<tarnwick_types::EndpointDescription> find(
    const std::vector<tarnwick_types::EndpointDescription>& endpoints, std::string_view policy, MessageSecurityMode mode) {
  for (const auto& e : endpoints) {
    if (e.security_policy_uri.view() == policy && e.security_mode == mode) return e;
  }
  return std::nullopt;
}

using Script = std::function<asio::awaitable<void>(tarnwick_client::Session&)>;

// How far a run got. connected without script_done means that the script was cut off or threw;
// failure may be set even after script_done, when the session loop ends with an error during the
// close.
struct SessionOutcome {
  bool connected = false;
  bool script_done = false;
  std::string failure;
};

// Connects, runs `script` and closes; bounded in time.
inline SessionOutcome run_session(const tarnwick_client::ClientConfig& config,
                                  const tarnwick_types::EndpointDescription& endpoint,
                                  tarnwick_client::IdentityToken identity, Script script) {
  using namespace tarnwick_client;
  SessionOutcome out;
  auto client = Client::create(config);
  if (!client) {
    out.failure = "client configuration refused";
    return out;
  }
  auto session = Session::create(*client, endpoint, std::move(identity));
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Waits for the link before the script starts, so a script can send at once; script_done is
    // set before the close, so a slow close does not hide a script that finished.
    auto body = [&]() -> asio::awaitable<void> {
      auto state = session->watch_state();
      co_await state.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
      out.connected = true;
      co_await script(*session);
      out.script_done = true;
      co_await session->close_session(true, true);
    };
    // The event loop drives the connection that body() waits on. If the loop gives up first, the
    // script is cancelled instead of waiting for a session that will not come back.
    auto ended = co_await (session->event_loop().run([](const SessionEvent&) {}) || body());
    if (ended.index() == 0) {
      // A loop that ended without an error leaves failure empty, so check script_done as well.
      auto result = std::get<0>(ended);
      if (!result) out.failure = "session loop gave up with " + result.error().text();
    }
    done = true;
  }, asio::detached);
  // However slow the run, a script ends long before this: the longest, three refreshes of 200 wide
  // items with their Publish and Republish, took 105 s in a sanitizer build on a busy machine.
  if (!server_test::run_until_done(io, *session, done, 240s)) out.failure += " (timed out)";
  return out;
}

// ---- requests ----

template <class Response, class Request>
asio::awaitable<std::optional<Response>> call_service(tarnwick_client::Session& s, Request request) {
  // Overwrites any header the caller set; requests are passed in without one.
  request.request_header = s.make_request_header();
  auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(request)));
  if (!reply) co_return std::nullopt;
  // A reply of another type, such as a ServiceFault, gives nullopt just like a failed send.
  if (auto* r = reply->template get_if<Response>()) co_return std::move(*r);
  co_return std::nullopt;
}

// Reads the same attribute of all `ids` in one request, with the results in the order of the ids.
// An empty vector means that the service failed, so check the size before indexing; a single bad
// node shows in its own DataValue's status.
inline asio::awaitable<std::vector<tarnwick_types::DataValue>> read(tarnwick_client::Session& s, std::vector<NodeId> ids,
                                                                   std::uint32_t attribute = 13) {
  tarnwick_types::ReadRequest request;
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Both;
  std::vector<tarnwick_types::ReadValueId> nodes;
  for (auto& id : ids) {
    auto r = tarnwick_types::ReadValueId::from_node_id(std::move(id));
    r.attribute_id = attribute;
    nodes.push_back(std::move(r));
  }
  request.nodes_to_read = std::move(nodes);
  auto response = co_await call_service<tarnwick_types::ReadResponse>(s, std::move(request));
  if (!response || !response->results) co_return std::vector<tarnwick_types::DataValue>{};
  co_return std::move(*response->results);
}

struct Call {
  NodeId object;
  NodeId method;
  std::vector<Variant> args;
};

// Sends all calls in one request; result i belongs to calls[i]. A method that fails reports it in
// its own result, while an empty vector means the request as a whole got no usable answer.
inline asio::awaitable<std::vector<tarnwick_types::CallMethodResult>> call(tarnwick_client::Session& s,
                                                                          std::vector<Call> calls) {
  tarnwick_types::CallRequest request;
  std::vector<tarnwick_types::CallMethodRequest> methods;
  for (auto& c : calls) {
    tarnwick_types::CallMethodRequest m;
    m.object_id = c.object;
    m.method_id = c.method;
    m.input_arguments = c.args;
    methods.push_back(std::move(m));
  }
  request.methods_to_call = std::move(methods);
  auto response = co_await call_service<tarnwick_types::CallResponse>(s, std::move(request));
  if (!response || !response->results) co_return std::vector<tarnwick_types::CallMethodResult>{};
  co_return std::move(*response->results);
}

// Writes one node. A refused write is a bad status in the vector; an empty vector means there was
// no usable response at all.
inline asio::awaitable<std::vector<StatusCode>> write(tarnwick_client::Session& s, NodeId id, Variant value,
                                                      std::uint32_t attribute = 13) {
  tarnwick_types::WriteRequest request;
  tarnwick_types::WriteValue w;
  w.node_id = std::move(id);
  w.attribute_id = attribute;
  w.value = tarnwick_types::DataValue(std::move(value));
  request.nodes_to_write = std::vector<tarnwick_types::WriteValue>{std::move(w)};
  auto response = co_await call_service<tarnwick_types::WriteResponse>(s, std::move(request));
  if (!response || !response->results) co_return std::vector<StatusCode>{};
  co_return std::move(*response->results);
}

// The browse names of the forward hierarchical references of `node`.
inline asio::awaitable<std::vector<std::string>> browse_names(tarnwick_client::Session& s, NodeId node,
                                                              std::uint32_t reference_type = 33) {
  tarnwick_types::BrowseRequest request;
  tarnwick_types::BrowseDescription d;
  d.node_id = std::move(node);
  d.reference_type_id = NodeId(0, reference_type);
  // References of types derived from `reference_type` count too; without this only those of
  // exactly that type would be listed.
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<tarnwick_types::BrowseDescription>{std::move(d)};
  auto response = co_await call_service<tarnwick_types::BrowseResponse>(s, std::move(request));
  std::vector<std::string> names;
  if (!response || !response->results || response->results->empty()) co_return names;
  const auto& r = response->results->front();
  if (r.references) {
    // The namespace index is dropped, so equal names from different namespaces look the same.
    for (const auto& ref : *r.references) names.push_back(std::string(ref.browse_name.name.view()));
  }
  co_return names;
}

// What one node's history read gave. Only the presence of a continuation point is kept, not the
// point itself, so a test can see that more data waits but cannot continue from here.
struct HistoryOutcome {
  StatusCode status;
  std::vector<tarnwick_types::DataValue> values;
  bool continuation = false;
};

template <class Details>
asio::awaitable<std::vector<HistoryOutcome>> history_read(tarnwick_client::Session& s, Details details,
                                                          std::vector<NodeId> nodes,
                                                          tarnwick_types::TimestampsToReturn ts =
                                                              tarnwick_types::TimestampsToReturn::Both) {
  tarnwick_types::HistoryReadRequest request;
  // The one details object applies to all nodes of the request; its type selects the kind of
  // history read.
  request.history_read_details = tarnwick_types::ExtensionObject::from(std::move(details));
  request.timestamps_to_return = ts;
  std::vector<tarnwick_types::HistoryReadValueId> ids;
  for (auto& n : nodes) {
    tarnwick_types::HistoryReadValueId v;
    v.node_id = std::move(n);
    ids.push_back(std::move(v));
  }
  request.nodes_to_read = std::move(ids);
  auto response = co_await call_service<tarnwick_types::HistoryReadResponse>(s, std::move(request));
  std::vector<HistoryOutcome> out;
  if (!response || !response->results) co_return out;
  for (const auto& r : *response->results) {
    HistoryOutcome o;
    o.status = r.status_code;
    // A null continuation point and an empty one both mean that nothing more follows.
    o.continuation = !r.continuation_point.is_null() && !r.continuation_point.view().empty();
    // Data of another type leaves values empty, with the status still telling how the read went.
    if (const auto* data = r.history_data.template as<tarnwick_types::HistoryData>(); data && data->data_values) {
      o.values = *data->data_values;
    }
    out.push_back(std::move(o));
  }
  co_return out;
}

}  // namespace sim_test

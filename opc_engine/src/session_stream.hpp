#pragma once
// One connection's road to a running session: endpoint query and choice,
// the trust go-ahead, the stack session with the engine's wire tap, and its
// event loop reported as SessionEvents.

#include <functional>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "lumvar/async/oneshot.hpp"
#include "lumvar/async/task.hpp"
#include "session.hpp"

namespace opc_engine::detail {

// Shared by the connection task and whoever it hands the session to; the
// folder goes when the last holder lets go (after the session).
struct SessionHandle {
  std::unique_ptr<ClientFolder> folder;
  std::shared_ptr<tarnwick_client::Session> session;
  std::shared_ptr<PublishTracker> tracker;
  ~SessionHandle() { session.reset(); }
};

struct TrustRequestInfo {
  std::vector<std::uint8_t> certificate;
  std::string application_uri;
  std::string host;
  std::vector<EndpointSummary> offered;
  bool secured = false;
  // The policy of the endpoint whose certificate this is; absent for a URI this engine does not know.
  std::optional<SecurityPolicyChoice> policy;
  std::shared_ptr<lumvar::async::oneshot::Sender<lumvar::async::Unit>> answer;
};

namespace event {
struct TrustRequest { TrustRequestInfo info; };
struct SessionCreated { std::shared_ptr<SessionHandle> handle; };
// `url`: the endpoint URL the connect tries.
struct Connecting { std::string url; };
// `created`: the server made a new session (not the one before, re-activated).
struct Connected { bool created = true; };
struct ConnectionLost { std::uint32_t status; };
struct ConnectFailed { std::uint32_t status; };
struct Failed { StackError error; };
struct Failure { FailureReport report; };
struct SessionEnded {};
}  // namespace event
using SessionEvent = std::variant<event::TrustRequest, event::SessionCreated, event::Connecting, event::Connected,
                                  event::ConnectionLost, event::ConnectFailed, event::Failed, event::Failure,
                                  event::SessionEnded>;

struct SessionRequest {
  ConnectionProfile profile;
  std::shared_ptr<EngineConfig> config;
  TapSink tap_sink;
};

// Runs the whole road, handing every event to `emit` in order; returns after
// the last one (or silently when the trust answer was dropped).
// The connect URL's port for the reachability probe: a leading '+' is read,
// a missing or unreadable port gives 4840.
std::uint16_t probe_port(std::optional<std::string_view> text);
// Fails only when no TCP connect to the server ended within `timeout`.
asio::awaitable<std::optional<StackError>> probe_server(std::string_view url, std::chrono::milliseconds timeout);

asio::awaitable<void> run_session_stream(SessionRequest request, std::function<void(SessionEvent)> emit);

std::vector<EndpointSummary> summarize_endpoints(const std::vector<tarnwick_types::EndpointDescription>& endpoints);

// The user identity of a profile, read off the engine thread (key files may
// need a costly key derivation). A failure comes already classified.
asio::awaitable<std::expected<tarnwick_client::IdentityToken, FailureReport>> resolve_identity(const Identity& id);

}  // namespace opc_engine::detail

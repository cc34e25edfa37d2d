#pragma once
// One connection of the server after its handshake: the secure channel, the
// routing of each request (channel, discovery and session services here, the
// rest to the message handler), the answers that finish later, and the
// connection's deadline, close command and transport failures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <array>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/server/connection_account.hpp"
#include "tarnwick/server/forwarded_peers.hpp"
#include "tarnwick/server/idle_channels.hpp"
#include "tarnwick/server/message_handler.hpp"
#include "tarnwick/server/session.hpp"
#include "tarnwick/server/transport.hpp"

namespace tarnwick_server {

enum class RequestProcessResult : std::uint8_t { Ok, Close };

struct SecureChannelState {
  bool issued = false;
  // The policy of the first token: a renewal may not change it.
  std::optional<tarnwick_crypto::SecurityPolicy> policy;
  // The channel's (policy, mode) is no endpoint's: only discovery is served.
  bool discovery_only = false;
  std::uint64_t renew_count = 0;
  std::uint32_t last_token_id = 0;
};

class ReverseConnectManager;
struct RunningAnswer;

// What every connection of a server shares.
struct ServerShared {
  std::shared_ptr<ServerInfo> info;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<ServiceHandlers> services;
  std::shared_ptr<SubscriptionRequests> subscriptions;
  std::shared_ptr<ReverseConnectManager> reverse_connect;
  std::shared_ptr<IdleChannels> idle_channels = std::make_shared<IdleChannels>();
  // The clients behind the connections a forwarder of this process relays; none without one.
  std::shared_ptr<const ForwardedPeers> forwarded_peers;
};

// The peer a connection serves: the client behind it when a forwarder of this process relays it,
// else the socket's other end; nullopt when the socket has none (reset already) or its forwarder
// has let it go: a client that has gone, whose connection is closed unserved rather than counted
// to some address it does not come from. Every rule per peer address takes its address from here.
std::optional<asio::ip::tcp::endpoint> peer_of(const ServerShared& shared, const asio::ip::tcp::socket& socket);
// What has a connection give way: its close command raised for a newcomer, on its executor.
std::function<void()> give_way_of(std::shared_ptr<CloseCommand> close, asio::any_io_executor executor);

// Releases what a session that has left the table held elsewhere: the services' state of it and,
// for an activated session, its subscriptions (deleted, or left to their lifetime).
asio::awaitable<void> release_session(const ServerShared& shared, const ServerSession& session,
                                      bool delete_subscriptions);

// A request's service deadline from its timeout hint and the configured floor.
std::chrono::milliseconds request_timeout(std::uint32_t timeout_hint_ms, std::uint32_t request_timeout_ms);

class SessionController : public std::enable_shared_from_this<SessionController> {
 public:
  // `peer_address`: the address of the connection's peer (peer_of); read from the socket when
  // not given.
  SessionController(std::unique_ptr<TcpTransport> transport, ServerShared shared, std::shared_ptr<CloseCommand> close,
                    std::optional<std::string> peer_address = std::nullopt);

  // Serves the connection until it ends.
  asio::awaitable<void> run();

  // One decoded request; suspends while a session service waits.
  asio::awaitable<RequestProcessResult> handle_request(RequestMessage request, std::uint32_t request_id,
                                                       const tarnwick_core::SecurityHeader& security_header);
  // The same without suspending, for every request that needs no wait (all but
  // ActivateSession and CloseSession): the request is answered, or handed to a
  // task, before this returns. nullopt leaves `request` untouched for
  // handle_request.
  std::optional<RequestProcessResult> route(RequestMessage& request, std::uint32_t request_id,
                                            const tarnwick_core::SecurityHeader& security_header);

  // Called once, when the first OpenSecureChannel of the connection issues a token.
  void on_channel_open(std::function<void()> callback) { on_channel_open_ = std::move(callback); }
  // The accept loop's id of the connection: once it has been without an activated session for
  // a while, it may give its place to a newcomer.
  void set_connection_id(std::uint32_t id) { connection_id_ = id; }
  // Where the accept loop counted the connection for its peer address.
  void take_idle_place(IdleChannels::Place place) { idle_place_ = std::move(place); }

  tarnwick_core::SecureChannel& secure_channel() { return channel_; }
  const SecureChannelState& channel_state() const { return state_; }
  TcpTransport& transport() { return *transport_; }
  Clock::time_point deadline() const { return deadline_; }
  std::size_t pending_answers() const { return pending_; }
  // What the connection owes its peer, bytes (ConnectionAccount::owed). Past the configured bound
  // no further request of the connection is read.
  std::size_t owed() const { return account_.owed(transport_->unsent_bytes()); }

 private:
  // The request routes, each answering its request.
  RequestProcessResult open_secure_channel(const tarnwick_types::OpenSecureChannelRequest& request,
                                           std::uint32_t request_id,
                                           const tarnwick_core::SecurityHeader& security_header);
  RequestProcessResult get_endpoints(const tarnwick_types::GetEndpointsRequest& request, std::uint32_t request_id);
  RequestProcessResult find_servers(const tarnwick_types::FindServersRequest& request, std::uint32_t request_id);
  RequestProcessResult dispatch(RequestMessage request, std::uint32_t request_id);
  // The session a request's token names: the channel's last one while it stays open, else
  // looked up in the manager.
  SessionRef session_of(const NodeId& authentication_token);
  // ActivateSession and CloseSession, which may wait for the services.
  asio::awaitable<RequestProcessResult> answer_waiting(RequestMessage request, std::uint32_t request_id);

  std::expected<tarnwick_types::CreateSessionResponse, StatusCode> create_session(
      const tarnwick_types::CreateSessionRequest& request);
  asio::awaitable<std::expected<tarnwick_types::CloseSessionResponse, StatusCode>> close_session(
      const tarnwick_types::CloseSessionRequest& request);
  asio::awaitable<std::expected<tarnwick_types::ActivateSessionResponse, StatusCode>> activate_session(
      const tarnwick_types::ActivateSessionRequest& request);
  asio::awaitable<std::expected<UserToken, StatusCode>> authenticate(const IdentityToken& token,
                                                                     const ServerEndpoint& endpoint,
                                                                     const tarnwick_types::SignatureData& signature,
                                                                     const tarnwick_types::ByteString& server_nonce);

  template <class Response>
  RequestProcessResult process_service_result(std::expected<Response, StatusCode> result, std::uint32_t request_handle,
                                              std::uint32_t request_id);
  // Sends an answer; a failure ends the connection.
  RequestProcessResult send(const ResponseMessage& response, std::uint32_t request_id, std::string_view failure_text);
  void close_with(StatusCode status, std::string_view reason);
  // `held`: what the task holds (its request) and may answer, in the account while it runs.
  void answer_later(asio::awaitable<ResponseMessage> task, std::uint32_t request_id, std::uint32_t request_handle,
                    Clock::time_point deadline, SessionRef session, std::size_t held);
  void publish_later(PublishPending pending, SessionRef session);
  // Answers a running request with `status` at once and cancels its task, which answers nothing
  // when it ends.
  void end_running(RunningAnswer& answer, StatusCode status);
  // The same for every request of a session still running.
  void end_running_of(std::uint32_t session_id, StatusCode status);
  void forget_running(const RunningAnswer& answer);
  // Cancels every task still running, which answers nothing: the connection has ended.
  void cancel_running();
  // Whether a task is still running for an answer not yet given.
  bool answers_running() const;
  // One answer a session owed has been sent (or will never be).
  void owed_answer_sent(std::uint32_t session_id);
  // Until the session owes no answer (its running tasks and parked Publish requests), the
  // connection closes, or `deadline` passes.
  asio::awaitable<void> owed_answers_sent(std::uint32_t session_id, Clock::time_point deadline);
  void set_deadline(Clock::time_point deadline);

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> deadline_loop();
  asio::awaitable<void> command_loop();
  asio::awaitable<void> linger_loop();
  // When a closing connection's peer has had its time to take the rest: the linger after the last
  // bytes it took, no later than the linger after the server began to stop or gave the place away.
  Clock::time_point linger_end() const;
  // Once the loops have ended: what the system still holds for the peer drains for as long as the
  // peer keeps taking it, and the connection is reset once it takes nothing for the linger.
  asio::awaitable<void> let_go();
  asio::awaitable<void> idle();
  bool owes_too_much() const { return account_.too_much(transport_->unsent_bytes()); }
  // Holds the reading back while the connection owes more than the bound: its further requests
  // wait in the socket, which stops the peer. False once the connection is closing.
  asio::awaitable<bool> room_to_read();
  // The longest answer the channel carries (SendBuffer::message_capacity), worked out again only
  // when the channel's security or the send buffer's bounds have changed: every request asks.
  std::size_t message_capacity();
  // Watches what the peer takes of the answers: it keeps the channel and its sessions from
  // counting as idle, and closes the connection once it owes more than the bound and its queued
  // answers have not drained for the timeout, whether or not it is reading.
  asio::awaitable<void> taking_loop();
  // Whether bytes sent the peer wait for it, queued or held by the system.
  bool owes_peer();
  // The peer has taken bytes since `before`, `delivered` in all by `now` (every byte handed out,
  // once it is owed nothing more).
  void peer_took(Clock::time_point now, std::uint64_t delivered, Clock::time_point before);
  // Whether a peer last seen taking bytes (or given answers to take) at `since` still counts as
  // taking them at `now` (answer_taking_timeout_ms): its system shows a slow reader's progress
  // only in steps.
  bool taking_within(Clock::time_point now, Clock::time_point since) const;
  // The sessions whose answers the peer is taking are in use at `now`.
  void keep_answered_in_use(Clock::time_point now);
  // An answer of `session` has been handed out: the session is in use until the peer has taken
  // the last of it.
  void handed_to(const SessionRef& session);
  // The answer carrying a new token has been handed out: the token is the peer's, and its lifetime
  // runs, once the peer has taken that answer, which may wait behind others it is taking slowly.
  void token_handed_out();
  // How often what the peer takes is looked at: a fraction of the shortest time that depends on it.
  std::chrono::milliseconds look_interval() const;
  // The connection deadline, a message left unfinished past its bound, a
  // channel left without an activated session: whichever falls due first.
  Clock::time_point check_deadlines(Clock::time_point now);
  // The rules for a channel without an activated session; when its checks fall due next, or
  // nullopt when they closed the connection.
  std::optional<Clock::time_point> check_idle(Clock::time_point now);
  // A request came: the channel is not silent.
  void note_request(Clock::time_point now);
  // Closes the channel for a newcomer who found every slot taken.
  void give_way();
  void leave_idle();
  // Marks the transport closing without an error, unless something closed it already.
  void close_in_order();
  asio::awaitable<void> release_unactivated_sessions();

  std::unique_ptr<TcpTransport> transport_;
  ServerShared shared_;
  std::shared_ptr<CloseCommand> close_;
  tarnwick_core::SecureChannel channel_;
  SecureChannelState state_;
  MessageHandler handler_;
  Clock::time_point deadline_;
  asio::steady_timer deadline_timer_;
  lumvar::async::WaitQueue output_ready_;
  lumvar::async::WaitQueue closing_started_;
  // Woken each time an answer or the closing error is handed out.
  lumvar::async::WaitQueue handed_out_;
  // When the connection began to close, and when the server stopped or gave its place away.
  std::optional<Clock::time_point> closing_since_;
  std::optional<Clock::time_point> forced_at_;
  // When the peer last took bytes of what was sent it.
  Clock::time_point last_taken_{};
  // The sessions whose answers the peer is still taking, each with the bytes handed out up to the
  // end of its last answer.
  struct Answered {
    SessionRef session;
    std::uint64_t until = 0;
  };
  std::vector<Answered> answered_;
  // The answer carrying the latest token, until the peer has taken it: the bytes handed out up to
  // its end, and when.
  struct TokenHandedOut {
    std::uint64_t until = 0;
    Clock::time_point at;
  };
  std::optional<TokenHandedOut> token_in_flight_;
  // The channel closes without an error: the peer sent CloseSecureChannel or ended its sending.
  // What it asked for before is still its to take, so the tasks still running answer first.
  bool closed_in_order_ = false;
  lumvar::async::WaitQueue never_;
  ConnectionAccount account_;
  std::array<std::size_t, 5> capacity_key_{SIZE_MAX};  // none yet
  std::size_t capacity_ = 0;
  std::function<void()> on_channel_open_;
  std::size_t pending_ = 0;
  // Answers each session still owes, by numeric session id: CloseSession answers after them.
  std::unordered_map<std::uint32_t, std::size_t> owed_;
  lumvar::async::WaitQueue owed_changed_;
  // The requests answered by tasks still running, by numeric session id.
  std::unordered_multimap<std::uint32_t, std::shared_ptr<RunningAnswer>> running_;
  bool ended_ = false;
  Clock::time_point created_;
  // Since when the read loop reads again; bytes that waited for it meanwhile
  // are not the peer's delay.
  Clock::time_point reading_since_;
  bool reading_paused_ = false;
  // Since when the channel has carried no activated session (its start, at first); empty while it
  // carries one.
  std::optional<Clock::time_point> unattached_since_;
  Clock::time_point last_request_;
  std::string peer_address_;
  std::optional<std::uint32_t> connection_id_;
  // The session of the channel's last request: a client sends request after request under one
  // token, so the manager is asked only when the token changes or that session closed.
  SessionRef last_session_;
  // Counted in shared_.idle_channels while the channel carries no activated session.
  std::optional<IdleChannels::Place> idle_place_;
};

// A connection task for an accepted socket of `peer_address`, counted in `place`: handshake, then
// the controller.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::uint32_t connection_id, ServerShared shared,
                                      std::shared_ptr<CloseCommand> close, TransportConfig config,
                                      std::string peer_address, std::optional<IdleChannels::Place> place);

}  // namespace tarnwick_server

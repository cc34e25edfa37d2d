#pragma once
// One record per session a client created, and the table that holds them all.
// Every access to a record goes through its reader-writer lock; the table has
// its own, always taken before a record's. No lock is held across a wait.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lumvar/async/wait_queue.hpp"
#include "tarnwick/crypto/x509.hpp"
#include "tarnwick/server/authenticator.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/refusal_log.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/node_id.hpp"

namespace tarnwick_server {

using Clock = std::chrono::steady_clock;
using tarnwick_types::NodeId;

// The decoded user identity token of an activation.
struct InvalidIdentityToken {
  tarnwick_types::ExtensionObject token;
};
using IdentityToken =
    std::variant<tarnwick_types::AnonymousIdentityToken, tarnwick_types::UserNameIdentityToken,
                 tarnwick_types::X509IdentityToken, tarnwick_types::IssuedIdentityToken, InvalidIdentityToken>;
// An empty token counts as an anonymous one with the policy id "anonymous".
IdentityToken identity_token_from(const tarnwick_types::ExtensionObject& token);

class ServerSession {
 public:
  // Fields set when the session is created and never changed afterwards.
  NodeId session_id;
  std::uint32_t numeric_id = 0;
  NodeId authentication_token;
  tarnwick_crypto::SecurityPolicy security_policy;
  tarnwick_types::MessageSecurityMode security_mode = tarnwick_types::MessageSecurityMode::None;
  std::optional<tarnwick_crypto::X509Certificate> client_certificate;
  tarnwick_types::UAString session_name;
  tarnwick_types::UAString endpoint_url;
  tarnwick_types::ApplicationDescription client_description;
  std::uint32_t max_request_message_size = 0;
  std::uint32_t max_response_message_size = 0;
  std::chrono::milliseconds session_timeout{0};
  // Until the first activation the session lives by the shorter of this and session_timeout.
  std::chrono::milliseconds unactivated_timeout{std::chrono::milliseconds::max()};
  std::uint64_t max_browse_continuation_points = 0;
  std::uint64_t max_history_continuation_points = 0;
  std::uint64_t max_query_continuation_points = 0;
  // Where the session was created from: the peer address of its channel, and when.
  std::string peer_address;
  Clock::time_point created_at{};
  // Its first activation took the place of another host's session, or of an anonymous one of its
  // own: once it ends, that place still counts to its address for a while. Under the table's
  // write lock.
  bool took_place = false;

  // Guarded by `mutex`.
  mutable std::shared_mutex mutex;
  std::uint32_t secure_channel_id = 0;
  tarnwick_types::ByteString server_nonce;
  std::optional<std::vector<tarnwick_types::UAString>> locale_ids;
  std::optional<UserToken> user_token;
  std::optional<IdentityToken> identity_token;
  bool closed = false;
  // The channel it was activated on has closed; another channel that takes it over clears it.
  bool channel_closed = false;

  // Active: activated and not closed.
  bool is_active() const { return user_token.has_value() && !closed; }
  // The timeout the session lives by now; under the lock.
  std::chrono::milliseconds effective_timeout() const {
    return user_token ? session_timeout : std::min(session_timeout, unactivated_timeout);
  }

  // Records now as the last activity and tells whether more than the session
  // timeout had passed since the previous one (exactly the timeout is not). A session
  // the server is working for has not been idle, however long ago its last activity was.
  bool is_timed_out(Clock::time_point now = Clock::now());
  // Whether the session's deadline lies before `now`; moves nothing. Under the lock.
  bool expired_at(Clock::time_point now) const { return deadline(now) < now; }
  // When the session times out unless it is used again: its timeout after its last activity,
  // and while the server works on a request of it, no earlier than its timeout after `now`.
  Clock::time_point deadline(Clock::time_point now) const {
    const auto idle_until = last_activity() + effective_timeout();
    return in_use() ? std::max(idle_until, now + effective_timeout()) : idle_until;
  }
  Clock::time_point last_activity() const { return Clock::time_point(Clock::duration(last_activity_.load())); }
  void set_last_activity(Clock::time_point t) { last_activity_.store(t.time_since_epoch().count()); }
  // Activity at `t`, unless a later one is recorded: the peer took bytes of what was sent it.
  void note_activity(Clock::time_point t) {
    auto seen = last_activity_.load();
    const auto at = t.time_since_epoch().count();
    while (seen < at && !last_activity_.compare_exchange_weak(seen, at)) {
    }
  }
  // Whether the server is working on a request of the session (SessionInUse).
  bool in_use() const { return in_use_.load() != 0; }

 private:
  friend class SessionInUse;
  std::atomic<Clock::rep> last_activity_{0};
  std::atomic<std::uint32_t> in_use_{0};
};

using SessionRef = std::shared_ptr<ServerSession>;

// Holds a session in use for as long as it lives: the server is working on a request of it
// (a service task, an activation waiting for its authentication). The session does not time
// out meanwhile, and its idle time counts from the end of that work, not from the request's
// arrival: a server slow to answer does not end the sessions of the clients it keeps waiting.
class SessionInUse {
 public:
  SessionInUse() = default;
  explicit SessionInUse(SessionRef session);
  SessionInUse(SessionInUse&& other) noexcept = default;
  SessionInUse& operator=(SessionInUse&& other) noexcept;
  ~SessionInUse() { release(); }

 private:
  void release();
  SessionRef session_;
};

class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<ServerInfo> info);

  // The table's lock: readers look sessions up, writers insert and remove.
  std::shared_mutex& mutex() const { return mutex_; }
  // Under the lock (read or write).
  SessionRef find_by_authentication_token(const NodeId& token) const;
  std::size_t size() const { return sessions_.size(); }
  // Sessions never activated: all of them, and those created on one secure channel.
  std::size_t unactivated_count() const;
  std::size_t unactivated_count(std::uint32_t secure_channel_id) const;
  SessionRef find(const NodeId& session_id) const;
  // Under the write lock.
  void insert(SessionRef session);
  // A session that leaves never activated, however it ends, still weighs on the channel and the
  // peer address that created it for unactivated_session_history_ms, as one of the latest
  // unactivated_session_history_length such sessions (unactivated_to_end); one that took a place
  // at its activation weighs as holding it on its address for taken_place_history_ms
  // (anonymous_to_end).
  SessionRef remove(const NodeId& session_id, Clock::time_point now = Clock::now());
  // At the end of a secure channel: takes out, closed, the sessions it created and never
  // activated (no other channel can activate them), and marks those activated on it as left by
  // their channel, for their client to take over on another.
  std::vector<SessionRef> channel_closed(std::uint32_t secure_channel_id);
  // The session never activated that makes room for a newcomer. A peer address, and within it a
  // channel, weighs the sessions it created and never activated: those it holds and those that
  // ended lately. The oldest session of the heaviest goes, so whoever keeps the pool full pays for
  // the newcomer's place, however many channels or addresses it spreads over, while a client that
  // activates what it creates weighs one at most. nullptr when every session is activated.
  SessionRef unactivated_to_end(Clock::time_point now = Clock::now());
  // Whether the channel carries a session that is activated and not closed.
  bool has_active_session_on(std::uint32_t secure_channel_id) const;
  // Who gives way to a newcomer, at its first activation, when every place of the table holds an
  // activated session; the standard's close of the session that gives way is the caller's. A
  // session never activated takes no place: it waits in the pool of its own. First a session no channel uses (activated, its
  // channel closed, and no request of it running), idle longest: its client has gone or will make
  // a new one. nullptr when there is none. Under the lock.
  SessionRef unused_to_end() const;
  // Then an anonymous session of the peer address that holds the most activated sessions, when
  // that address would still hold as many as the newcomer's `address` once it gave one (anybody
  // may open anonymous sessions, so one host may take every free place but not keep the next
  // host out), or, for a `signed_in` newcomer, any anonymous session of its own address. Of those,
  // a session whose client reads a subscription (`live`, numeric ids) goes last of all; then the
  // heaviest address, the session idle longest. Sessions a request of theirs runs in never go.
  // `newcomer`: the session that takes the place, passed over; nullptr when none is named yet.
  // nullptr when none may give way. Under the lock.
  // What the address's newcomers took and have since left (taken_place_history_ms) counts as held
  // by it; while it is any, a `live` session never gives way to it, nor does its own anonymous
  // session to its signed-in newcomer. Under the write lock.
  SessionRef anonymous_to_end(const std::string& address, bool signed_in, const ServerSession* newcomer = nullptr,
                              const std::unordered_set<std::uint32_t>& live = {}, Clock::time_point now = Clock::now());
  // Sessions activated and not closed.
  std::size_t activated_count() const;
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, s] : sessions_) f(s);
  }

  const std::shared_ptr<ServerInfo>& info() const { return info_; }
  // Raised after a session was inserted: the expiry worker recomputes its wake-up.
  lumvar::async::WaitQueue& session_added() { return session_added_; }
  // The lines of refusals for a full table, of CreateSession and of a first activation.
  RefusalLog& full_table_creates() { return full_table_creates_; }
  RefusalLog& full_table_activations() { return full_table_activations_; }

 private:
  // Sessions that ended never activated, oldest first, while they still count; under the write lock.
  struct EndedUnactivated {
    Clock::time_point at;
    std::string address;
    std::uint32_t channel = 0;
  };
  void forget_oldest_ended();
  void forget_ended_before(Clock::time_point now);
  // Sessions that had taken a place and ended, oldest first, while their place still counts to
  // their address; under the write lock.
  struct LeftTaker {
    Clock::time_point at;
    std::string address;
  };
  void forget_left_takers_before(Clock::time_point now);
  std::size_t left_takers_of(const std::string& address) const;

  std::shared_ptr<ServerInfo> info_;
  Clock::duration unactivated_history_;
  std::deque<EndedUnactivated> ended_;
  std::unordered_map<std::string, std::size_t> ended_per_address_;
  std::unordered_map<std::uint32_t, std::size_t> ended_per_channel_;
  Clock::duration taken_place_history_;
  std::deque<LeftTaker> left_takers_;
  std::unordered_map<std::string, std::size_t> left_takers_per_address_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<NodeId, SessionRef> sessions_;
  // The same sessions by authentication token, the key every request names.
  std::unordered_map<NodeId, SessionRef> by_token_;
  lumvar::async::WaitQueue session_added_;
  RefusalLog full_table_creates_;
  RefusalLog full_table_activations_;
};

// The next value of the process-wide session counter (first 1).
std::uint32_t next_session_number();

}  // namespace tarnwick_server

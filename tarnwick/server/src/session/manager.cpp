#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "lumvar/log.hpp"
#include "session/give_way.hpp"
#include "tarnwick/server/session.hpp"

namespace tarnwick_server {

namespace {
constexpr std::string_view kInstanceTarget = "tarnwick_server::session::instance";
std::atomic<std::uint32_t> g_session_counter{1};
}  // namespace

std::uint32_t next_session_number() { return g_session_counter.fetch_add(1); }

IdentityToken identity_token_from(const tarnwick_types::ExtensionObject& token) {
  if (token.is_null()) {
    tarnwick_types::AnonymousIdentityToken anonymous;
    anonymous.policy_id = "anonymous";
    return anonymous;
  }
  if (const auto* t = token.as<tarnwick_types::AnonymousIdentityToken>()) return *t;
  if (const auto* t = token.as<tarnwick_types::UserNameIdentityToken>()) return *t;
  if (const auto* t = token.as<tarnwick_types::X509IdentityToken>()) return *t;
  if (const auto* t = token.as<tarnwick_types::IssuedIdentityToken>()) return *t;
  return InvalidIdentityToken{token};
}

bool ServerSession::is_timed_out(Clock::time_point now) {
  auto last = last_activity();
  auto elapsed = now > last ? now - last : Clock::duration::zero();
  if (!in_use() && effective_timeout() < elapsed) {
    // An expired session stays expired: the refused call is not activity.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    LUMVAR_ERROR(kInstanceTarget, fmt::format("Session has timed out because too much time has elapsed between "
                                              "service calls - elapsed time = {}ms",
                                              ms));
    return true;
  }
  set_last_activity(now);
  return false;
}

SessionInUse::SessionInUse(SessionRef session) : session_(std::move(session)) {
  if (session_) ++session_->in_use_;
}

SessionInUse& SessionInUse::operator=(SessionInUse&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
  }
  return *this;
}

void SessionInUse::release() {
  if (!session_) return;
  // The end of the work is the session's latest activity; it is recorded before the count
  // drops, so whoever sees the session idle sees when it became so.
  session_->set_last_activity(Clock::now());
  --session_->in_use_;
  session_.reset();
}

SessionManager::SessionManager(std::shared_ptr<ServerInfo> info)
    : info_(std::move(info)),
      unactivated_history_(std::chrono::milliseconds(info_->config->unactivated_session_history_ms)),
      taken_place_history_(std::chrono::milliseconds(info_->config->taken_place_history_ms)) {}

SessionRef SessionManager::find(const NodeId& session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionRef SessionManager::find_by_authentication_token(const NodeId& token) const {
  auto it = by_token_.find(token);
  return it == by_token_.end() ? nullptr : it->second;
}

void SessionManager::insert(SessionRef session) {
  if (auto old = sessions_.find(session->session_id); old != sessions_.end()) {
    by_token_.erase(old->second->authentication_token);
  }
  by_token_[session->authentication_token] = session;
  sessions_[session->session_id] = std::move(session);
}

SessionRef SessionManager::remove(const NodeId& session_id, Clock::time_point now) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  by_token_.erase(session->authentication_token);
  if (session->took_place) {
    // However it ends (closed, its channel reset and the session timed out or taken over, given
    // way in turn), the place it took still counts to its address: leaving and coming back must
    // not take a place each time.
    left_takers_.push_back({now, session->peer_address});
    ++left_takers_per_address_[session->peer_address];
    forget_left_takers_before(now);
  }
  std::uint32_t channel = 0;
  {
    std::shared_lock lock(session->mutex);
    if (session->user_token) return session;
    channel = session->secure_channel_id;
  }
  ended_.push_back({now, session->peer_address, channel});
  ++ended_per_address_[session->peer_address];
  ++ended_per_channel_[channel];
  // However fast sessions are created and pushed out, the history holds a bounded number: the
  // latest are enough to tell who keeps the pool full.
  if (ended_.size() > info_->config->unactivated_session_history_length) forget_oldest_ended();
  forget_ended_before(now);
  return session;
}

void SessionManager::forget_oldest_ended() {
  auto drop = [](auto& counts, const auto& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  };
  drop(ended_per_address_, ended_.front().address);
  drop(ended_per_channel_, ended_.front().channel);
  ended_.pop_front();
}

void SessionManager::forget_ended_before(Clock::time_point now) {
  while (!ended_.empty() && now - ended_.front().at > unactivated_history_) forget_oldest_ended();
}

void SessionManager::forget_left_takers_before(Clock::time_point now) {
  while (!left_takers_.empty() && now - left_takers_.front().at > taken_place_history_) {
    auto it = left_takers_per_address_.find(left_takers_.front().address);
    if (it != left_takers_per_address_.end() && --it->second == 0) left_takers_per_address_.erase(it);
    left_takers_.pop_front();
  }
}

std::size_t SessionManager::left_takers_of(const std::string& address) const {
  auto it = left_takers_per_address_.find(address);
  return it == left_takers_per_address_.end() ? 0 : it->second;
}

std::size_t SessionManager::unactivated_count() const {
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) {
    std::shared_lock lock(s->mutex);
    n += s->user_token ? 0 : 1;
  }
  return n;
}

std::size_t SessionManager::unactivated_count(std::uint32_t secure_channel_id) const {
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) {
    std::shared_lock lock(s->mutex);
    n += !s->user_token && s->secure_channel_id == secure_channel_id ? 1 : 0;
  }
  return n;
}

std::vector<SessionRef> SessionManager::channel_closed(std::uint32_t secure_channel_id) {
  std::vector<SessionRef> removed;
  for (const auto& [id, s] : sessions_) {
    std::unique_lock lock(s->mutex);
    if (s->secure_channel_id != secure_channel_id) continue;
    if (s->user_token) {
      s->channel_closed = true;
    } else {
      removed.push_back(s);
    }
  }
  for (const auto& s : removed) {
    remove(s->session_id);
    std::unique_lock lock(s->mutex);
    s->closed = true;
  }
  return removed;
}

SessionRef SessionManager::unactivated_to_end(Clock::time_point now) {
  forget_ended_before(now);
  struct Candidate {
    SessionRef session;
    std::uint32_t channel = 0;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<std::string_view, std::size_t> per_address;
  std::unordered_map<std::uint32_t, std::size_t> per_channel;
  for (const auto& [id, s] : sessions_) {
    std::shared_lock lock(s->mutex);
    if (s->user_token || s->closed) continue;
    candidates.push_back({s, s->secure_channel_id});
    ++per_address[s->peer_address];
    ++per_channel[s->secure_channel_id];
  }
  auto ended = [](const auto& counts, const auto& key) -> std::size_t {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  };
  auto weigh = [&](const Candidate& c) {
    const std::string& address = c.session->peer_address;
    return std::pair(per_address[address] + ended(ended_per_address_, address),
                     per_channel[c.channel] + ended(ended_per_channel_, c.channel));
  };
  auto chosen = choose_to_give_way(candidates.begin(), candidates.end(), weigh,
                                   [](const Candidate& c) { return c.session->created_at; });
  return chosen == candidates.end() ? nullptr : chosen->session;
}

bool SessionManager::has_active_session_on(std::uint32_t secure_channel_id) const {
  for (const auto& [id, s] : sessions_) {
    std::shared_lock lock(s->mutex);
    if (s->is_active() && s->secure_channel_id == secure_channel_id) return true;
  }
  return false;
}

SessionRef SessionManager::unused_to_end() const {
  SessionRef chosen;
  Clock::time_point idle_since = Clock::time_point::max();
  for (const auto& [id, s] : sessions_) {
    std::shared_lock lock(s->mutex);
    if (!s->is_active() || !s->channel_closed || s->in_use()) continue;
    if (s->last_activity() < idle_since) {
      idle_since = s->last_activity();
      chosen = s;
    }
  }
  return chosen;
}

std::size_t SessionManager::activated_count() const {
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) {
    std::shared_lock lock(s->mutex);
    n += s->is_active() ? 1 : 0;
  }
  return n;
}

SessionRef SessionManager::anonymous_to_end(const std::string& address, bool signed_in, const ServerSession* newcomer,
                                            const std::unordered_set<std::uint32_t>& live, Clock::time_point now) {
  forget_left_takers_before(now);
  // The memory of places taken is bounded however many addresses take one and leave: once it is
  // full, nobody takes a place until the oldest is forgotten, rather than forget a taker early and
  // let it take again.
  if (left_takers_.size() >= info_->config->taken_place_history_length) return nullptr;
  const std::size_t left = left_takers_of(address);
  struct Candidate {
    SessionRef session;
    bool live = false;
    Clock::time_point since;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<std::string_view, std::size_t> held;
  for (const auto& [id, s] : sessions_) {
    if (s.get() == newcomer) continue;
    std::shared_lock lock(s->mutex);
    if (!s->is_active()) continue;
    ++held[s->peer_address];
    if (s->user_token->id == kAnonymousTokenId && !s->in_use())
      candidates.push_back({s, live.contains(s->numeric_id), s->last_activity()});
  }
  const auto held_by = [&](std::string_view a) {
    auto it = held.find(a);
    return it == held.end() ? std::size_t{0} : it->second;
  };
  // What the address's newcomers took and then left counts as still held: a client that takes a
  // place and leaves, again and again, weighs as one that kept every place it took. And one that
  // left a place it took takes neither a session whose client reads a subscription nor, signed
  // in, an anonymous place of its own address until that is forgotten: one address holding one
  // session at a time closes at most one of those in the history's time, however fast it comes
  // back.
  const std::size_t newcomers = held_by(address) + left;
  std::erase_if(candidates, [&](const Candidate& c) {
    const std::string& of = c.session->peer_address;
    const bool fair = may_give_way(held_by(of), 1, newcomers, 1) && (left == 0 || !c.live);
    return !(fair || (signed_in && of == address && left == 0));
  });
  // A session whose client reads its subscription goes only where no other may, whatever its
  // address holds.
  auto chosen = choose_to_give_way(
      candidates.begin(), candidates.end(),
      [&](const Candidate& c) { return std::pair(!c.live, held_by(c.session->peer_address)); },
      [](const Candidate& c) { return c.since; });
  return chosen == candidates.end() ? nullptr : chosen->session;
}

}  // namespace tarnwick_server

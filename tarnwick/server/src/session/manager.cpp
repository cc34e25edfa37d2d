#include <fmt/format.h>

#include <atomic>

#include "lumvar/log.hpp"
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
  if (session_timeout < elapsed) {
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

SessionRef SessionManager::find_by_authentication_token(const NodeId& token) const {
  for (const auto& [id, session] : sessions_) {
    if (session->authentication_token == token) return session;
  }
  return nullptr;
}

SessionRef SessionManager::remove(const NodeId& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

}  // namespace tarnwick_server

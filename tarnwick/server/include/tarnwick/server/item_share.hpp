#pragma once
// What a CreateMonitoredItems of an anonymous session finds of the anonymous share, as the
// subscriptions know it, for the session table to choose who gives way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tarnwick_server {

struct AnonymousShortfall {
  // How many of the items asked for only the full share refuses: every other bound would take them.
  std::size_t short_by = 0;
  // The asking session's peer address.
  std::string address;
  // With something short: the items anonymous sessions hold, per peer address (sessions that
  // have left included) and per session that holds any.
  std::unordered_map<std::string, std::size_t> of_address;
  std::unordered_map<std::uint32_t, std::size_t> of_session;
};

}  // namespace tarnwick_server

#pragma once
// How the server shares a resource out among peer addresses (anonymous items, notifications,
// anonymous sessions): one address may hold its percent of what is open to it, what it holds
// and what is still free. A fixed part per address leaves nothing once two or three addresses
// have each taken theirs; a part of what is free leaves every further address some, the more
// addresses came before the less, as long as anything is free.

#include <cstdint>

namespace tarnwick_server {

// What an address holding `held`, with `free` still free, may hold at `percent` (1 to 99), rounded
// up so that a newcomer gets a unit while one is free.
inline std::uint64_t address_part(std::uint64_t held, std::uint64_t free, std::uint64_t percent) {
  const auto open = static_cast<unsigned __int128>(held) + free;
  const auto part = (open * percent + 99) / 100;
  return part > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(part);
}

}  // namespace tarnwick_server

#pragma once
// Who gives up a place (a session never activated, a connection slot, a session of the table, the
// anonymous share's items, the notification pool's bytes) when a newcomer finds every place
// taken. The same rule for all, so that whoever holds the most pays for the newcomer's place.

#include <cstddef>

namespace tarnwick_server {

// Whether an address holding `holder` gives up `given` to a newcomer's address holding `newcomer`
// that takes `taken`: only while the holder then still holds at least as much as the newcomer
// does, so that two hosts never take places back and forth from each other.
inline bool may_give_way(std::size_t holder, std::size_t given, std::size_t newcomer, std::size_t taken) {
  return holder >= given && holder - given >= newcomer + taken;
}

// Of the places in [first, last), the one to give way: the heaviest by `weigh` (the holder's peer
// address first, then its channel, so spreading over channels does not hide a busy host), and
// between equals the one held since the earliest `since`. `last` when the range is empty.
template <class It, class Weigh, class Since>
It choose_to_give_way(It first, It last, Weigh weigh, Since since) {
  It chosen = last;
  for (It it = first; it != last; ++it) {
    if (chosen == last) {
      chosen = it;
      continue;
    }
    const auto a = weigh(*it), b = weigh(*chosen);
    if (a > b || (a == b && since(*it) < since(*chosen))) chosen = it;
  }
  return chosen;
}

}  // namespace tarnwick_server

#pragma once
// Storage a table keeps for reuse (a vector's capacity, a hash table's buckets) follows what the
// table holds now: past twice that, with a little slack so a small table does not give back and
// take again on every change, it is let go; an empty table keeps nothing. So churn or a burst
// leaves nothing behind once the items that needed the storage are gone.

#include <cstddef>

namespace tarnwick_server {

inline bool kept_beyond_live(std::size_t capacity, std::size_t live) {
  return live == 0 ? capacity > 0 : capacity > 2 * live + 16;
}

// Empties a container and gives back all its storage. (`c = {}` assigns an empty initializer
// list, which keeps the storage.)
template <class Container>
void release_storage(Container& c) {
  c = Container();
}

// Gives back what a vector keeps beyond its live elements, once that is more than it needs.
template <class Vector>
void bound_to_live(Vector& v) {
  if (kept_beyond_live(v.capacity(), v.size())) v.shrink_to_fit();
}

// The same for an unordered map's or set's bucket array (an empty one has a single bucket inside
// the table itself).
template <class Table>
void bound_buckets_to_live(Table& t) {
  if (t.empty()) {
    if (t.bucket_count() > 1) release_storage(t);
  } else if (kept_beyond_live(t.bucket_count(), t.size())) {
    t.rehash(0);
  }
}

}  // namespace tarnwick_server

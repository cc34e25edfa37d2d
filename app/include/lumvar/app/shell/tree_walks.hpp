#pragma once
// The nodes the window's walks over a connection's whole browsed tree have visited since the
// program started. A tree may hold hundreds of thousands of nodes, so such a walk belongs to the
// moment the tree changed, never to every frame; the benchmarks and tests that hold a frame to
// what it shows read this figure rather than a clock.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumvar::app::shell {

inline std::atomic<std::uint64_t>& tree_nodes_walked() {
  static std::atomic<std::uint64_t> walked{0};
  return walked;
}

inline void count_tree_walk(std::size_t nodes) { tree_nodes_walked().fetch_add(nodes, std::memory_order_relaxed); }

}  // namespace lumvar::app::shell

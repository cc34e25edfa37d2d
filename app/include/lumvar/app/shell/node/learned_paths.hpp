#pragma once
// Browse paths the window learns from the server for nodes the explorer's tree has not reached:
// a subscription's items and nodes opened from the address-space search. Each node is asked for
// once per connection; the answer, a path or the word that none is known, is kept for the
// session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "lumvar/app/shell/node/notation.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell {
class App;
struct ConnectionView;
struct LivePart;
}  // namespace lumvar::app::shell

namespace lumvar::app::shell::node {

struct LearnedPath {
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t { Asking, Known, Unknown };
  State state = State::Asking;
  opc_engine::RequestId request{};
  Clock::time_point sent{};
  BrowsePath path;     // Known
  std::string reason;  // Unknown: why, in a few words
};

struct LearnedPaths {
  // An answer the engine never delivers counts as no path after this long.
  static constexpr std::chrono::seconds kAnswerDeadline{30};
  std::unordered_map<opc_core::NodeId, LearnedPath, opc_core::NodeIdHasher> nodes;

  const LearnedPath* find(const opc_core::NodeId& node) const;
  // The paths learnt so far, keyed by node.
  void add_known_to(BrowsePathIndex& index) const;
};

// Asks the engine for the node's path unless it was asked already on this connection.
void ask_browse_path(ConnectionView& view, LivePart& live, const opc_core::NodeId& node,
                     LearnedPath::Clock::time_point now);

// Takes the answers to the paths asked for (the shared state held for reading by the caller);
// true when one arrived or one was given up.
bool take_learned_paths(LearnedPaths& paths, const opc_engine::EngineShared& shared, LearnedPath::Clock::time_point now);

// What the "Browse path" card shows: the path when the tree or the server gave one, else what is
// being done about it or why none is known. Never the NodeId itself, which the other two cards
// show.
std::string browse_path_card_text(const BrowsePath* tree_path, const LearnedPath* learned);

// The card's text for a node of the connection `key`; a node the tree has no path for is asked
// of the server the first time.
std::string browse_path_card(App& app, const std::string& key, const opc_core::NodeId& node,
                             const BrowsePath* tree_path);

}  // namespace lumvar::app::shell::node

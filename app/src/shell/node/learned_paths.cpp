/*
 * Finds the browse paths of nodes the tree has not reached by asking the server, and turns the
 * outcome into the text of the inspector's path card. ask_browse_path stores an entry in the
 * Asking state with its request id and send time. take_learned_paths later matches that id against
 * the engine's answers and moves the entry to Known or Unknown. The card text is built from
 * whatever state the entry is in, so drawing does not wait for the server.
 */
#include "lumvar/app/shell/node/learned_paths.hpp"

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/live.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::node {

const LearnedPath* LearnedPaths::find(const opc_core::NodeId& node) const {
  const auto it = nodes.find(node);
  return it == nodes.end() ? nullptr : &it->second;
}

// try_emplace leaves a path the index already holds, so the tree's own paths win over learned
// ones.
void LearnedPaths::add_known_to(BrowsePathIndex& index) const {
  for (const auto& [node, p] : nodes) {
    if (p.state == LearnedPath::State::Known) index.try_emplace(node, p.path);
  }
}

void ask_browse_path(ConnectionView& view, LivePart& live, const opc_core::NodeId& node,
                     LearnedPath::Clock::time_point now) {
  // An entry in any state stops a second question, Unknown included, so the card may call this on
  // each frame at no cost to the server.
  if (view.paths.nodes.contains(node)) return;
  LearnedPath p;
  if (!live.send) {
    p.state = LearnedPath::State::Unknown;
    p.reason = "no session to ask";
    view.paths.nodes.emplace(node, std::move(p));
    return;
  }
  p.request = live.next_request();
  p.sent = now;
  // A closed channel drops the command; the deadline then ends the wait.
  (void)live.send(opc_engine::cmd::FindBrowsePath{view.conn, p.request, node});
  view.paths.nodes.emplace(node, std::move(p));
}

// Returns whether an entry changed state, so the caller knows when text built from the paths is
// out of date.
bool take_learned_paths(LearnedPaths& paths, const opc_engine::EngineShared& shared, LearnedPath::Clock::time_point now) {
  bool changed = false;
  for (auto& [node, p] : paths.nodes) {
    // Settled entries are passed over, so an answer that arrives after the deadline no longer
    // changes the result.
    if (p.state != LearnedPath::State::Asking) continue;
    const auto it = shared.answers.find(p.request);
    if (it == shared.answers.end()) {
      if (now - p.sent > LearnedPaths::kAnswerDeadline) {
        p.state = LearnedPath::State::Unknown;
        p.reason = "the server did not answer";
        changed = true;
      }
      continue;
    }
    changed = true;
    if (const auto* found = std::get_if<opc_engine::answer::BrowsePathFound>(&it->second.answer)) {
      // The search succeeded but may have found nothing; an empty path is a valid answer, not an
      // error.
      if (found->path) {
        p.state = LearnedPath::State::Known;
        p.path = *found->path;
      } else {
        p.state = LearnedPath::State::Unknown;
        p.reason = "no path leads here from the Objects folder";
      }
    } else if (const auto* failed = std::get_if<opc_engine::answer::Failed>(&it->second.answer)) {
      p.state = LearnedPath::State::Unknown;
      p.reason = failed->error.text();
    } else {
      p.state = LearnedPath::State::Unknown;
      p.reason = "the engine answered something else";
    }
  }
  return changed;
}

std::string browse_path_card_text(const BrowsePath* tree_path, const LearnedPath* learned) {
  if (tree_path) return opc_core::browse_path_text(*tree_path);
  if (!learned) return "Not known";
  switch (learned->state) {
    case LearnedPath::State::Known: return opc_core::browse_path_text(learned->path);
    case LearnedPath::State::Asking: return "Asking the server\xE2\x80\xA6";
    case LearnedPath::State::Unknown: break;
  }
  return "Not known: " + learned->reason;
}

// The tree's path is used when there is one. Otherwise drawing the card is what sends the
// question, and the first call already reads "Asking the server" or the reason why it cannot ask.
std::string browse_path_card(App& app, const std::string& key, const opc_core::NodeId& node,
                             const BrowsePath* tree_path) {
  if (tree_path || !app.live) return browse_path_card_text(tree_path, nullptr);
  for (auto& v : app.live->views) {
    if (v.key != key) continue;
    ask_browse_path(v, *app.live, node, app.now());
    return browse_path_card_text(nullptr, v.paths.find(node));
  }
  return browse_path_card_text(nullptr, nullptr);
}

}  // namespace lumvar::app::shell::node

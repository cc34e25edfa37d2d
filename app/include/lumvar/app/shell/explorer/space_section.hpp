#pragma once
// The address-space section of the explorer side panel: which server it browses, its search
// text and opened nodes (kept in the navigation state), the Browse requests that opening a
// node sends, and the drawing of the tree and of the search results.

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell::explore {

void apply_space_action(App& app, const action::ShowAddressSpace& a);
void apply_space_action(App& app, const action::SetSpaceSearch& a);
// Opens or closes a node; an opened node whose children are not known is browsed once.
void apply_space_action(App& app, const action::ToggleNode& a);
void apply_space_action(App& app, const action::BrowseServer& a);
// Asks the engine for a node's children unless it knows them or a Browse of the node is in flight.
void browse_once(App& app, const std::string& server, const opc_core::NodeId& node);
// Frame step: a browse with no answer by the deadline fails; its folder closes and opening it
// again browses anew.
void browse_deadline_step(App& app);
// Frame step: a connection's new session begins its tree anew, and every folder the user has
// open of it is browsed in that session once it is up; a session the server re-activated keeps
// its tree, and only the open folders whose Browse the loss cut off are browsed again.
void browse_again_step(App& app);

// The live connection of a server key, when the engine runs and the window opened it.
std::optional<opc_engine::ConnId> live_conn(const App& app, std::string_view key);

// The node cache of `key`'s connection, brought up to the engine's tree (an empty cache
// without a live connection).
const SpaceState::CacheEntry& cache_for(App& app, std::string_view key);

void address_space_section(App& app, ImVec2 min, ImVec2 max);

// The open palette's entries for the browsed nodes its query finds, as the address-space search
// finds them (browse name, display name, NodeId in either notation), after its own entries:
// found again when the query or a tree changed. A tree is searched only while the palette is
// open with a query of two characters or more.
void palette_tree_matches(App& app);

}  // namespace lumvar::app::shell::explore

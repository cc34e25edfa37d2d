#pragma once
// The engine side of writes and calls, once per frame after the pages and the confirmation
// windows: reads the write attributes and the methods' arguments that were asked for, sends
// the pending write and the recorded calls (checking the connection's guard again), and turns
// the answers into result lines, outcomes, history records and notices.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opc_engine/shared.hpp"

#include "lumvar/app/shell/write/state.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::write {

// The connection as writes see it now: guard, confirmation and read-back flags, identity.
WriteConnection write_connection(const App& app, const std::string& key);
// " (<label> 0x<code>)" when present, else empty.
std::string status_suffix(bool present, std::uint32_t code);
// The range of an encoded Range (encoding i=886) when both bounds are finite.
std::optional<std::pair<double, double>> range_of(const opc_core::EngineValue& v);

void write_call_results(App& app, WriteState& ws);

// A cached node that lists the target among its children, the first in the map's order.
std::optional<opc_core::NodeId> find_referencing_node(
    const std::unordered_map<opc_core::NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>& nodes,
    const opc_core::NodeId& target);
// The object a method belongs to: the first inverse reference to an Object once the method's
// references are browsed (`refs`), else a cached node that lists the method.
std::optional<opc_core::NodeId> find_method_object(const App& app, const std::string& connection,
                                                   const opc_core::NodeId& method,
                                                   const std::optional<std::vector<opc_engine::ReferenceEntry>>& refs);
// Moves the queued notices into the application's notices, in order.
void move_write_notices(App& app, WriteState& ws);

}  // namespace lumvar::app::shell::write

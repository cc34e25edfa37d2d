#pragma once
// Small texts and orderings the pages share: identity and message-kind labels, the order of
// node pairs by their NodeId texts, the order of form fields by rank, and node keys. Pure
// functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opc_core/value.hpp"

namespace lumvar::app::shell {

enum class IdentityKind : std::uint8_t { Anonymous = 0, UserName = 1, Certificate = 2 };
// "Anonymous", "User <name>" or "X.509 <certificate text>".
std::string identity_label(IdentityKind kind, std::string_view text);

// "HEL", "ACK", "ERR", "RHE", "MSG", "OPN", "CLO" for the message kinds 0..6; "?" otherwise.
std::string_view message_type_code(std::uint8_t kind);

using NodePair = std::pair<opc_core::NodeId, opc_core::NodeId>;
// Byte order of the first nodes' NodeId texts, then of the second ones'. Texts, not numbers:
// ns=10 sorts before ns=2 and i=10 before i=9, as a reader scanning the texts expects.
bool node_pair_text_less(const NodePair& a, const NodePair& b);
// Stable: equal pairs keep their order.
void sort_by_node_id_text(std::vector<NodePair>& pairs);

// Stable order by the rank of each entry's first byte: 0, 1, then 3 and 4, then 2, then the rest.
void sort_by_state_rank(std::vector<std::vector<std::uint8_t>>& entries);

// A node on one connection: the key of the pages' maps of pending writes, calls and tree state.
struct NodeKey {
  std::string connection;
  opc_core::NodeId node;
};
bool node_key_eq(const NodeKey& a, const NodeKey& b);

}  // namespace lumvar::app::shell

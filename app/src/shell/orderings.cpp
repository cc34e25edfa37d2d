/*
 * Supplies labels for identities and messages, and orderings that list node pairs and state
 * entries in a repeatable way. Both sorts are stable, so entries that compare equal keep the order
 * they came in.
 */
#include "lumvar/app/shell/orderings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell {

std::string identity_label(IdentityKind kind, std::string_view text) {
  switch (kind) {
    case IdentityKind::Anonymous: return "Anonymous";
    case IdentityKind::UserName: return fmt::format("User {}", text);
    default: return fmt::format("X.509 {}", text);
  }
}

std::string_view message_type_code(std::uint8_t kind) {
  static constexpr std::string_view kCodes[] = {"HEL", "ACK", "ERR", "RHE", "MSG", "OPN", "CLO"};
  return kind < std::size(kCodes) ? kCodes[kind] : std::string_view("?");
}

// Digits compare as characters, so an id ending in 10 sorts before the same id ending in 9. The
// second node decides when the first texts are equal.
bool node_pair_text_less(const NodePair& a, const NodePair& b) {
  const std::string a1 = opc_core::fmt_node_id_text(a.first), b1 = opc_core::fmt_node_id_text(b.first);
  if (a1 != b1) return a1 < b1;
  return opc_core::fmt_node_id_text(a.second) < opc_core::fmt_node_id_text(b.second);
}

void sort_by_node_id_text(std::vector<NodePair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), node_pair_text_less);
}

void sort_by_state_rank(std::vector<std::vector<std::uint8_t>>& entries) {
  const auto rank = [](const std::vector<std::uint8_t>& e) -> int {
    // Tested first because front() is undefined on an empty vector.
    if (e.empty()) return 4;
    switch (e.front()) {
      case 0: return 0;
      case 1: return 1;
      // 3 and 4 tie and come before 2: first bytes 2, 4, 1, 3 sort to 1, 4, 3, 2.
      case 3:
      case 4: return 2;
      case 2: return 3;
      default: return 4;
    }
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

bool node_key_eq(const NodeKey& a, const NodeKey& b) { return a.connection == b.connection && a.node == b.node; }

}  // namespace lumvar::app::shell

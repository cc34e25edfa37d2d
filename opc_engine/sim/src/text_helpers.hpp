#pragma once
// Small text helpers the simulator's sources share.

#include <cctype>
#include <string_view>

#include "tarnwick/types/localized_text.hpp"

namespace opc_engine::sim::text_helpers {

// The text without white space at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A text without a locale, as the plant's display names and messages are.
inline tarnwick_types::LocalizedText text(std::string_view t) {
  return tarnwick_types::LocalizedText(tarnwick_types::UAString(""), tarnwick_types::UAString(t));
}

}  // namespace opc_engine::sim::text_helpers

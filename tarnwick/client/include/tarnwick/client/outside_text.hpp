#pragma once
// Strings a server sends (reasons, URIs, names) as they may appear in the
// client's log lines and error texts: control characters escaped, length bounded.

#include <string>

#include "lumvar/escape.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_client {

inline std::string wire_text(const tarnwick_types::UAString& text) {
  return text.is_null() ? std::string("[null]") : lumvar::escape_outside_text(text.view());
}

inline std::string wire_text(std::string_view text) { return lumvar::escape_outside_text(text); }
inline std::string wire_text(const std::string& text) { return lumvar::escape_outside_text(text); }
inline std::string wire_text(const char* text) { return lumvar::escape_outside_text(text); }

// An error from the decoding of a peer's bytes may quote those bytes in its text.
inline tarnwick_types::Error outside_error(tarnwick_types::Error error) {
  if (lumvar::needs_escape(error.context) || error.context.size() > 2 * lumvar::kOutsideTextLimit) {
    error.context = lumvar::escape_outside_text(error.context, 2 * lumvar::kOutsideTextLimit);
  }
  return error;
}

}  // namespace tarnwick_client

#pragma once

// The header that leads every service request.

#include <cstdint>
#include <string>

#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/extension_object.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/string.hpp"
#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types {

extern const OptionSetDesc diagnostic_bits_desc;

// Which diagnostics a response shall carry. Decoding keeps only the ten named flags (0x3FF).
struct DiagnosticBits {
  std::uint32_t bits = 0;
  static constexpr std::uint32_t SERVICE_LEVEL_SYMBOLIC_ID = 0x1;
  static constexpr std::uint32_t SERVICE_LEVEL_LOCALIZED_TEXT = 0x2;
  static constexpr std::uint32_t SERVICE_LEVEL_ADDITIONAL_INFO = 0x4;
  static constexpr std::uint32_t SERVICE_LEVEL_LOCALIZED_INNER_STATUS_CODE = 0x8;
  static constexpr std::uint32_t SERVICE_LEVEL_LOCALIZED_INNER_DIAGNOSTICS = 0x10;
  static constexpr std::uint32_t OPERATIONAL_LEVEL_SYMBOLIC_ID = 0x20;
  static constexpr std::uint32_t OPERATIONAL_LEVEL_LOCALIZED_TEXT = 0x40;
  static constexpr std::uint32_t OPERATIONAL_LEVEL_ADDITIONAL_INFO = 0x80;
  static constexpr std::uint32_t OPERATIONAL_LEVEL_INNER_STATUS_CODE = 0x100;
  static constexpr std::uint32_t OPERATIONAL_LEVEL_INNER_DIAGNOSTICS = 0x200;
  static constexpr std::uint32_t known_bits = 0x3FF;

  // The flag names joined by " | ", unnamed bits as " | 0x..", "0x0" when empty.
  std::string flag_text() const { return flags_text(diagnostic_bits_desc, bits); }
  // DiagnosticBits(<flag text>)
  void fmt_debug(DebugWriter& w) const { flags_fmt_debug(diagnostic_bits_desc, bits, w); }
  friend bool operator==(DiagnosticBits, DiagnosticBits) = default;
};

// Not an ExtensionObject body: no ids, no type name, never registered with the type loader.
// Decoding failures after request_handle carry that handle.
struct RequestHeader {
  NodeId authentication_token;  // secret: its debug text shows only its length
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  DiagnosticBits return_diagnostics;
  UAString audit_entry_id;
  std::uint32_t timeout_hint = 0;
  ExtensionObject additional_header;

  // The null token, now, handle 1, no diagnostics, no audit entry, no timeout, no additional header.
  static RequestHeader dummy();

  TARNWICK_RECORD_MEMBERS(RequestHeader)
};

}  // namespace tarnwick_types

#pragma once

// The header at the start of every service response.

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/types/variant.hpp"
#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/extension_object.hpp"
#include "tarnwick/types/status_code.hpp"
#include "tarnwick/types/string.hpp"
#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types {

// Not an ExtensionObject body. Decoding failures after request_handle carry that handle.
struct ResponseHeader {
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  StatusCode service_result;
  DiagnosticInfo service_diagnostics;
  std::optional<std::vector<UAString>> string_table;
  ExtensionObject additional_header;

  TARNWICK_RECORD_MEMBERS(ResponseHeader)
};

}  // namespace tarnwick_types

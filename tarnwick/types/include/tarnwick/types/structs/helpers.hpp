#pragma once

// Helpers over the standard enumerations that configuration code uses.

#include <string_view>

#include "tarnwick/types/generated/types_enums.hpp"

namespace tarnwick_types {

// "None", "Sign" or "SignAndEncrypt" (exact, case-sensitive); any other text gives Invalid after
// one error-level log event.
MessageSecurityMode message_security_mode_from_text(std::string_view text);

}  // namespace tarnwick_types

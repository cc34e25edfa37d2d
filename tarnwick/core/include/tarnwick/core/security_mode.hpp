#pragma once
// The message security mode of a channel: how MSG and CLO chunks are protected.

#include <string_view>

#include "tarnwick/types/generated/types_enums.hpp"

namespace tarnwick_core {

using MessageSecurityMode = tarnwick_types::MessageSecurityMode;

constexpr std::string_view message_security_mode_name(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::Invalid: return "Invalid";
    case MessageSecurityMode::None: return "None";
    case MessageSecurityMode::Sign: return "Sign";
    case MessageSecurityMode::SignAndEncrypt: return "SignAndEncrypt";
  }
  return "Invalid";
}

}  // namespace tarnwick_core

#pragma once
// The message security mode of a channel: how MSG and CLO chunks are protected.

#include <cstdint>
#include <string_view>

namespace tarnwick_core {

enum class MessageSecurityMode : std::int32_t {
  Invalid = 0,
  None = 1,
  Sign = 2,
  SignAndEncrypt = 3,
};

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

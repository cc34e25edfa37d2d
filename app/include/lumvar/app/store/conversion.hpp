#pragma once
// A saved connection and its secrets into the engine's connection request.

#include <expected>
#include <string>
#include <string_view>

#include "lumvar/app/store/profile.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::store {

// Only the policy name is checked ("OPC Lumvar does not know the security policy …."); the
// engine corrects lifetimes and reconnect pauses itself. An empty key passphrase means the
// key is not encrypted.
std::expected<opc_engine::ConnectionProfile, std::string> to_connection_profile(const Profile& profile,
                                                                                std::string_view password,
                                                                                std::string_view key_passphrase);

}  // namespace lumvar::app::store

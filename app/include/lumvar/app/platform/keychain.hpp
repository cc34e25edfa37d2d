#pragma once
// The desktop keychain: the Secret Service (gnome-keyring, KWallet) through libsecret. Items
// are addressed by a service and an account; the secret is UTF-8 text. Calls block on D-Bus
// (bounded by its reply timeout) and belong on a worker thread, never on the GUI's.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumvar::app::platform::keychain {

// Whether a Secret Service answers on the session bus with a default collection to store in.
// Asked once per process; later calls give the first answer.
std::expected<void, std::string> install();

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account);
std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view secret);
// No such item is success.
std::expected<void, std::string> erase(std::string_view service, std::string_view account);

}  // namespace lumvar::app::platform::keychain

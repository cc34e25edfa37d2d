#pragma once
// Results of the security layer: a status code and a context text, returned as values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <tarnwick/types/generated/status_codes.hpp>

namespace tarnwick_crypto {

namespace status {
#define TARNWICK_CRYPTO_STATUS_CONSTANT(name, value) inline constexpr std::uint32_t name = value;
TARNWICK_STATUS_CODES(TARNWICK_CRYPTO_STATUS_CONSTANT)
#undef TARNWICK_CRYPTO_STATUS_CONSTANT
}  // namespace status

// The standard name of a status code ("BadSecurityChecksFailed"), or its hex value.
std::string status_name(std::uint32_t code);

struct Error {
  std::uint32_t status = status::BadUnexpectedError;
  std::string context;

  Error() = default;
  Error(std::uint32_t code, std::string text) : status(code), context(std::move(text)) {}

  // "BadSecurityChecksFailed: Signature mismatch"
  std::string to_string() const;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::uint32_t code, std::string text) {
  return std::unexpected(Error(code, std::move(text)));
}

}  // namespace tarnwick_crypto

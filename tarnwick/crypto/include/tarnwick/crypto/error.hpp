#pragma once
// Results of the security layer: the stack's Error (status code and context text), returned as values.

#include <expected>
#include <string>

#include <tarnwick/types/encoding.hpp>
#include <tarnwick/types/status_code.hpp>

namespace tarnwick_crypto {

using Error = tarnwick_types::Error;
using StatusCode = tarnwick_types::StatusCode;

namespace status {
#define TARNWICK_CRYPTO_STATUS_CONSTANT(name, value) inline constexpr StatusCode name{value};
TARNWICK_STATUS_CODES(TARNWICK_CRYPTO_STATUS_CONSTANT)
#undef TARNWICK_CRYPTO_STATUS_CONSTANT
}  // namespace status

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(StatusCode code, std::string text) {
  return std::unexpected(Error::make(code, std::move(text)));
}

}  // namespace tarnwick_crypto

#pragma once

// Error values kept with the encoding layer: relative path failures and the general error of the
// client's session operations.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/variant.hpp"

namespace tarnwick_types {

enum class RelativePathError : std::uint8_t {
  NamespaceOutOfRange,
  UnresolvedReferenceType,
  NoMatch,
  PathSegmentTooLong,
  TooManyElements,
};
std::string_view relative_path_error_text(RelativePathError e);
std::string_view relative_path_error_name(RelativePathError e);
void fmt_debug(DebugWriter& w, RelativePathError e);

class GeneralError {
 public:
  struct UnexpectedVariantType {
    std::optional<ScalarTypeId> variant_id;
    std::string message;
  };
  struct NamespaceDoesNotExist {
    std::string uri;
  };
  struct StatusCodeError {
    StatusCode status;
  };
  using Storage = std::variant<UnexpectedVariantType, NamespaceDoesNotExist, StatusCodeError, Error, RelativePathError>;

  GeneralError(Storage s) : v_(std::move(s)) {}
  GeneralError(Error e) : v_(std::move(e)) {}
  GeneralError(StatusCode s) : v_(StatusCodeError{s}) {}
  GeneralError(RelativePathError e) : v_(e) {}

  const Storage& storage() const { return v_; }
  // The display text ("Request returned a StatusCode Error: BadNodeIdUnknown", ...).
  std::string fmt_text() const;
  void fmt_debug(DebugWriter& w) const;

 private:
  Storage v_;
};

}  // namespace tarnwick_types

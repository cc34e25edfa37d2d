#include "tarnwick/types/errors.hpp"

#include <fmt/format.h>

namespace tarnwick_types {

std::string_view relative_path_error_text(RelativePathError e) {
  switch (e) {
    case RelativePathError::NamespaceOutOfRange: return "Namespace is out of range of a u16.";
    case RelativePathError::UnresolvedReferenceType:
      return "Supplied node resolver was unable to resolve a reference type.";
    case RelativePathError::NoMatch: return "Path does not match a relative path.";
    case RelativePathError::PathSegmentTooLong: return "Path segment is unusually long and has been rejected.";
    case RelativePathError::TooManyElements: return "Number of elements in relative path is too large.";
  }
  return {};
}

std::string_view relative_path_error_name(RelativePathError e) {
  switch (e) {
    case RelativePathError::NamespaceOutOfRange: return "NamespaceOutOfRange";
    case RelativePathError::UnresolvedReferenceType: return "UnresolvedReferenceType";
    case RelativePathError::NoMatch: return "NoMatch";
    case RelativePathError::PathSegmentTooLong: return "PathSegmentTooLong";
    case RelativePathError::TooManyElements: return "TooManyElements";
  }
  return {};
}

void fmt_debug(DebugWriter& w, RelativePathError e) { w.write(relative_path_error_name(e)); }

std::string GeneralError::fmt_text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, UnexpectedVariantType>) {
          return "Received an unexpected variant type";
        } else if constexpr (std::is_same_v<X, NamespaceDoesNotExist>) {
          return "The requested namespace does not exists";
        } else if constexpr (std::is_same_v<X, StatusCodeError>) {
          return fmt::format("Request returned a StatusCode Error: {}", x.status.text());
        } else if constexpr (std::is_same_v<X, Error>) {
          return fmt::format("Generic Error: {}", x.fmt_text());
        } else {
          return fmt::format("Function returned a RelativePathError: {}", relative_path_error_text(x));
        }
      },
      v_);
}

void GeneralError::fmt_debug(DebugWriter& w) const {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, UnexpectedVariantType>) {
          DebugScope s(w, DebugScope::Kind::Record, "UnexpectedVariantType");
          s.field("variant_id", x.variant_id);
          s.field("message", x.message);
        } else if constexpr (std::is_same_v<X, NamespaceDoesNotExist>) {
          DebugScope s(w, DebugScope::Kind::Tuple, "NamespaceDoesNotExist");
          s.entry(x.uri);
        } else if constexpr (std::is_same_v<X, StatusCodeError>) {
          DebugScope s(w, DebugScope::Kind::Tuple, "StatusCodeError");
          s.entry(x.status);
        } else if constexpr (std::is_same_v<X, Error>) {
          DebugScope s(w, DebugScope::Kind::Tuple, "Error");
          s.entry(x);
        } else {
          DebugScope s(w, DebugScope::Kind::Tuple, "RelativePathError");
          s.entry(x);
        }
      },
      v_);
}

}  // namespace tarnwick_types

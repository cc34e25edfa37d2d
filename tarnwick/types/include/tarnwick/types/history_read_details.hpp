#pragma once

// The details a HistoryRead request carries: exactly one of the four read-details structures.
// The request itself holds them as an ExtensionObject; callers build this typed choice so that
// nothing else can be sent by mistake.

#include <string_view>
#include <variant>

#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_types {

class HistoryReadDetails {
 public:
  using Choice = std::variant<ReadEventDetails, ReadRawModifiedDetails, ReadProcessedDetails, ReadAtTimeDetails>;

  HistoryReadDetails(ReadEventDetails d) : choice_(std::move(d)) {}
  HistoryReadDetails(ReadRawModifiedDetails d) : choice_(std::move(d)) {}
  HistoryReadDetails(ReadProcessedDetails d) : choice_(std::move(d)) {}
  HistoryReadDetails(ReadAtTimeDetails d) : choice_(std::move(d)) {}

  const Choice& choice() const { return choice_; }
  // The chosen structure's name, e.g. "ReadRawModifiedDetails".
  std::string_view name() const;
  // The chosen structure as the body of the request's ExtensionObject.
  ExtensionObject to_extension_object() const;
  // Name(structure's debug text), e.g. ReadAtTimeDetails(ReadAtTimeDetails { .. }).
  void fmt_debug(DebugWriter& w) const;

  friend bool operator==(const HistoryReadDetails&, const HistoryReadDetails&) = default;

 private:
  Choice choice_;
};

}  // namespace tarnwick_types

#include "tarnwick/types/history_read_details.hpp"

#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

std::string_view HistoryReadDetails::name() const {
  static constexpr std::string_view names[] = {"ReadEventDetails", "ReadRawModifiedDetails", "ReadProcessedDetails",
                                               "ReadAtTimeDetails"};
  static_assert(std::size(names) == std::variant_size_v<Choice>);
  return names[choice_.index()];
}

ExtensionObject HistoryReadDetails::to_extension_object() const {
  return std::visit([](const auto& d) { return ExtensionObject::from(d); }, choice_);
}

void HistoryReadDetails::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Tuple, name());
  std::visit([&](const auto& d) { s.entry(d); }, choice_);
}

}  // namespace tarnwick_types

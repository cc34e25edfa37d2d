#pragma once
// The pieces of a connection row that come from a saved profile and the engine's record alone:
// colour swatch, initials badge, host and port, the status label with its tone, age texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumvar/app/store/conversion.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::store {

enum class StatusTone : std::uint8_t { Good = 0, Review = 1, Rejected = 2, Credentials = 3, Busy = 4, Failed = 5, Idle = 6 };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// The swatch whose "#RRGGBB" (upper-case digits) equals the text; any other text is grey.
Rgba connection_colour(std::string_view text);

// Two letters: of a one-word name its first two characters, else the first character of the
// first two words; upper-cased.
std::string initials(std::string_view name);

struct HostPort {
  std::string host;
  std::uint16_t port = 4840;
  bool operator==(const HostPort&) const = default;
};
HostPort endpoint_host_port(std::string_view endpoint_url);

struct RowStatus {
  std::string status;
  StatusTone tone = StatusTone::Idle;
  std::optional<std::string> failure;
};
// Without a record: "Not connected".
RowStatus row_status(const opc_engine::ConnectionRecord* record);

// "59 s", "1 min", "1 h 0 min", "2 days".
std::string age_text(std::uint64_t age_ms);

}  // namespace lumvar::app::store

#pragma once
// The texts every view shows for sizes, durations, clock times, intervals and numbers, and
// the value texts of item rows. Pure functions: no state, any thread, only the returned
// text is allocated.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "opc_core/value.hpp"

namespace lumvar::app::shell {

std::string format_byte_size(std::uint64_t n);
// The path under the home folder as "~/rest"; `home` defaults to $HOME.
std::string home_relative_path(const std::filesystem::path& p,
                               const std::optional<std::filesystem::path>& home = std::nullopt);
std::string format_duration_ms(std::int64_t ms);
std::string format_number_grouped(double x, std::uint8_t decimals);
// "1 node", "1,234 nodes".
std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural);
std::string format_clock_time(std::int64_t unix_ms);
std::string format_clock_time_ms(std::int64_t unix_ms);
std::string format_seconds(std::int64_t ms);
std::string format_interval_ms(std::uint32_t ms);
// A running recording's clock: "REC mm:ss" for the whole seconds elapsed (none before it starts).
std::string recording_clock(double elapsed_seconds);

// How item_value_text's text is to be shown.
enum class ValueTextKind : std::uint8_t { Plain = 0, Quoted = 1, Number = 2, Placeholder = 3 };

std::pair<std::string, ValueTextKind> item_value_text(const opc_core::EngineValue& value,
                                                      const std::optional<std::string>& own_text,
                                                      std::uint8_t decimals);
// "Null", the scalar's type name, or "Double[]" for an array.
std::string value_cell_text(const opc_core::EngineValue& value);

// A shared callable that asks the window for a new frame; safe from any thread, and a
// no-op once the window has gone.
using Repaint = std::shared_ptr<const std::function<void()>>;

}  // namespace lumvar::app::shell

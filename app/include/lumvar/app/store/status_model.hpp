#pragma once
// The pieces of a connection row that come from a saved profile and the engine's record alone:
// colour swatch, initials badge, host and port, the status label with its tone, age texts.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/store/conversion.hpp"
#include "opc_core/value.hpp"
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

// One step of a browse path: namespace index and browse name.
using BrowsePathSteps = std::vector<opc_core::QualifiedName>;

enum class ProblemSeverity : std::uint8_t { Error = 0, Warning = 1, Info = 2 };

// What a click on a problem opens: the connection's server page, one of its subscriptions,
// its alarms page, or the certificate list.
enum class ProblemPage : std::uint8_t { Server = 0, Subscription = 1, Alarms = 2, Certificates = 3 };
struct ProblemTarget {
  std::string connection;
  std::optional<std::uint64_t> subscription;
  ProblemPage page = ProblemPage::Server;
  bool operator==(const ProblemTarget&) const = default;

  static ProblemTarget server(std::string_view id) { return {std::string(id), std::nullopt, ProblemPage::Server}; }
  static ProblemTarget subscription_of(std::string_view id, std::uint64_t sub) {
    return {std::string(id), sub, ProblemPage::Subscription};
  }
};

struct Problem {
  std::string title;
  std::string subtitle;
  std::string detail;
  std::string connection;
  ProblemTarget target;
  ProblemSeverity severity = ProblemSeverity::Info;
  bool operator==(const Problem&) const = default;
};

// The problems a connection row raises by its state, then one per setting the engine adjusted.
void append_connection_problems(std::vector<Problem>& out, std::string_view row_id, const HostPort& where,
                                const RowStatus& status, const std::vector<std::string>& adjustments);

// What a connection row carries of one monitored item and one subscription.
struct ItemSummary {
  std::string display_name;  // may be empty
  std::string node_text;
  std::uint32_t status = 0;
  std::optional<std::uint64_t> age_ms;
  std::optional<std::int64_t> source_ms;
  std::optional<std::int64_t> server_ms;
  // What a page shows of the item beyond its state (canned in a fixture run).
  std::uint32_t handle = 0;
  opc_core::NodeId node;
  std::optional<std::string> parent;  // the equipment it belongs to
  std::string description;
  opc_core::EngineValue value;
  std::optional<std::string> value_label;  // a text shown in place of the number
  std::string unit;
  std::uint8_t decimals = 2;
  bool writable = false;
  std::uint32_t requested_sampling_ms = 0;
  std::uint32_t revised_sampling_ms = 0;
  std::optional<BrowsePathSteps> browse_path;
  std::shared_ptr<const std::vector<std::pair<std::int64_t, double>>> history;  // (Unix ms, value)
};
struct SubscriptionSummary {
  std::string name;
  std::uint32_t sub = 0;
  std::uint32_t requested_ms = 0;
  std::uint32_t revised_ms = 0;
  bool events = false;
  bool live = true;
  std::vector<ItemSummary> items;
  std::optional<std::string> watch_list;  // the file it was opened from
};

// The problems a connected row's subscriptions raise: a revised publishing interval, the first
// Uncertain item, every Bad item, and the first source clock more than 2 s off the server's.
// `status_only` keeps the item status problems alone.
void append_item_problems(std::vector<Problem>& out, std::string_view row_id,
                          const std::vector<SubscriptionSummary>& subscriptions, bool status_only = false);

// Errors first, then warnings, then notes; the order within a severity is kept.
void sort_problems(std::vector<Problem>& problems);

}  // namespace lumvar::app::store

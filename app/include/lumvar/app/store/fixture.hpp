#pragma once
// The canned workspace of a fixture run: six servers of a plant in three sites, with values,
// alarms, events, watch lists, recordings, certificates and problems, all at one fixed moment.
// It reads no file, clock or environment variable, so every run draws the same window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/store/workspace_model.hpp"

namespace lumvar::app::store {

// 2026-10-13 14:20:02.500 UTC: every canned time is this moment or written relative to it.
inline constexpr std::int64_t kFixtureTimeMs = 1'791'901'202'500;

struct CannedCondition {
  std::string condition;  // the string identifier of its NodeId in namespace 2
  std::string source_name;
  std::string source_node;  // "ns=2;s=<node>"
  std::string type_name;
  std::uint16_t severity = 0;
  bool active = false;
  bool acked = false;
  std::int64_t time_ms = 0;
  std::string message;
  std::string event_id_hex;  // 16 hexadecimal digits
  std::string comment;
  std::string acked_by;
  std::optional<double> limit;
};

enum class CannedEventKind : std::uint8_t { Condition = 0, RefreshStart = 1, RefreshEnd = 2, Audit = 3 };

struct CannedEvent {
  std::string source;
  std::string type_name;
  std::string message;
  std::string state;
  std::int64_t time_ms = 0;
  std::uint16_t severity = 0;
  CannedEventKind kind = CannedEventKind::Condition;
};

// The alarm record of one connection.
struct CannedAlarms {
  std::string row;
  std::vector<CannedCondition> conditions;
  std::vector<CannedEvent> events;  // newest first
  std::uint32_t sub = 0;
  std::uint32_t requested_ms = 0;
  std::uint32_t revised_ms = 0;
  std::string notifier_name;
  std::string notifier_node;
  std::vector<std::string> of_types;  // the where clause's event types, by name
  std::uint32_t retained = 0;         // ConditionRefresh done with this many
  std::uint64_t received = 0;
  std::uint64_t kept_limit = 0;  // the count that follows the events received
};

struct CannedWatchList {
  std::string file;
  std::string row;
  std::uint32_t items = 0;
  bool operator==(const CannedWatchList&) const = default;
};

struct CannedRecording {
  std::string name;
  std::string row;
  std::string label;
  std::string start;
  std::string duration;
  std::string size;
  std::uint64_t values = 0;
  std::uint64_t messages = 0;
  bool operator==(const CannedRecording&) const = default;
};

enum class CannedCertificateKind : std::uint8_t { Own = 0, Rejected = 1, TrustedServer = 2, Issuer = 3 };

struct CannedCertificate {
  std::string title;
  std::string detail;
  std::optional<std::string> connection;
  bool attention = false;  // fewer than 60 days left
  CannedCertificateKind kind = CannedCertificateKind::Own;
  bool operator==(const CannedCertificate&) const = default;
};

struct FixtureWorkspace {
  WorkspaceModel model;
  std::vector<CannedAlarms> alarms;
  std::vector<CannedWatchList> watch_lists;
  std::vector<CannedRecording> recordings;
  std::vector<CannedCertificate> certificates;
};

// `login_refused` turns the edge gateway's wait for a certificate review into a refused login.
FixtureWorkspace fixture_workspace(bool login_refused);

// The name a row's server certificate carries: a device name for the gateway and the lab PLC,
// the simulator's own name, else the row's host.
std::string canned_certificate_name(const ConnectionRow& row);

}  // namespace lumvar::app::store

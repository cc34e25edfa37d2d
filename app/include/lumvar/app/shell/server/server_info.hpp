#pragma once
// What the server page knows of a server: the standard Server nodes of namespace 0 read in one
// Read, merged into a ServerInfo per connection, and the texts the page shows of it. The
// merge and the texts are window-free; server_page.hpp draws them.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::server {

using Clock = std::chrono::steady_clock;

// The 25 nodes of one read, in the order their values come back.
const std::vector<opc_core::NodeId>& server_nodes();

inline constexpr const char* kLimitNames[6] = {"MaxNodesPerRead",        "MaxNodesPerWrite",
                                               "MaxNodesPerBrowse",      "MaxNodesPerMethodCall",
                                               "MaxMonitoredItemsPerCall", "MaxNodesPerHistoryReadData"};

struct ServerInfo {
  enum class ReadState : std::uint8_t { None, Reading, Read, Failed };
  ReadState state = ReadState::None;
  std::string failure;
  std::optional<Clock::time_point> last_read;
  double round_trip_ms = 0;
  std::optional<std::int64_t> clock_offset_ms;  // positive: the server is ahead
  std::optional<std::int64_t> start_ms;         // Unix milliseconds
  std::string state_name = "Unknown";
  bool running = false;
  std::optional<std::uint8_t> service_level;
  std::optional<std::string> product_name, manufacturer_name, product_uri, software_version, build_number,
      application_uri;
  std::array<std::optional<std::uint32_t>, 6> limits;
  std::optional<double> min_sample_rate_ms;
  std::optional<bool> diagnostics_enabled;  // none: not readable
  std::array<std::uint32_t, 6> counters{};
};

// Every server's info and the read of each that waits for its answer, by connection key.
struct ServerPages {
  struct PendingRead {
    opc_engine::RequestId request;
    Clock::time_point sent;
  };
  std::map<std::string, ServerInfo, std::less<>> infos;
  std::map<std::string, PendingRead, std::less<>> pending;
  // A fixture run has no engine: the session and channel of its canned server, as the engine's
  // record would hold them.
  std::map<std::string, opc_engine::ConnectionRecord, std::less<>> fixture_sessions;
};

// Folds the values of one read into `info`: sent at `sent`, answered at `answered`, with this
// computer's clock at the answer `wall_ms` (Unix milliseconds).
void merge_server_read(ServerInfo& info, const std::vector<opc_engine::ValueItem>& values, Clock::time_point sent,
                       Clock::time_point answered, std::int64_t wall_ms);

// The fixture's canned server (its Treatment SCADA connection), read `now_ms` (Unix ms).
ServerInfo fixture_server_info(std::int64_t now_ms);
// Its session and channel: opened at `since`, with the server's NamespaceArray.
opc_engine::ConnectionRecord fixture_session(Clock::time_point since, std::vector<std::string> namespaces);

// The six tiles of the stat strip.
struct Tile {
  std::string label;
  std::string value;
  std::string hint;
  char32_t icon = 0;
  std::uint8_t accent = 0;  // 0 none, 1 success, 2 danger, 3 warning
};
std::array<Tile, 6> stat_tiles(const ServerInfo& info, const ServerEntry& row, std::int64_t now_ms);

std::string round_trip_text(double ms);
// "+1.50 s", "-0.80 s"; "-" when absent.
std::string clock_offset_text(std::optional<std::int64_t> offset_ms);
// "The server clock is 1.5 s behind this computer." above one second of skew.
std::optional<std::string> clock_skew_sentence(std::optional<std::int64_t> offset_ms);

// One value row: a label and its coloured segments.
struct ValueRow {
  std::string label;
  std::vector<node::TextSegment> value;
};
// The Session section; `record` is the connection's engine record (none: every value "-").
std::vector<ValueRow> session_rows(const opc_engine::ConnectionRecord* record, const ServerEntry& row,
                                   std::optional<std::int64_t> connected_for_ms);
std::vector<ValueRow> channel_rows(const opc_engine::ConnectionRecord* record, const ServerEntry& row);
std::vector<ValueRow> build_rows(const ServerInfo& info);
std::vector<ValueRow> limit_rows(const ServerInfo& info);

// The namespace table's "used by" column for namespace `index`.
std::string namespace_used_by(std::size_t index, std::string_view uri, const ServerEntry& row);

}  // namespace lumvar::app::shell::server

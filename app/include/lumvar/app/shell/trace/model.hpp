#pragma once
// The trace of one connection or one saved recording: its reassembled messages (the formats
// library's message log), the per-scope view state, and the caches that keep a frame cheap:
// group counts, the visible rows, one decode per kept row and one dissection of the selected
// row. Window-free; the Trace view draws from it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvar/app/shell/trace/decode.hpp"
#include "opc_core/dissect.hpp"
#include "opc_core/reassemble.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::trace {

using opc_core::MessageRow;

struct TraceSubscription {
  std::optional<std::uint32_t> server_id;
  std::optional<std::uint32_t> max_keep_alive;
  opc_engine::SubId sub;
  friend bool operator==(const TraceSubscription&, const TraceSubscription&) = default;
};

inline constexpr std::uint8_t kFilterAll = 255;

struct TraceScopeState {
  std::optional<std::uint64_t> paused_at;
  // While the button pressed on the grid's rows is down, rows from this number on wait to be
  // shown: newest first, they would push the row pressed on down before the release.
  std::optional<std::uint64_t> held_at;
  bool pointer_on_rows = false;  // as the grid saw it in the last frame
  std::uint64_t shown_until = 0;  // the rows the last frame showed are numbered below this
  std::optional<std::uint64_t> selected_row;
  std::optional<std::size_t> selected_field;
  std::optional<std::uint64_t> scroll_to;
  bool problems_only = false;
  bool reveal_field = false;
  std::uint8_t filter = kFilterAll;
};

// One decode-tree row as the inspector and the chunk decoder show it.
struct DissectRow {
  std::string value;
  std::string name;
  std::string type;
  std::uint32_t depth = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  bool group = false;
  std::uint8_t kind = 0;  // 0 and 1 headers, 2 sequence header, 3 TypeId, 4 body
};

// The decode rows of a dissection, in tree order.
std::vector<DissectRow> dissect_rows(const opc_core::Dissection& d);

// One class byte per message byte: 0 body, 1 header, 2 sequence header, 3 TypeId, 4 time, 5 status.
std::vector<std::uint8_t> byte_class_map(std::size_t length, const std::vector<DissectRow>& rows);

// "4D 53 47".
std::string hex_text(std::span<const std::uint8_t> bytes);

struct SelectedDissection {
  std::uint64_t row = 0;
  std::vector<DissectRow> rows;
  std::vector<std::uint8_t> classes;
  std::optional<std::string> error;
  std::size_t length = 0;
};

struct GroupCounts {
  std::optional<std::uint64_t> paused_at;
  std::uint64_t generation = 0;
  std::uint64_t publish = 0, read_write = 0, browse_call = 0;
};

struct VisibleRows {
  std::optional<std::uint64_t> paused_at;
  std::optional<std::uint32_t> scope;
  bool problems_only = false;
  std::uint8_t filter = kFilterAll;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::vector<std::uint64_t>> rows;  // newest first
};

class TraceModel {
 public:
  static constexpr std::size_t kMaxRows = 5000;
  static constexpr std::size_t kMaxBytes = 64u << 20;

  TraceModel();

  // One chunk record into the reassembly; a completed message becomes a row.
  void insert(const opc_core::ChunkRecord& record);
  // Forgets rows, pending chunks, pairing and decodes; row numbers go on from where they were.
  void reset();
  void clear_pending() { log.pending.clear(); }

  const std::deque<MessageRow>& rows() const { return log.messages; }
  std::uint64_t next_row_number() const { return log.next_row; }
  std::uint64_t kept_bytes() const { return log.total_bytes; }
  const MessageRow* row(std::uint64_t number) const;
  // The row's summary, decoded once while the row is kept; none once it is gone.
  const TracedSummary* decoded(std::uint64_t number);

  // Replaces the subscriptions when they differ (a new generation).
  void set_subscriptions(std::vector<TraceSubscription> subs);

  TraceScopeState& scope(std::optional<std::uint32_t> sub) { return scopes[sub]; }
  const GroupCounts& group_counts(const TraceScopeState& scope);
  // The rows the scope shows, newest first; rebuilt only when its key changed.
  std::shared_ptr<const std::vector<std::uint64_t>> visible_rows(const TraceScopeState& scope,
                                                                 std::optional<std::uint32_t> sub);
  // The dissection of a row, rebuilt only when another row is asked for.
  const SelectedDissection* dissect(std::uint64_t number);

  opc_core::TraceLog log;
  std::uint64_t generation = 0;
  std::uint64_t decode_count = 0;
  std::uint64_t last_seen_total = 0;
  std::uint64_t visible_rebuilds = 0;
  std::vector<TraceSubscription> subscriptions;
  std::uint8_t security_mode = 0;    // 0 None, 1 Sign, 2 SignAndEncrypt
  std::uint8_t security_policy = 0;  // 0 None, 1 Basic256Sha256, 2 Basic128Rsa15, 3 Basic256, 4 Aes128, 5 Aes256

 private:
  std::map<std::uint64_t, TracedSummary> decoded_;
  std::optional<GroupCounts> group_counts_;
  std::optional<VisibleRows> visible_;
  std::optional<SelectedDissection> dissection_;
  std::map<std::optional<std::uint32_t>, TraceScopeState> scopes;
};

// The engine's record of one connection into its model: security, subscriptions and the
// chunk records appended since the last call. The caller holds the snapshot's read lock.
void feed_trace_model(TraceModel& model, const opc_engine::ConnectionRecord& record);

// The engine's chunk record in the shape the reassembly takes.
opc_core::ChunkRecord chunk_record_of(const opc_engine::TraceEntry& entry);

// ---- texts of the view and its inspector ----------------------------------------------

std::string_view policy_name(std::uint8_t policy);
// "8.3 ms", "13 ms".
std::string latency_text(double ms);
// The grid's latency cell: the same without the unit.
std::string latency_cell(double ms);

struct InspectorTexts {
  std::string title;
  std::optional<std::string> partner_label;  // "Request" or "Response"
  std::optional<std::uint64_t> partner_row;
  std::optional<std::string> pairing;
  std::string channel;
  std::string size;
  std::optional<std::string> keep_alive;
  std::optional<std::string> security;
  std::string request_line;
  std::string time;
};
InspectorTexts inspector_texts(const TraceModel& model, const MessageRow& row, const TracedSummary* summary);

// The security note of a channel: what the wire carries beyond the plaintext bytes shown.
std::optional<std::string> security_note(std::uint8_t mode, std::uint8_t policy, bool opn);

struct EmptyTexts {
  std::string title;
  std::string message;
};
EmptyTexts trace_empty_texts(const TraceModel& model, const TraceScopeState& scope, bool subscription_scope);

// One grid cell's texts and colour role.
enum class Tone : std::uint8_t { Text, Muted, Faint, Link, Success, Warning, Danger };
struct CellText {
  std::string main;
  Tone tone = Tone::Text;
  std::string secondary;
  std::string icon;  // UTF-8 glyph, empty for none
  Tone icon_tone = Tone::Text;
};
enum class TraceColumn : std::uint8_t { Time, Direction, Service, Handle, Summary, Size, Latency, Status };
CellText trace_cell(const MessageRow& row, const TracedSummary& summary, TraceColumn column);

// The grid's column widths, in TraceColumn order, for a grid `width` wide. Room to spare goes to
// the summary; a narrow grid takes width from the summary first, then from the status and the
// service columns down to what their usual texts need, so the status stays readable at the
// right edge instead of being cut to a letter.
std::array<float, 8> trace_column_widths(float width);

// Arrow keys over the visible list: the new selected row, if any.
std::optional<std::uint64_t> navigate_rows(const std::vector<std::uint64_t>& visible, std::uint64_t selected, bool up);

// The milliseconds of a row's time since 1970, saturating.
std::int64_t row_unix_ms(const MessageRow& row);

}  // namespace lumvar::app::shell::trace

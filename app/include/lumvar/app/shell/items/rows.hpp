#pragma once
// The GUI's record of one subscription: its items as rows with the values the grid shows,
// built each frame from the engine's records (or from the fixture), and the per-connection
// facts the rows are read against (namespace table, write guard, stamp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvar/app/shell/chart/plot_model.hpp"
#include "lumvar/app/shell/item_meta.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "opc_core/value.hpp"
#include "opc_core/value_text.hpp"
#include "opc_engine/feature_records.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::shell::items {

enum class WriteGuard : std::uint8_t { None = 0, LivePlant = 1, ReadOnly = 2 };
enum class Notation : std::uint8_t { NamespaceIndex = 0, NamespaceUri = 1, BrowsePath = 2 };

struct ItemRow {
  opc_engine::ItemHandle handle;
  std::string display_name;
  std::optional<std::string> label;
  // What tells this item from another of the same display name ("F201" for
  // ns=2;s=Filtration.F201.Turbidity beside F202's), shown where a label would be when the row
  // has none; absent for a name no other row of the subscription carries.
  std::optional<std::string> qualifier;
  std::string unit;
  std::string description;
  std::string own_value_text;
  std::optional<std::string> value_name;
  opc_core::EngineValue value;
  opc_core::NodeId node;
  std::optional<std::vector<opc_core::QualifiedName>> browse_path;
  std::optional<std::string> path_text;  // the browse path as text, made once with the path
  std::int64_t source_ms = 0;  // 0: none
  std::int64_t server_ms = 0;
  std::uint32_t requested_sampling = 0;
  std::uint32_t revised_sampling = 0;
  std::uint32_t requested_queue = 0;  // 0: not known (the fixture's items)
  std::uint32_t status = 0;
  std::optional<std::uint64_t> stale_age_ms;
  bool writable = false;
  std::uint8_t decimals = 2;
  std::uint64_t stamp = 0;
  // The recent samples for the chart: shared, never changed once built; empty unless the
  // subscription is charted.
  std::shared_ptr<const std::vector<chart::Sample>> samples;
};

struct SubscriptionView {
  opc_engine::SubId sub;
  std::string name;
  std::vector<ItemRow> items;
  std::optional<std::string> watch_list;
  std::uint32_t requested_publishing = 0;
  std::uint32_t revised_publishing = 0;
  std::uint32_t sequence = 0;
  std::uint32_t republished = 0;
  std::uint32_t lost = 0;  // messages that came with a body the client could not read
  std::uint32_t recreated = 0;  // made again after the server lost it
  std::optional<std::string> failure;  // why it failed, once Failed
  // The server lost it and refused to make it again this often in a row, with that answer: it
  // holds none of it until the next ask takes. What is changed meanwhile is kept for it.
  std::uint32_t refusals = 0;
  std::uint32_t refusal_status = 0;
  float values_per_second = 0;
};

// What the rows of one connection are read against.
struct ConnectionInfo {
  std::string key;
  std::string name;
  std::string endpoint_url;
  std::vector<std::string> namespaces;
  WriteGuard guard = WriteGuard::None;
  std::uint64_t stamp = 0;
};

// Severity from the top two bits: 0 Good, 1 Uncertain, 2 Bad (3 counts as Bad too).
inline std::uint8_t severity(std::uint32_t status) {
  const std::uint32_t s = status >> 30;
  return s == 0 ? 0 : (s == 1 ? 1 : 2);
}
inline bool is_good(std::uint32_t status) { return status < 0x40000000u; }

using opc_core::ticks_to_unix_ms;
// A value's timestamp as Unix milliseconds; 0 where the server sent none.
std::int64_t time_ms(const std::optional<opc_core::DateTime>& t);
// Whole ms, clamped to the unsigned 32-bit range, halves away from zero; negative is 0.
std::uint32_t whole_ms(double ms);

// An Uncertain value older than this (by its server time) is shown as stale.
inline constexpr std::int64_t kStaleAfterMs = 5000;

// Where a node sits under the Objects folder, as the connection's browsed tree shows it.
struct PathEntry {
  std::vector<opc_core::QualifiedName> path;
  std::optional<std::string> text;
};
using PathTable = std::unordered_map<opc_core::NodeId, PathEntry, opc_core::NodeIdHasher>;

// What the rows of one subscription are built against.
struct RowContext {
  opc_engine::ConnId conn;
  // The monitored nodes' units, ranges, descriptions and access; none before they are read.
  const std::unordered_map<opc_core::NodeId, ItemMeta, opc_core::NodeIdHasher>* meta = nullptr;
  std::uint64_t changes = 0;  // the connection view's change count
  // The connection's browse paths; none before anything was browsed.
  const PathTable* paths = nullptr;
  bool with_samples = false;  // the subscription is charted
};

// The rows built in earlier frames, kept by the caller: an item whose value, view and store
// revision did not move is copied, not built again.
struct RowStore {
  struct Key {
    std::uint32_t conn = 0, sub = 0, handle = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>()((std::uint64_t{k.conn} << 40) ^ (std::uint64_t{k.sub} << 20) ^ k.handle);
    }
  };
  struct Entry {
    ItemRow row;
    std::uint64_t stamp = 0, changes = 0, revision = 0;
    bool with_samples = false;
  };
  std::unordered_map<Key, Entry, KeyHash> cache;
  // Whole subscriptions kept from frame to frame, by (connection, subscription): rows are built
  // again in place only where their item moved, so a frame copies no row it did not change.
  struct Kept {
    SubscriptionView view;
    std::uint64_t changes = 0, revision = 0;
    bool with_samples = false;
    bool lent = false;  // moved out to a page for this frame
  };
  std::unordered_map<std::uint64_t, Kept> kept;
  std::shared_ptr<const std::vector<chart::Sample>> empty = std::make_shared<const std::vector<chart::Sample>>();
  std::uint64_t revision = 0;  // raised to build every row again
  std::uint64_t misses = 0;
  // Per connection: its browse paths and the engine's tree revision they were made from.
  struct Paths {
    std::uint64_t tree_revision = 0;
    std::vector<opc_core::NodeId> items;  // the monitored nodes it was made for
    PathTable table;
  };
  std::unordered_map<std::uint32_t, Paths> paths;
  // Rows of removed items are never looked up again: past this many the cache starts afresh.
  static constexpr std::size_t kLimit = 400000;
};

// The browse paths of the connection's monitored nodes, made again from the browsed tree when the
// tree moved on or items came or went (which raises the store's revision, so every row is built
// again with its path).
const PathTable& refresh_path_table(RowStore& store, opc_engine::ConnId conn, const opc_engine::ConnectionRecord& record);

// The subscription's rows, in the engine's item order, with its publishing figures. The rate is
// the data changes of the last 5 s of the publish log over the log's age (1 s to 5 s).
SubscriptionView subscription_rows(const opc_engine::SubscriptionRecord& r, std::string name, const RowContext& ctx,
                                   RowStore& store, std::int64_t wall_now_ms,
                                   std::chrono::steady_clock::time_point mono_now);

// The same rows kept in `store` between calls and brought up to the engine's record: a row is
// built again when its item's stamp or handle moved, or when the view, the store revision or the
// charting changed. The reference stays valid until the next call for another subscription.
SubscriptionView& kept_subscription_rows(const opc_engine::SubscriptionRecord& r, std::string_view name,
                                         const RowContext& ctx, RowStore& store, std::int64_t wall_now_ms,
                                         std::chrono::steady_clock::time_point mono_now);
inline std::uint64_t kept_key(opc_engine::ConnId conn, opc_engine::SubId sub) {
  return (std::uint64_t{conn.value} << 32) | sub.value;
}

// The fixture's canned subscription as rows: its texts stand in for values.
SubscriptionView view_from_fixture(const SubscriptionEntry& e);

// The part of a string NodeId's text that names an item's parent: the segment before the last
// "." of the identifier ("F201" for "ns=2;s=Filtration.F201.Turbidity"); none without a ".".
// Recordings name their items with the same qualifier.
std::optional<std::string> node_qualifier(std::string_view node_text);
// Gives each row whose display name another row shares its qualifier, and takes it from the rest.
void qualify_shared_names(std::vector<ItemRow>& rows);
// The row's label, else its qualifier: the text shown beside its display name.
const std::optional<std::string>& shown_label(const ItemRow& row);

// The item's NodeId in a notation: index form, "nsu=<uri>;" form (index form when the table
// lacks the index) or the browse path (index form without one).
std::string node_text(const std::vector<std::string>& namespaces, const ItemRow& row, Notation n);

}  // namespace lumvar::app::shell::items

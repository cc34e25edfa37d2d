#pragma once
// What the window learns about the nodes it monitors on one connection, gathered from the
// engine's shared state once per frame: type-definition names, and per monitored node (of
// every subscription, whatever its origin or namespace) its description, access levels, data
// type, and its engineering units and range. Each monitored node is browsed once for its
// properties; a node whose browse fails is not asked again.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "opc_engine/shared.hpp"

namespace lumvar::app::shell {

struct ConnectionView;
struct LivePart;

struct ItemMeta {
  bool has_range = false;
  double range_low = 0;
  double range_high = 0;
  std::string description;
  std::string units;
  bool writable = false;  // the user may write and the node takes writes
  std::optional<std::uint8_t> access_level;
  std::optional<std::uint8_t> user_access_level;
  std::optional<opc_core::NodeId> data_type;
  friend bool operator==(const ItemMeta&, const ItemMeta&) = default;
};

enum class UnitKind : std::uint8_t { EngineeringUnits, EURange };

// The steps of gathering the metadata: 0 waiting for the session, 1 finding the monitored
// nodes, 2 asking for their attributes and unit properties, 3 applying the answers, 4 done.
struct ItemMetaState {
  using NodeId = opc_core::NodeId;
  using Hasher = opc_core::NodeIdHasher;
  using Clock = std::chrono::steady_clock;
  // An answer the engine never delivers counts as failed after this long, so no step waits for ever.
  static constexpr std::chrono::seconds kAnswerDeadline{30};
  struct PendingBrowse {
    NodeId node;
    Clock::time_point sent;
  };

  std::uint8_t phase = 0;
  bool again = false;  // a subscription was planned while a fetch ran: fetch once more after it
  std::unordered_map<NodeId, ItemMeta, Hasher> items;
  std::unordered_map<NodeId, std::pair<NodeId, UnitKind>, Hasher> unit_properties;
  std::optional<opc_engine::RequestId> meta_request;
  std::optional<opc_engine::RequestId> unit_values_request;
  Clock::time_point reads_sent{};
  std::vector<NodeId> browse_requested;  // in the order asked; shrinks only when a Browse fails
  std::unordered_set<NodeId, Hasher> browse_failed;
  std::map<opc_engine::RequestId, PendingBrowse> browse_requests;  // unanswered
  std::unordered_set<NodeId, Hasher> type_name_known;
  std::vector<opc_engine::RequestId> type_name_requests;
  std::unordered_map<NodeId, std::string, Hasher> type_names;
  std::optional<std::uint64_t> seen_revision;  // the tree revision the type names were asked for
  // The monitored nodes a gathering has taken up, and the record revision last looked at for
  // items added since.
  std::unordered_set<NodeId, Hasher> gathered;
  std::optional<std::uint64_t> items_revision;
  std::uint64_t revisions_seen = 0;
};

// Merges one connection view with the engine's shared state (held for reading by the caller):
// consumes this view's answers, sends the follow-up requests and moves the metadata phase.
// True when something the pages show changed.
bool merge_engine_snapshots(ConnectionView& view, LivePart& live, const opc_engine::EngineShared& shared,
                            ItemMetaState::Clock::time_point now);

// Asks for a Browse of one node unless one was asked already.
void request_browse(ConnectionView& view, LivePart& live, const opc_core::NodeId& node,
                    ItemMetaState::Clock::time_point now);

// Items were added to the connection's subscriptions: the metadata is gathered again.
void plan_more_items(ConnectionView& view);

}  // namespace lumvar::app::shell

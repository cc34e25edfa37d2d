#pragma once
// The nodes the node page asked for, per connection: what was sent for each, and the view the
// page draws, rebuilt from the engine's answers. Window-free: the page queues a read, the
// applier sends through a command sink, and the merge matches the answers by request id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumvar/app/shell/node/value_text.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::node {

inline constexpr std::uint8_t kClassUnknown = 255;
// A page's read or browse that has no answer by then has failed: the engine keeps only its
// latest answers and a command on a closed channel gets none, so waiting longer is waiting for
// ever. The failure can be retried.
inline constexpr std::chrono::seconds kPageReadDeadline{30};
std::string no_answer_text();

// What a node page keeps of a Value: a page shows the value, it is not a store of it, and a
// server may answer a Read with an array of millions of elements or a value of many megabytes.
inline constexpr std::size_t kPageValueElements = 1000;
inline constexpr std::size_t kPageValueBytes = std::size_t{4} << 20;
// Cuts `v` to what a page keeps; the text that says what was left out, nullopt when it is whole.
std::optional<std::string> cut_for_page(opc_core::DataValue& v);

enum class PendingKind : std::uint8_t { NodeClassRead, AttributeRead, ReferencesBrowse, PropertyValuesRead };

struct PendingRequest {
  opc_engine::RequestId request;
  PendingKind kind = PendingKind::AttributeRead;
  std::chrono::steady_clock::time_point sent_at{};
  std::vector<std::string> properties;  // PropertyValuesRead: the names in the Read's order
};

enum class ViewState : std::uint8_t { Loading, Loaded, Failed };

struct ReferencesState {
  bool loaded = false;
  std::optional<std::string> error;
  std::vector<opc_engine::ReferenceEntry> references;
};

struct NodeView {
  opc_core::NodeId node;
  ViewState state = ViewState::Loading;
  std::optional<double> round_trip_ms;
  std::string failure;
  // The client, not the server, turned the answer down: it passed what the client decodes.
  bool refused_by_client = false;
  NodeAttributes attributes;
  // The Value row's last segment says what the page left out of the value.
  bool value_cut = false;
  std::size_t read_value_id_count = 0;
  ReferencesState references;
};

struct NodeRecord {
  opc_core::NodeId node;
  std::uint8_t node_class = kClassUnknown;
  std::vector<PendingRequest> pending;
  std::optional<std::string> error;
  bool refused_by_client = false;  // of `error`
  bool properties_armed = true;
  std::vector<AttributeResult> last_results;
  std::optional<std::string> value_cut;  // what cut_for_page left out of the Value
  std::vector<std::pair<std::string, opc_core::EngineValue>> properties;
  NodeView view;
};

// The attribute ids of the Read of a node of this class (the five common ones first).
std::vector<opc_engine::AttributeId> read_attribute_ids(std::uint8_t node_class);

// The text of a failed read result.
std::string read_failure_text(const opc_core::DataValue* result);
// The line under a failed page's title: whose side failed, the server's address space or the
// client's limits.
std::string failure_note(const NodeView& v, std::string_view node_text);
// The class index of a NodeClass value with exactly one bit set below bit 8.
std::optional<std::uint8_t> class_index_of(const opc_core::DataValue& result);

// Where commands go; false when the engine's channel is closed (the command is dropped).
using CommandSink = std::function<bool(opc_engine::Command)>;

class NodeStore {
 public:
  // Starts (or, with `again`, repeats) the reads of a node. `cached_class` is the class the
  // engine's browse cache knows (0 or unknown when it has none).
  void read_node(const std::string& key, opc_engine::ConnId conn, const opc_core::NodeId& node, bool again,
                 std::uint8_t cached_class, const CommandSink& send);
  // Matches the pending requests of every record of `key` with the engine's answers.
  // Answers the number of requests that were settled.
  std::size_t merge(const std::string& key, opc_engine::ConnId conn, const opc_engine::EngineShared& shared,
                    const CommandSink& send);
  const NodeView* view(const std::string& key, const opc_core::NodeId& node) const;
  // A node read elsewhere (the fixture's canned node): its results become the node's view.
  void put(const std::string& key, const opc_core::NodeId& node, std::uint8_t node_class,
           std::vector<AttributeResult> results);
  const NodeRecord* record(const std::string& key, const opc_core::NodeId& node) const;
  bool has_pending(const std::string& key) const;
  // The data type names learnt while merging, by NodeId index text.
  std::function<std::optional<std::string>(const opc_core::NodeId&)> data_type_name;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Request ids of the node page and the address-space section.
  opc_engine::RequestId next_request() { return {++last_request_}; }

 private:
  void send_attribute_read(NodeRecord& r, opc_engine::ConnId conn, const CommandSink& send);
  void rebuild(NodeRecord& r) const;

  std::uint64_t last_request_ = std::uint64_t{1} << 40;  // a range of its own, apart from other senders
  std::map<std::string, std::unordered_map<opc_core::NodeId, NodeRecord, opc_core::NodeIdHasher>> records_;
};

}  // namespace lumvar::app::shell::node

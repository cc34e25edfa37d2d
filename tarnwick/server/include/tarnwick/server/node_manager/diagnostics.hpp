#pragma once
// The node manager named "diagnostics": the metadata of the server's namespaces under the Server
// object's Namespaces folder. Nothing is stored: every call gathers the namespace records of all
// node managers afresh and answers from them, so a namespace added later shows at once. Its
// nodes live in a namespace of its own, with opaque identifiers that spell out what they are.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/server/node_manager/node_manager.hpp"

namespace tarnwick_server {

// What a diagnostics NodeId names: the metadata object of a namespace, or one of its properties.
struct DiagnosticsNodeKey {
  std::string namespace_uri;
  std::optional<std::string> property;
  friend bool operator==(const DiagnosticsNodeKey&, const DiagnosticsNodeKey&) = default;
};

// The NodeId of `key` in namespace `ns`: an opaque identifier of the kind (0), the namespace URI
// and an optional property name, each text behind its length as an unsigned LEB128 varint.
NodeId diagnostics_node_id(const DiagnosticsNodeKey& key, std::uint16_t ns);
// The key an identifier spells; nothing for any identifier that does not decode. Bytes after a
// complete key are ignored.
std::optional<DiagnosticsNodeKey> parse_diagnostics_node_id(const NodeId& id);
// Whether `name` is one of the ten properties of a namespace metadata object.
bool is_metadata_property(std::string_view name);

// The namespace records of every manager, by URI in byte order; a repeated URI keeps the last.
using NamespaceRecords = std::map<std::string, NamespaceRecord>;
const NamespaceRecord* find_namespace_entry(const NamespaceRecords& records, std::string_view uri);

NodeDescription metadata_object_description(const NamespaceRecord& record, std::uint16_t own_ns);
NodeDescription metadata_property_description(const NamespaceRecord& record, std::string_view property,
                                              std::uint16_t own_ns);

class DiagnosticsNodeManager final : public NodeManager {
 public:
  // Takes the application URI's namespace (adding it when the table lacks it) as its own. The
  // other managers are found through each request's server context.
  DiagnosticsNodeManager(tarnwick_types::NamespaceMap& namespaces, std::string_view application_uri);

  std::uint16_t namespace_index() const { return namespace_index_; }

  // Index 0 only when the namespace table was full: then the manager serves nothing rather than
  // claim the standard namespace.
  bool owns_node(const NodeId& id) const override { return *owns_namespace(id.namespace_index); }
  std::optional<bool> owns_namespace(std::uint16_t ns) const override {
    return namespace_index_ != 0 && ns == namespace_index_;
  }
  std::string_view name() const override { return "diagnostics"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext& ctx) const override;

  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& type_tree, ServerContext context) override;
  asio::awaitable<void> resolve_external_references(const RequestContext& ctx,
                                                    Items<ExternalReferenceRequest> items) override;
  asio::awaitable<OpResult> read(const RequestContext& ctx, double max_age, tarnwick_types::TimestampsToReturn,
                                 Items<ReadOperation> items) override;
  bool reads_now() const override { return true; }
  OpResult read_now(const RequestContext& ctx, double max_age, tarnwick_types::TimestampsToReturn,
                    Items<ReadOperation> items) override;
  asio::awaitable<OpResult> browse(const RequestContext& ctx, Items<BrowseNode> nodes) override;
  asio::awaitable<OpResult> translate_browse_paths_to_node_ids(const RequestContext& ctx,
                                                              Items<BrowsePathItem> items) override;

  // The metadata is read-only, has no history and takes no monitored items; a node this
  // manager does not hold is unknown to each of these services all the same.
  asio::awaitable<OpResult> write(const RequestContext& ctx, Items<WriteOperation> items) override;
  asio::awaitable<OpResult> call(const RequestContext& ctx, Items<CallOperation> items) override;
  asio::awaitable<OpResult> create_monitored_items(const RequestContext& ctx, Items<CreateMonitoredItem> items) override;
  asio::awaitable<OpResult> history_read_raw_modified(const RequestContext& ctx,
                                                      const tarnwick_types::ReadRawModifiedDetails&,
                                                      Items<HistoryReadOperation> items,
                                                      tarnwick_types::TimestampsToReturn) override;
  asio::awaitable<OpResult> history_read_processed(const RequestContext& ctx, const tarnwick_types::ReadProcessedDetails&,
                                                   Items<HistoryReadOperation> items,
                                                   tarnwick_types::TimestampsToReturn) override;
  asio::awaitable<OpResult> history_read_at_time(const RequestContext& ctx, const tarnwick_types::ReadAtTimeDetails&,
                                                 Items<HistoryReadOperation> items,
                                                 tarnwick_types::TimestampsToReturn) override;
  asio::awaitable<OpResult> history_read_events(const RequestContext& ctx, const tarnwick_types::ReadEventDetails&,
                                                Items<HistoryReadOperation> items,
                                                tarnwick_types::TimestampsToReturn) override;
  asio::awaitable<OpResult> history_read_annotations(const RequestContext& ctx,
                                                     const tarnwick_types::ReadAnnotationDataDetails&,
                                                     Items<HistoryReadOperation> items,
                                                     tarnwick_types::TimestampsToReturn) override;
  asio::awaitable<OpResult> history_update(const RequestContext& ctx, Items<HistoryUpdateOperation> items) override;

 private:
  NamespaceRecords gather(const RequestContext& ctx) const;
  // Whether `id` is a node of this manager: the metadata object of a namespace some manager
  // serves, or one of its properties.
  bool holds(const NamespaceRecords& records, const NodeId& id) const;
  // Each item: BadNodeIdUnknown for a node this manager does not hold, `held` for one it does.
  template <class Item>
  OpResult answer_by_node(const RequestContext& ctx, Items<Item> items, StatusCode held) const;

  std::string application_uri_;
  std::uint16_t namespace_index_ = 0;
};

}  // namespace tarnwick_server

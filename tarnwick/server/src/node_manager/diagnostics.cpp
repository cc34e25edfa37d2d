// The namespace metadata nodes: their identifiers, their references and their attributes, all
// worked out from the namespace records on each call.

#include "tarnwick/server/node_manager/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "lumvar/log.hpp"
#include "node_manager/reference_types.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

namespace {

// Presents each namespace known to the server as a metadata object with ten property variables,
// without storing a node. An opaque identifier spells out the namespace URI and optional property
// name, so a node is found again by decoding its identifier and looking the URI up. Each service
// call first gathers a fresh map of records keyed by URI, then answers every item from that one
// map. Browsing and path translation share one routine that builds candidate references, and each
// caller applies its own filter to them. Services that these nodes don't support still tell a
// known node from an unknown one in the status they give.
constexpr std::string_view kDiagnosticsTarget = "tarnwick_server::node_manager::diagnostics";

// These four are numeric identifiers in namespace 0, and are paired with that index wherever a
// NodeId is built from them. The folder is the one node outside this manager's own namespace whose
// references are answered here.
constexpr std::uint32_t kNamespacesFolder = 11715;
constexpr std::uint32_t kNamespacesType = 11645;
constexpr std::uint32_t kNamespaceMetadataType = 11616;
constexpr std::uint32_t kPropertyType = 68;

// In browse order.
constexpr std::array<std::string_view, 10> kProperties = {
    "DefaultAccessRestrictions", "DefaultRolePermissions", "DefaultUserRolePermissions", "IsNamespaceSubset",
    "NamespacePublicationDate",  "NamespaceUri",           "NamespaceVersion",           "StaticNodeIdTypes",
    "StaticNumericNodeIdRange",  "StaticStringNodeIdPattern"};

// Must agree with property_value: a name listed here is announced with value rank 1 and one array
// dimension, so its value has to be an array, or empty.
bool is_list_property(std::string_view p) {
  return p == "StaticNodeIdTypes" || p == "StaticNumericNodeIdRange" || p == "DefaultRolePermissions" ||
         p == "DefaultUserRolePermissions";
}

// ---- Identifier bytes ----

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest group first, and the top bit is set while more follow. 300
  // gives 0xAC 0x02: the low group 0x2C with the top bit added, then the remaining 2. The do-while
  // makes zero come out as one 0x00 byte instead of nothing.
  do {
    std::uint8_t b = v & 0x7FU;
    v >>= 7;
    if (v != 0) b |= 0x80U;
    out.push_back(b);
  } while (v != 0);
}

// The length counts bytes, not characters, and comes first so that the reader knows where the text
// stops without a terminator.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Walks the identifier bytes from front to back with bounds checks. A failed read gives nullopt
// but may already have moved the position, so the caller has to give up on the whole identifier
// instead of trying another read.
class Reader {
 public:
  // Holds only a view: the bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // At most `max_bytes` groups; the last allowed group may not carry bits past `bits`.
  std::optional<std::uint64_t> varint(std::size_t max_bytes, unsigned bits) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < max_bytes; ++i) {
      if (pos_ >= bytes_.size()) return std::nullopt;
      const std::uint8_t b = bytes_[pos_++];
      const unsigned shift = static_cast<unsigned>(7 * i);
      const std::uint64_t group = b & 0x7FU;
      // Refuses set bits that the target width can't hold, rather than dropping them. With 32
      // bits, the fifth group has shift 28 and may use only its low four bits, so group >> 4 must
      // be zero; with 64 bits, the tenth group has shift 63 and may use only one.
      if (shift + 7 > bits && (group >> (bits - shift)) != 0) return std::nullopt;
      v |= group << shift;
      if (!(b & 0x80U)) return v;
    }
    // The last permitted byte still announced another one, so the number is too long.
    return std::nullopt;
  }

  std::optional<std::string> text() {
    auto len = varint(10, 64);
    // The length is compared with what is left rather than added to the position, because a huge
    // length could wrap the sum around. The subtraction can't go below zero, as pos_ never passes
    // the end.
    if (!len || *len > bytes_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    // The bytes are rejected as a whole if they aren't valid UTF-8, so a decoded URI or property
    // name is well-formed text.
    if (utf8_error(s)) return std::nullopt;
    return s;
  }

  std::optional<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_++];
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// ---- Descriptions and references ----

ReferenceDescription reference_to(const NodeDescription& d, const NodeId& type, bool forward) {
  ReferenceDescription r;
  r.reference_type_id = type;
  r.is_forward = forward;
  r.node_id = d.node_id;
  r.browse_name = d.browse_name;
  r.display_name = d.display_name;
  r.node_class = d.node_class;
  r.type_definition = d.type_definition;
  return r;
}

// Describes a namespace 0 node from constants, so that a reference to it can be filled in without
// asking the manager that owns it. Type nodes are passed without a type definition, and the field
// then keeps its default.
NodeDescription standard_node(std::uint32_t id, std::string_view name, NodeClass cls,
                              std::optional<std::uint32_t> type_definition = std::nullopt) {
  NodeDescription d;
  d.node_id = ExpandedNodeId(NodeId(0, id));
  d.browse_name = QualifiedName(0, UAString(name));
  d.display_name = LocalizedText(name);
  d.node_class = cls;
  if (type_definition) d.type_definition = ExpandedNodeId(NodeId(0, *type_definition));
  return d;
}

bool forward_wanted(BrowseDirection d) { return d == BrowseDirection::Forward || d == BrowseDirection::Both; }
bool inverse_wanted(BrowseDirection d) { return d == BrowseDirection::Inverse || d == BrowseDirection::Both; }

// The references of one browse node that belong to this manager, in browse order. The status
// turns Good only for a node this manager knows.
std::vector<ReferenceDescription> references_of(BrowseNode& node, const NamespaceRecords& records,
                                                const tarnwick_nodes::TypeTree& tree, std::uint16_t own_ns) {
  // These are candidates, not the final answer: some branches below don't test the reference type
  // or the node class. The callers filter them, browse through add_reference and path translation
  // through allows_reference.
  std::vector<ReferenceDescription> out;
  const auto direction = node.browse_direction;
  if (node.node_id.namespace_index == 0) {
    // For the folder only the forward component references are added, and the node's status is
    // left as it came, since the folder belongs to another manager.
    if (node.node_id != NodeId(0, kNamespacesFolder) || !forward_wanted(direction) ||
        !node.allows_reference_type(tree, kHasComponent))
      return out;
    for (const auto& [uri, record] : records) {
      // Namespace 0 gets no reference from the folder, though its metadata object can still be
      // looked up by identifier if a record for it was gathered.
      if (record.namespace_index == 0) continue;
      out.push_back(reference_to(metadata_object_description(record, own_ns), kHasComponent, true));
    }
    return out;
  }
  if (node.node_id.namespace_index != own_ns) return out;
  auto key = parse_diagnostics_node_id(node.node_id);
  if (!key) {
    // An identifier in this namespace that can't be decoded is marked unknown here. One that
    // decodes but names an absent namespace or property leaves with its status unchanged.
    node.status = StatusCode::BadNodeIdUnknown;
    return out;
  }
  const NamespaceRecord* record = find_namespace_entry(records, key->namespace_uri);
  if (!record || (key->property && !is_metadata_property(*key->property))) return out;
  node.status = StatusCode::Good;
  if (!key->property) {
    if (forward_wanted(direction)) {
      // A mask of zero means no restriction on node class. Testing for variables up front spares
      // building ten descriptions, each with an encoded identifier, when the filter would drop
      // them.
      const bool variables = node.node_class_mask == 0 || (node.node_class_mask & static_cast<std::uint32_t>(NodeClass::Variable));
      if (variables && node.allows_reference_type(tree, kHasProperty)) {
        for (auto p : kProperties)
          out.push_back(reference_to(metadata_property_description(*record, p, own_ns), kHasProperty, true));
      }
      if (node.allows_reference_type(tree, kHasTypeDefinition)) {
        out.push_back(reference_to(standard_node(kNamespaceMetadataType, "NamespaceMetadataType", NodeClass::ObjectType),
                                   kHasTypeDefinition, true));
      }
    }
    if (inverse_wanted(direction)) {
      // The inverse of the reference the folder branch gives, so the two must use the same
      // reference type for browsing to agree in both directions.
      out.push_back(reference_to(standard_node(kNamespacesFolder, "Namespaces", NodeClass::Object, kNamespacesType),
                                 kHasComponent, false));
    }
    return out;
  }
  if (forward_wanted(direction)) {
    out.push_back(reference_to(standard_node(kPropertyType, "PropertyType", NodeClass::VariableType),
                               kHasTypeDefinition, true));
  }
  if (inverse_wanted(direction)) {
    // Leads from a property back to the object it belongs to, found through the URI they share in
    // their identifiers.
    out.push_back(reference_to(metadata_object_description(*record, own_ns), kHasProperty, false));
  }
  return out;
}

// ---- Attribute values ----

Variant role_permissions(const std::vector<RolePermissionType>& list) {
  std::vector<ExtensionObject> objects;
  objects.reserve(list.size());
  for (const auto& r : list) objects.push_back(ExtensionObject::from(r));
  return Variant::from_extension_objects(std::move(objects));
}

// The property's value: Empty where the record leaves the item out.
Variant property_value(const NamespaceRecord& r, std::string_view p) {
  if (p == "NamespaceUri") return Variant(r.namespace_uri);
  if (p == "NamespaceVersion") return r.namespace_version ? Variant(*r.namespace_version) : Variant();
  if (p == "NamespacePublicationDate")
    return r.namespace_publication_date ? Variant(*r.namespace_publication_date) : Variant();
  if (p == "IsNamespaceSubset") return r.is_namespace_subset ? Variant(*r.is_namespace_subset) : Variant();
  if (p == "StaticNodeIdTypes") {
    if (!r.static_node_id_types) return Variant();
    std::vector<std::uint8_t> bytes;
    // Each element is narrowed to one byte, so the value travels as a byte array: a stored 3 goes
    // out as the byte 3.
    for (auto t : *r.static_node_id_types) bytes.push_back(static_cast<std::uint8_t>(t));
    return Variant(Array(std::move(bytes)));
  }
  if (p == "StaticNumericNodeIdRange") {
    if (!r.static_numeric_node_id_range) return Variant();
    std::vector<UAString> texts;
    for (const auto& range : *r.static_numeric_node_id_range) texts.push_back(range.to_text());
    return Variant(Array(std::move(texts)));
  }
  if (p == "StaticStringNodeIdPattern")
    return r.static_string_node_id_pattern ? Variant(*r.static_string_node_id_pattern) : Variant();
  if (p == "DefaultRolePermissions")
    return r.default_role_permissions ? role_permissions(*r.default_role_permissions) : Variant();
  if (p == "DefaultUserRolePermissions")
    return r.default_user_role_permissions ? role_permissions(*r.default_user_role_permissions) : Variant();
  // DefaultAccessRestrictions: the bits travel as Int16.
  return Variant(static_cast<std::int16_t>(r.default_access_restrictions));
}

// NamespaceUri, NamespaceVersion and StaticStringNodeIdPattern match no test and take the final
// 12. The result is a numeric identifier in namespace 0.
std::uint32_t property_data_type(std::string_view p) {
  if (p == "NamespacePublicationDate") return 13;
  if (p == "IsNamespaceSubset") return 1;
  if (p == "StaticNodeIdTypes") return 256;
  if (p == "StaticNumericNodeIdRange") return 291;
  if (p == "DefaultRolePermissions" || p == "DefaultUserRolePermissions") return 96;
  if (p == "DefaultAccessRestrictions") return 95;
  return 12;
}

// The attribute of an object (no property) or of a property; a status for one it lacks.
std::expected<Variant, StatusCode> attribute_value(const NamespaceRecord& record, const DiagnosticsNodeKey& key,
                                                   const NodeId& id, AttributeId attribute, std::uint16_t own_ns) {
  // The attributes are settled in three steps: those that objects and properties share, then the
  // object's own, then the variable's own. An attribute that none of the steps covers gives
  // BadAttributeIdInvalid. The key must come from held_node, so that its property name is known to
  // be valid.
  const bool object = !key.property;
  switch (attribute) {
    case AttributeId::NodeId: return Variant(id);
    case AttributeId::NodeClass:
      return Variant(static_cast<std::int32_t>(object ? NodeClass::Object : NodeClass::Variable));
    case AttributeId::BrowseName:
      return Variant(object ? metadata_object_description(record, own_ns).browse_name
                            : QualifiedName(0, UAString(*key.property)));
    case AttributeId::DisplayName:
      return Variant(LocalizedText(object ? std::string_view(record.namespace_uri) : std::string_view(*key.property)));
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask: return Variant(std::uint32_t{0});
    default: break;
  }
  if (object) {
    if (attribute == AttributeId::EventNotifier) return Variant(std::uint8_t{0});
    return std::unexpected(StatusCode::BadAttributeIdInvalid);
  }
  const std::string_view p = *key.property;
  const bool list = is_list_property(p);
  switch (attribute) {
    case AttributeId::Value: return property_value(record, p);
    case AttributeId::DataType: return Variant(NodeId(0, property_data_type(p)));
    case AttributeId::ValueRank: return Variant(std::int32_t{list ? 1 : -1});
    case AttributeId::ArrayDimensions:
      // A single dimension of 0 goes with the value rank of 1 and sets no fixed length. Scalars
      // have no dimensions, so they give an empty value, not an error.
      return list ? Variant(Array(std::vector<std::uint32_t>{0})) : Variant();
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel: return Variant(std::uint8_t{1});
    case AttributeId::MinimumSamplingInterval: return Variant(0.0);
    case AttributeId::Historizing: return Variant(false);
    case AttributeId::AccessLevelEx: return Variant(std::uint32_t{1});
    default: return std::unexpected(StatusCode::BadAttributeIdInvalid);
  }
}

}  // namespace

// ---- Public helpers ----

NodeId diagnostics_node_id(const DiagnosticsNodeKey& key, std::uint16_t ns) {
  std::vector<std::uint8_t> bytes;
  put_varint(bytes, 0);
  put_text(bytes, key.namespace_uri);
  if (key.property) {
    bytes.push_back(1);
    put_text(bytes, *key.property);
  } else {
    bytes.push_back(0);
  }
  return NodeId(ns, Identifier(ByteString(std::move(bytes))));
}

// Reverses diagnostics_node_id. It looks at the identifier alone: the namespace index, and whether
// the URI and property exist, are for the caller to check. An identifier that isn't opaque, is
// null or is cut short gives nullopt.
std::optional<DiagnosticsNodeKey> parse_diagnostics_node_id(const NodeId& id) {
  const ByteString* opaque = id.identifier.byte_string();
  if (!opaque || opaque->is_null()) return std::nullopt;
  Reader in(opaque->view());
  auto kind = in.varint(5, 32);
  if (!kind || *kind != 0) return std::nullopt;
  auto uri = in.text();
  if (!uri) return std::nullopt;
  auto option = in.byte();
  // The flag byte may only be 0 or 1; another value is refused rather than read as "present".
  if (!option || *option > 1) return std::nullopt;
  DiagnosticsNodeKey key{std::move(*uri), std::nullopt};
  if (*option == 1) {
    auto property = in.text();
    if (!property) return std::nullopt;
    key.property = std::move(*property);
  }
  return key;
}

bool is_metadata_property(std::string_view name) {
  for (auto p : kProperties) {
    if (p == name) return true;
  }
  return false;
}

// The pointer leads into the map passed in, so it is good only while that map lives and the entry
// stays in it. A URI without a record gives null.
const NamespaceRecord* find_namespace_entry(const NamespaceRecords& records, std::string_view uri) {
  auto it = records.find(std::string(uri));
  return it == records.end() ? nullptr : &it->second;
}

namespace {

// The node's key and its namespace's record when the node exists here: a namespace's metadata
// object or one of its properties.
struct HeldNode {
  DiagnosticsNodeKey key;
  const NamespaceRecord* record;
};
std::optional<HeldNode> held_node(const NamespaceRecords& records, const NodeId& id) {
  auto key = parse_diagnostics_node_id(id);
  const NamespaceRecord* record = key ? find_namespace_entry(records, key->namespace_uri) : nullptr;
  if (!record || (key->property && !is_metadata_property(*key->property))) return std::nullopt;
  // Moving the key is harmless to the record pointer, which points into the map and not into the
  // key.
  return HeldNode{std::move(*key), record};
}

}  // namespace

// Two namespace indexes meet here. With own_ns 1 and a record whose index is 4, the node id is in
// namespace 1, but the browse name is 4:uri, so a client's path has to use index 4 to match it.
NodeDescription metadata_object_description(const NamespaceRecord& record, std::uint16_t own_ns) {
  NodeDescription d;
  d.node_id = ExpandedNodeId(diagnostics_node_id({record.namespace_uri, std::nullopt}, own_ns));
  d.browse_name = QualifiedName(record.namespace_index, UAString(record.namespace_uri));
  d.display_name = LocalizedText(std::string_view(record.namespace_uri));
  d.node_class = NodeClass::Object;
  d.type_definition = ExpandedNodeId(NodeId(0, kNamespaceMetadataType));
  return d;
}

// The browse name is in namespace 0, whatever namespace the metadata is about. The URI in the
// identifier is what keeps the same property of two namespaces apart.
NodeDescription metadata_property_description(const NamespaceRecord& record, std::string_view property,
                                              std::uint16_t own_ns) {
  NodeDescription d;
  d.node_id = ExpandedNodeId(diagnostics_node_id({record.namespace_uri, std::string(property)}, own_ns));
  d.browse_name = QualifiedName(0, UAString(property));
  d.display_name = LocalizedText(property);
  d.node_class = NodeClass::Variable;
  d.type_definition = ExpandedNodeId(NodeId(0, kPropertyType));
  return d;
}

// ---- The manager ----

DiagnosticsNodeManager::DiagnosticsNodeManager(NamespaceMap& namespaces, std::string_view application_uri)
    : application_uri_(application_uri),
      namespace_index_(namespaces.add_namespace(application_uri).value_or(0)) {}

// Describes just this manager's own namespace, the same for every user, which is why the context
// has no name. Fields not set here keep their defaults, and optional ones left unset are read as
// properties with an empty value.
std::vector<NamespaceRecord> DiagnosticsNodeManager::namespaces_for_user(const RequestContext&) const {
  NamespaceRecord r;
  r.namespace_uri = application_uri_;
  r.namespace_index = namespace_index_;
  r.static_node_id_types = std::vector<std::uint32_t>{3};
  r.is_namespace_subset = false;
  return {r};
}

NamespaceRecords DiagnosticsNodeManager::gather(const RequestContext& ctx) const {
  NamespaceRecords records;
  // The locked pointer is held until the function returns, so the manager list can't go away while
  // it is being asked.
  auto managers = ctx.server().node_managers.lock();
  // A context made without the server's list (a test's) still sees this manager's namespace.
  std::vector<NamespaceRecord> all = managers ? node_managers_namespaces(*managers, ctx) : namespaces_for_user(ctx);
  for (auto& r : all) {
    std::string uri = r.namespace_uri;
    // The URI was copied beforehand because the record that holds it is moved in this same call.
    // If two managers report the same URI, the later record replaces the earlier one.
    records.insert_or_assign(std::move(uri), std::move(r));
  }
  return records;
}

bool DiagnosticsNodeManager::holds(const NamespaceRecords& records, const NodeId& id) const {
  return owns_node(id) && held_node(records, id);
}

namespace {

// These overloads give answer_by_node one way to reach the node id, which a monitored item keeps
// one level deeper than the other operations do.
const NodeId& target_of(const WriteOperation& op) { return op.node_id; }
const NodeId& target_of(const HistoryReadOperation& op) { return op.node_id; }
const NodeId& target_of(const HistoryUpdateOperation& op) { return op.node_id; }
const NodeId& target_of(const CreateMonitoredItem& item) { return item.item_to_monitor.node_id; }

}  // namespace

// Puts a status on each item: the one in held for a node that exists here, BadNodeIdUnknown
// otherwise. The operation as a whole still succeeds, so callers must look at the items.
template <class Item>
OpResult DiagnosticsNodeManager::answer_by_node(const RequestContext& ctx, Items<Item> items, StatusCode held) const {
  const auto records = gather(ctx);
  for (auto* item : items) item->status = holds(records, target_of(*item)) ? held : StatusCode::BadNodeIdUnknown;
  return OpResult{};
}

asio::awaitable<OpResult> DiagnosticsNodeManager::write(const RequestContext& ctx, Items<WriteOperation> items) {
  co_return answer_by_node(ctx, items, StatusCode::BadNotWritable);
}

asio::awaitable<OpResult> DiagnosticsNodeManager::call(const RequestContext& ctx, Items<CallOperation> items) {
  const auto records = gather(ctx);
  for (auto* op : items) {
    // None of these nodes is a method. An object of another namespace is its owner's to know.
    op->status = owns_node(op->object_id) && !holds(records, op->object_id) ? StatusCode::BadNodeIdUnknown
                                                                             : StatusCode::BadMethodInvalid;
  }
  co_return OpResult{};
}

// The metadata changes only when the server's namespaces do, which is nothing to sample: the
// items of known nodes are refused as before, unknown ones are unknown.
asio::awaitable<OpResult> DiagnosticsNodeManager::create_monitored_items(const RequestContext& ctx,
                                                                         Items<CreateMonitoredItem> items) {
  co_return answer_by_node(ctx, items, StatusCode::BadServiceUnsupported);
}

// The history calls leave their details and timestamps unnamed because the answer depends only on
// whether the node exists.
asio::awaitable<OpResult> DiagnosticsNodeManager::history_read_raw_modified(const RequestContext& ctx,
                                                                            const ReadRawModifiedDetails&,
                                                                            Items<HistoryReadOperation> items,
                                                                            TimestampsToReturn) {
  co_return answer_by_node(ctx, items, StatusCode::BadHistoryOperationUnsupported);
}

asio::awaitable<OpResult> DiagnosticsNodeManager::history_read_processed(const RequestContext& ctx,
                                                                         const ReadProcessedDetails&,
                                                                         Items<HistoryReadOperation> items,
                                                                         TimestampsToReturn) {
  co_return answer_by_node(ctx, items, StatusCode::BadHistoryOperationUnsupported);
}

asio::awaitable<OpResult> DiagnosticsNodeManager::history_read_at_time(const RequestContext& ctx,
                                                                       const ReadAtTimeDetails&,
                                                                       Items<HistoryReadOperation> items,
                                                                       TimestampsToReturn) {
  co_return answer_by_node(ctx, items, StatusCode::BadHistoryOperationUnsupported);
}

asio::awaitable<OpResult> DiagnosticsNodeManager::history_read_events(const RequestContext& ctx, const ReadEventDetails&,
                                                                      Items<HistoryReadOperation> items,
                                                                      TimestampsToReturn) {
  co_return answer_by_node(ctx, items, StatusCode::BadHistoryOperationUnsupported);
}

asio::awaitable<OpResult> DiagnosticsNodeManager::history_read_annotations(const RequestContext& ctx,
                                                                           const ReadAnnotationDataDetails&,
                                                                           Items<HistoryReadOperation> items,
                                                                           TimestampsToReturn) {
  co_return answer_by_node(ctx, items, StatusCode::BadHistoryOperationUnsupported);
}

asio::awaitable<OpResult> DiagnosticsNodeManager::history_update(const RequestContext& ctx,
                                                                 Items<HistoryUpdateOperation> items) {
  co_return answer_by_node(ctx, items, StatusCode::BadHistoryOperationUnsupported);
}

// These nodes take no monitored items, so there is nothing to sample and no sampling task to
// start.
asio::awaitable<void> DiagnosticsNodeManager::init(tarnwick_nodes::DefaultTypeTree&, ServerContext) { co_return; }

asio::awaitable<void> DiagnosticsNodeManager::resolve_external_references(const RequestContext& ctx,
                                                                          Items<ExternalReferenceRequest> items) {
  // Filled on the first request that decodes and lies in this namespace, so a batch with none of
  // those gathers nothing. Requests that find no node keep their result untouched.
  std::optional<NamespaceRecords> records;
  for (auto* request : items) {
    auto key = parse_diagnostics_node_id(request->node_id);
    if (!key || request->node_id.namespace_index != namespace_index_) continue;
    if (!records) records = gather(ctx);
    const NamespaceRecord* record = find_namespace_entry(*records, key->namespace_uri);
    if (!record) continue;
    if (!key->property) {
      request->result = metadata_object_description(*record, namespace_index_);
    } else if (is_metadata_property(*key->property)) {
      request->result = metadata_property_description(*record, *key->property, namespace_index_);
    }
  }
  co_return;
}

asio::awaitable<OpResult> DiagnosticsNodeManager::read(const RequestContext& ctx, double max_age,
                                                       tarnwick_types::TimestampsToReturn timestamps,
                                                       Items<ReadOperation> items) {
  co_return read_now(ctx, max_age, timestamps, items);
}

// Does the whole read without suspending; read only wraps it. The maximum age and the timestamps
// choice have no effect, since values are worked out anew and both timestamps are set.
OpResult DiagnosticsNodeManager::read_now(const RequestContext& ctx, double, tarnwick_types::TimestampsToReturn,
                                          Items<ReadOperation> items) {
  const auto records = gather(ctx);
  // Values carry the server's start time, or the current time if the context has no server info.
  // It is taken once, so all values in a batch share one timestamp.
  const DateTime started = ctx.server().info ? ctx.server().info->status.start_time() : DateTime::now();
  for (auto* item : items) {
    if (!item->target) continue;
    const NodeId& id = item->target->node_id;
    const auto held = held_node(records, id);
    if (!held) {
      item->set_error(StatusCode::BadNodeIdUnknown);
      continue;
    }
    auto value = attribute_value(*held->record, held->key, id, item->target->attribute_id, namespace_index_);
    if (!value) {
      item->set_error(value.error());
      continue;
    }
    DataValue dv;
    // An empty variant leaves the value unset but the read still succeeds, as for a property that
    // the record leaves out.
    if (!value->is_empty()) dv.value = std::move(*value);
    dv.source_timestamp = started;
    dv.server_timestamp = started;
    item->result = std::move(dv);
  }
  return OpResult{};
}

asio::awaitable<OpResult> DiagnosticsNodeManager::browse(const RequestContext& ctx, Items<BrowseNode> nodes) {
  const auto records = gather(ctx);
  const auto tree_view = ctx.type_tree_for_user();
  // The reference borrows from tree_view, which therefore has to stay in scope for the whole loop.
  const tarnwick_nodes::TypeTree& tree = *tree_view;
  for (BrowseNode* node : nodes) {
    auto input = std::move(node->input_continuation_point);
    if (auto* resumed = continuation_as<OverflowReferences>(input)) {
      node->take_from(*resumed);
      // The resumed state sits inside input, so handing input back carries along whatever
      // take_from left over. The references aren't worked out again: a continued browse goes on
      // with those found by the first call, even if the namespaces have changed since.
      if (!resumed->empty()) node->next_continuation_point = std::move(input);
      continue;
    }
    // A state of another kind is not this manager's: the node is browsed afresh.
    const auto begun = node->begin();
    auto overflow = std::make_unique<OverflowReferences>();
    for (auto& d : references_of(*node, records, tree, namespace_index_)) {
      // Only references refused for lack of room are kept for later. With 10 matching references
      // and room for 4, the last 6 go to the overflow, in browse order.
      if (node->add_reference(tree, d) == AddReferenceResult::Full) overflow->push_back(std::move(d));
    }
    node->keep_overflow(std::move(overflow), begun);
  }
  co_return OpResult{};
}

asio::awaitable<OpResult> DiagnosticsNodeManager::translate_browse_paths_to_node_ids(const RequestContext& ctx,
                                                                                    Items<BrowsePathItem> items) {
  // Paths lead on here only from the Namespaces folder and this manager's own nodes. A path is
  // handed over at every element, so a batch of neither costs nothing, not even the records.
  const bool any_here = std::any_of(items.begin(), items.end(), [&](const BrowsePathItem* item) {
    return item->node == NodeId(0, kNamespacesFolder) || owns_node(item->node);
  });
  if (!any_here) co_return OpResult{};
  const auto records = gather(ctx);
  const auto tree_view = ctx.type_tree_for_user();
  const tarnwick_nodes::TypeTree& tree = *tree_view;
  // Both the index and the text must match, so 1:NamespaceUri doesn't find the property, whose
  // name is in namespace 0.
  auto same_name = [](const QualifiedName& a, const QualifiedName& b) {
    return a.namespace_index == b.namespace_index && a.name == b.name;
  };
  for (BrowsePathItem* item : items) {
    if (item->unmatched_browse_name) {
      // A node another manager reached as an external target: it counts once its name matches.
      auto key = owns_node(item->node) ? parse_diagnostics_node_id(item->node) : std::nullopt;
      const NamespaceRecord* record = key ? find_namespace_entry(records, key->namespace_uri) : nullptr;
      if (!record) continue;
      QualifiedName name;
      if (!key->property) {
        name = metadata_object_description(*record, namespace_index_).browse_name;
      } else if (is_metadata_property(*key->property)) {
        name = QualifiedName(0, UAString(*key->property));
      } else {
        continue;
      }
      if (!same_name(name, *item->unmatched_browse_name)) continue;
      // Clearing the name and setting the index claims the node for this manager; from here on the
      // path is followed as for a node it was given directly.
      item->unmatched_browse_name.reset();
      item->node_manager_index = ctx.node_manager_index;
    }
    // The path is followed one element at a time: the frontier holds the nodes reached so far, and
    // each element replaces it with the matching targets owned here. Starting at depth 0 on the
    // folder, a metadata object is a result at depth 1 and its property at depth 2.
    std::vector<NodeId> frontier{item->node};
    std::size_t depth = item->depth;
    for (const auto& element : item->path_elements()) {
      ++depth;
      std::vector<NodeId> next;
      std::unordered_set<NodeId> seen;
      for (const NodeId& from : frontier) {
        BrowseNode probe;
        probe.node_id = from;
        probe.reference_type_id = element.reference_type_id;
        probe.include_subtypes = element.include_subtypes;
        probe.browse_direction = element.is_inverse ? BrowseDirection::Inverse : BrowseDirection::Forward;
        probe.result_mask = browse_mask::kAll;
        // The probe is never filled with references, so its limit is lifted and only its filter
        // fields matter.
        probe.max_references = std::numeric_limits<std::size_t>::max();
        auto references = references_of(probe, records, tree, namespace_index_);
        // A refused charge ends the work on this element, but targets already put in next are
        // still followed through the rest of the path.
        if (!item->charge(references.size())) break;
        for (auto& d : references) {
          if (!probe.allows_reference(tree, d) || !same_name(d.browse_name, element.target_name)) continue;
          NodeId target = d.node_id.node_id;
          // Several frontier nodes can lead to the same target, which must count once per element.
          // The set is new for each element, so a path may come back to a node it left earlier.
          if (!seen.insert(target).second) continue;
          if (owns_node(target)) {
            // The result is added before the move on the next line, which leaves target without
            // its value.
            item->add_result(target, depth);
            next.push_back(std::move(target));
          } else {
            // A standard node: its owner goes on from there, once it has checked the name.
            item->add_result(std::move(target), depth, element.target_name);
          }
        }
      }
      frontier = std::move(next);
      if (frontier.empty()) break;
    }
  }
  co_return OpResult{};
}

}  // namespace tarnwick_server

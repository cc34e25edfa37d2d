#pragma once
// The per-operation records the services lend to node managers. A manager reads the request
// side of each record and writes its answer side; it keeps no reference after the call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/ids.hpp"
#include "tarnwick/types/numeric_range.hpp"
#include "tarnwick/types/variant.hpp"

namespace tarnwick_nodes {
class TypeTree;
}

namespace tarnwick_server {

using tarnwick_types::AttributeId;
using tarnwick_types::DataValue;
using tarnwick_types::DiagnosticInfo;
using tarnwick_types::ExpandedNodeId;
using tarnwick_types::LocalizedText;
using tarnwick_types::NodeClass;
using tarnwick_types::NodeId;
using tarnwick_types::NumericRange;
using tarnwick_types::QualifiedName;
using tarnwick_types::StatusCode;
using tarnwick_types::Variant;

// State a node manager or a service keeps behind a continuation point. Whoever takes one back
// recognises its own kind with `continuation_as`; anything else is refused, never cast blindly.
class ContinuationState {
 public:
  virtual ~ContinuationState() = default;
  // About what the state keeps in memory beyond its own record, so the server can bound what
  // kept points hold together.
  virtual std::size_t held_bytes() const { return 0; }
};
using ContinuationPoint = std::unique_ptr<ContinuationState>;

// About what kept references occupy in memory: each record and the texts and identifiers it owns.
std::size_t held_bytes(const std::deque<tarnwick_types::ReferenceDescription>& references);

template <class T>
T* continuation_as(const ContinuationPoint& point) {
  return point ? dynamic_cast<T*>(point.get()) : nullptr;
}

// ---- Read ----

// A ReadValueId that passed the service's checks.
struct ParsedReadValueId {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  NumericRange index_range;
  // Null for the default binary encoding.
  QualifiedName data_encoding;

  // BadAttributeIdInvalid for an attribute id outside the standard's; BadDataEncodingInvalid for
  // an unknown encoding name in namespace 0.
  static std::expected<ParsedReadValueId, StatusCode> parse(tarnwick_types::ReadValueId r);
};

struct ReadOperation {
  // User-provided so that a vector of records is not zero-filled before every field is set.
  ReadOperation() noexcept {}

  std::optional<ParsedReadValueId> target;
  DataValue result;
  // The operation's diagnostics, kept beside the records: a slot only when the request asks for
  // them (return_diagnostics not 0), null otherwise.
  std::optional<DiagnosticInfo>* diagnostic_info = nullptr;
  std::uint32_t return_diagnostics = 0;

  const NodeId& node_id() const;
  // Value absent, the status, the server timestamp now.
  void set_error(StatusCode status);
};

// ---- Write ----

struct WriteOperation {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  NumericRange index_range;
  DataValue value;
  StatusCode status = StatusCode::BadNodeIdUnknown;
  std::optional<DiagnosticInfo> diagnostic_info;
  std::uint32_t return_diagnostics = 0;
};

// ---- History ----

// The room a response has left for the values managers put in it, in encoded bytes. One per
// request, shared by its operations: a manager takes from it value by value and, at the first
// value that no longer fits, stops building and hands out a continuation point for the rest,
// so a read of everything costs no more than one response can carry. From then on the budget
// is spent for every operation, so each resumes where it stopped.
class ResponseBudget {
 public:
  // `bytes` 0: no bound.
  explicit ResponseBudget(std::size_t bytes) : left_(bytes), bounded_(bytes != 0) {}

  // Takes room for `value`; false, taking nothing and spending the budget, when it does not fit.
  bool take(const DataValue& value);
  bool take_bytes(std::size_t bytes);
  bool spent() const { return spent_; }
  // Spent before it took anything: not one value fits the response.
  bool nothing_fits() const { return spent_ && !taken_; }

 private:
  std::size_t left_;
  bool bounded_;
  bool spent_ = false;
  bool taken_ = false;
};

struct HistoryReadOperation {
  NodeId node_id;
  NumericRange index_range;
  QualifiedName data_encoding;
  std::optional<tarnwick_types::ExtensionObject> history_data;
  ContinuationPoint continuation_point_in;
  ContinuationPoint continuation_point_out;
  StatusCode status = StatusCode::BadNodeIdUnknown;
  // The request's room for values; null: unbounded. Lent with the record, like the record.
  ResponseBudget* budget = nullptr;
};

// A page of history as a HistoryReadOperation keeps it: as the bytes it encodes to. A page waits,
// as its answer, until the peer has taken what came before it, however slowly the peer reads or
// whether it reads at all; held as its values it would cost the heap some ten times what it sends
// (a DataValue against the twenty-odd bytes of a sampled double), several pages a connection.
tarnwick_types::ExtensionObject history_page(tarnwick_types::HistoryData page);
// The page `history_data` carries, for a reader in the server's own process (the client decodes it).
std::optional<tarnwick_types::HistoryData> history_page_of(const tarnwick_types::ExtensionObject& history_data);

struct HistoryUpdateOperation {
  // The decoded details (UpdateDataDetails, DeleteRawModifiedDetails, ...).
  tarnwick_types::ExtensionObject details;
  NodeId node_id;
  bool is_event = false;
  StatusCode status = StatusCode::BadNodeIdUnknown;
  std::vector<StatusCode> operation_results;
};

// ---- Call ----

struct CallOperation {
  NodeId object_id;
  NodeId method_id;
  std::vector<Variant> input_arguments;
  std::vector<StatusCode> input_argument_results;
  std::vector<Variant> output_arguments;
  StatusCode status = StatusCode::BadMethodInvalid;
  std::optional<DiagnosticInfo> diagnostic_info;
  std::uint32_t return_diagnostics = 0;

  tarnwick_types::CallMethodResult into_result() &&;
};

// ---- Browse ----

// A reference a manager found whose target another manager owns; described afterwards.
struct PendingExternalReference {
  ExpandedNodeId target;
  NodeId reference_type_id;
  bool is_forward = true;
};

// How the owning manager describes one node for a reference into its namespace.
struct NodeDescription {
  ExpandedNodeId node_id;
  ExpandedNodeId type_definition;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::Unspecified;
};

struct ExternalReferenceRequest {
  ExternalReferenceRequest(NodeId node, std::uint32_t mask) : node_id(std::move(node)), result_mask(mask) {}
  NodeId node_id;
  std::uint32_t result_mask = 0;
  std::optional<NodeDescription> result;
};

enum class AddReferenceResult : std::uint8_t { Added, Rejected, Full };

// About what one reference kept for a later page holds in memory.
std::size_t held_bytes(const tarnwick_types::ReferenceDescription& reference);

// References that did not fit into a result, kept in order for the next call, with what they
// hold: the point is weighed again after every page, and weighing them all each time made a
// browse's pages cost more the more pages came before.
class OverflowReferences final : public ContinuationState {
 public:
  void push_back(tarnwick_types::ReferenceDescription reference) {
    bytes_ += tarnwick_server::held_bytes(reference);
    references_.push_back(std::move(reference));
  }
  bool empty() const { return references_.empty(); }
  std::size_t size() const { return references_.size(); }
  const tarnwick_types::ReferenceDescription& front() const { return references_.front(); }
  tarnwick_types::ReferenceDescription pop_front() {
    auto reference = std::move(references_.front());
    references_.pop_front();
    bytes_ -= tarnwick_server::held_bytes(reference);
    return reference;
  }
  std::size_t held_bytes() const override { return bytes_; }

 private:
  std::deque<tarnwick_types::ReferenceDescription> references_;
  std::size_t bytes_ = 0;
};

// Resume at the recorded node manager as if browsing the node for the first time.
struct EmptyContinuationPoint final : ContinuationState {};

// The room one Browse or BrowseNext has for what it builds, shared by its nodes: what the answer
// may still carry (encoded bytes) and what the references its nodes still owe may hold behind
// their continuation points (bytes held, about). Once either is spent no node is begun: each
// waits behind a continuation point for the next call, so one small request naming a busy node
// many times builds one answer's worth, not all of them.
struct BrowseBudget {
  // 0: no bound.
  BrowseBudget(std::size_t answer_bytes, std::size_t kept_bytes) : answer(answer_bytes), kept(kept_bytes) {}
  ResponseBudget answer;
  ResponseBudget kept;
  bool spent() const { return answer.spent() || kept.spent(); }
};

namespace browse_mask {
inline constexpr std::uint32_t kReferenceType = 1;
inline constexpr std::uint32_t kIsForward = 2;
inline constexpr std::uint32_t kNodeClass = 4;
inline constexpr std::uint32_t kBrowseName = 8;
inline constexpr std::uint32_t kDisplayName = 16;
inline constexpr std::uint32_t kTypeDefinition = 32;
inline constexpr std::uint32_t kAll = 63;
}  // namespace browse_mask

class BrowseNode {
 public:
  BrowseNode() = default;
  // One node of a Browse request; masks are cut to their defined bits.
  static BrowseNode from_description(const tarnwick_types::BrowseDescription& d, std::size_t max_references,
                                     std::size_t input_index);

  std::vector<tarnwick_types::ReferenceDescription> references;
  std::vector<PendingExternalReference> external_references;
  NodeId node_id;
  NodeId reference_type_id;
  ContinuationPoint input_continuation_point;
  ContinuationPoint next_continuation_point;
  std::size_t max_references = 0;
  std::size_t input_index = 0;
  std::size_t start_node_manager = 0;
  tarnwick_types::BrowseDirection browse_direction = tarnwick_types::BrowseDirection::Forward;
  std::uint32_t node_class_mask = 0;
  std::uint32_t result_mask = 0;
  StatusCode status = StatusCode::BadNodeIdUnknown;
  bool include_subtypes = false;
  // The request's room, shared by its nodes; null: unbounded. Lent with the node.
  BrowseBudget* budget = nullptr;
  // Set by a manager that came to the node with the request's room spent: it did not browse the
  // node, which resumes at that manager in the next call with its input state.
  bool postponed = false;

  // As many references as the node may carry.
  bool at_limit() const { return references.size() >= max_references; }
  // No further reference goes in: the node is at its limit or the answer has no room left.
  bool is_full() const { return at_limit() || (budget && budget->answer.spent()); }
  std::size_t remaining() const { return is_full() ? 0 : max_references - references.size(); }
  // Called by a manager before it begins a node it handles: true, the node marked postponed,
  // when the request's room is spent. A node that only resumes what its point holds
  // (`begins` false) waits only for room in the answer: what it hands out makes its point smaller.
  bool postpone_if_spent(bool begins = true);
  // Moves references from the front of `queue` into the node while it has room.
  void take_from(std::deque<tarnwick_types::ReferenceDescription>& queue);
  void take_from(OverflowReferences& queue);
  // What the node held when a manager began it afresh.
  struct Begun {
    std::size_t references = 0;
    std::size_t external_references = 0;
  };
  Begun begin() const { return Begun{references.size(), external_references.size()}; }
  // Makes what did not fit the node's next continuation point (an empty queue is dropped),
  // counted against the request's room for what its nodes still owe. Where the room is spent by
  // other nodes already, the node takes back what the manager found since `begun` and is
  // postponed: it would hold more than can be stored.
  void keep_overflow(std::unique_ptr<OverflowReferences> overflow, Begun begun);

  // `tree` is the caller's read-locked view of the type tree.
  bool allows_reference_type(const tarnwick_nodes::TypeTree& tree, const NodeId& type) const;
  bool allows_reference(const tarnwick_nodes::TypeTree& tree,
                        const tarnwick_types::ReferenceDescription& d) const;
  // Filters, masks and adds a reference. On Full the masked description is handed back.
  AddReferenceResult add_reference(const tarnwick_nodes::TypeTree& tree,
                                   tarnwick_types::ReferenceDescription& d);
  void push_external_reference(PendingExternalReference r) { external_references.push_back(std::move(r)); }
  // Completes the external references from the owning managers' descriptions (targets nobody
  // described are dropped); what passes the filters but does not fit goes to the back of
  // `overflow`, in order.
  void finish_external_references(const tarnwick_nodes::TypeTree& tree,
                                  const std::unordered_map<NodeId, NodeDescription>& described,
                                  std::deque<tarnwick_types::ReferenceDescription>& overflow);

 private:
  // Room for `d`: below the limit, and the answer's budget (which takes its size) not spent.
  bool take_room(const tarnwick_types::ReferenceDescription& d);
};

// ---- TranslateBrowsePathsToNodeIds ----

struct BrowsePathResultElement {
  std::optional<QualifiedName> unmatched_browse_name;
  NodeId node;
  std::size_t depth = 0;
};

// What one TranslateBrowsePathsToNodeIds request may still cost the node managers together, in
// steps: a node handed to a manager is one, and so is every stored reference a walk passes over,
// whether it leads anywhere or not. All items of the request share it.
class PathWalkBudget {
 public:
  // 0: no bound.
  explicit PathWalkBudget(std::uint64_t steps) : left_(steps), bounded_(steps != 0) {}
  // Takes `steps`; false, and spent from then on, when they are more than is left.
  bool take(std::uint64_t steps) {
    if (bounded_ && !spent_) {
      if (steps > left_) {
        spent_ = true;
      } else {
        left_ -= steps;
      }
    }
    return !spent_;
  }
  bool spent() const { return spent_; }

 private:
  std::uint64_t left_;
  bool bounded_;
  bool spent_ = false;
};

// One node of a path and the element (or elements) to follow from it. The service hands each
// node a path reached to every manager with one element at a time, so that a node two managers
// reach is walked on once; a manager reports every node its walk reaches.
struct BrowsePathItem {
  std::vector<BrowsePathResultElement> results;
  std::optional<QualifiedName> unmatched_browse_name;
  NodeId node;
  // The rest of the path: a tail of the request's path.
  const tarnwick_types::RelativePathElement* path = nullptr;
  std::size_t path_len = 0;
  std::size_t input_index = 0;
  std::size_t depth = 0;
  std::size_t node_manager_index = std::numeric_limits<std::size_t>::max();
  StatusCode status;
  // The request's; absent, the walk is not bounded.
  PathWalkBudget* budget = nullptr;

  std::span<const tarnwick_types::RelativePathElement> path_elements() const { return {path, path_len}; }
  // Charges the request for `steps` a walk is about to take; false when it has spent what it
  // may cost, and the manager stops walking.
  bool charge(std::size_t steps) { return !budget || budget->take(steps); }
  void add_result(NodeId reached, std::size_t at_depth, std::optional<QualifiedName> unmatched = std::nullopt) {
    results.push_back({std::move(unmatched), std::move(reached), at_depth});
  }
};

// ---- RegisterNodes ----

struct RegisterNodeItem {
  NodeId node_id;
  bool registered = false;
};

// ---- Node management ----

// The attribute set of an AddNodes item, recognised by its body's type; empty (monostate) when
// the body is absent or of a type that is no attribute set.
using AddNodeAttributes =
    std::variant<std::monostate, tarnwick_types::ObjectAttributes, tarnwick_types::VariableAttributes,
                 tarnwick_types::MethodAttributes, tarnwick_types::ObjectTypeAttributes,
                 tarnwick_types::VariableTypeAttributes, tarnwick_types::ReferenceTypeAttributes,
                 tarnwick_types::DataTypeAttributes, tarnwick_types::ViewAttributes, tarnwick_types::GenericAttributes>;

// The node class an attribute set belongs to; nullopt for Generic and empty sets, which fit any.
std::optional<NodeClass> node_class_of(const AddNodeAttributes& attributes);

struct AddNodeItem {
  // `request.node_attributes` is left empty: its decoded form is `attributes`.
  tarnwick_types::AddNodesItem request;
  AddNodeAttributes attributes;
  NodeId result_node_id;
  StatusCode status = StatusCode::BadNotSupported;
  std::optional<DiagnosticInfo> diagnostic_info;
  std::uint32_t return_diagnostics = 0;
};

struct AddReferenceItem {
  tarnwick_types::AddReferencesItem request;
  StatusCode source_status = StatusCode::BadNotSupported;
  StatusCode target_status = StatusCode::BadNotSupported;
  std::optional<DiagnosticInfo> diagnostic_info;
  std::uint32_t return_diagnostics = 0;
};

struct DeleteNodeItem {
  NodeId node_id;
  bool delete_target_references = false;
  StatusCode status = StatusCode::BadNodeIdUnknown;
  std::optional<DiagnosticInfo> diagnostic_info;
  std::uint32_t return_diagnostics = 0;
};

struct DeleteReferenceItem {
  tarnwick_types::DeleteReferencesItem request;
  StatusCode source_status = StatusCode::BadNotSupported;
  StatusCode target_status = StatusCode::BadNotSupported;
  std::optional<DiagnosticInfo> diagnostic_info;
  std::uint32_t return_diagnostics = 0;
};

// ---- Monitored items (the subscription side defines these records) ----

struct CreateMonitoredItem;
struct MonitoredItemUpdate;
struct MonitoredItemRef;

// ---- Query ----

struct QueryRequest;

}  // namespace tarnwick_server

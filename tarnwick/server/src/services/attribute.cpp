// Read, Write, HistoryRead and HistoryUpdate: each a thin translation from the request to
// records handed to the owning node managers.

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>

#include "services/frame.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/types/date_time.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;
using services::dispatch_to_node_managers;

const NodeId& ReadOperation::node_id() const {
  static const NodeId null_id;
  return target ? target->node_id : null_id;
}

void ReadOperation::set_error(StatusCode status) {
  result = DataValue();
  result.status = status;
  result.server_timestamp = DateTime::now();
}

namespace {

// The checks of one ReadValueId; what passes is moved from the request's own fields into `target`,
// in place. Good when it passed.
StatusCode parse_read_value_id(ReadValueId& r, std::optional<ParsedReadValueId>& target) {
  auto attribute = attribute_id_from_u32(r.attribute_id);
  if (!attribute) return StatusCode::BadAttributeIdInvalid;
  const auto& name = r.data_encoding.name;
  const bool binary = name.is_null() || name.size() == 0 || name == UAString("Default Binary");
  const bool standard = binary || name == UAString("Default XML") || name == UAString("Default JSON");
  if (!standard && r.data_encoding.namespace_index == 0) return StatusCode::BadDataEncodingInvalid;
  auto& parsed = target.emplace();
  parsed.node_id = std::move(r.node_id);
  parsed.attribute_id = *attribute;
  if (!r.index_range.is_none()) parsed.index_range = std::move(r.index_range);
  // The binary encoding stays null: managers see a non-null encoding only when one was asked for.
  if (!binary) parsed.data_encoding = std::move(r.data_encoding);
  return StatusCode::Good;
}

}  // namespace

std::expected<ParsedReadValueId, StatusCode> ParsedReadValueId::parse(ReadValueId r) {
  std::optional<ParsedReadValueId> parsed;
  if (auto status = parse_read_value_id(r, parsed); !status.is_good()) return std::unexpected(status);
  return std::move(*parsed);
}

namespace {

// A Read checked and split into operation records, ready for the managers.
struct ReadPlan {
  std::vector<ReadOperation> ops;
  // The operations' diagnostics, beside the records and only when the request asks for them.
  std::vector<std::optional<DiagnosticInfo>> diagnostics;
  double max_age = 0;
  TimestampsToReturn timestamps = TimestampsToReturn::Neither;
  std::uint32_t mask = 0;
};

// The request's checks; a fault answers the Read as a whole.
// `storage` is empty record storage the plan may take over (a Read answered at once reuses its
// thread's).
std::variant<ReadPlan, ServiceResponse> plan_read(ServiceRequest& request, std::vector<ReadOperation> storage = {}) {
  auto* req = request.request.get_if<ReadRequest>();
  if (!req) return services::fault(request, StatusCode::BadServiceUnsupported);
  if (auto bad = services::check_operations(req->nodes_to_read, request.server->limits.max_nodes_per_read))
    return services::fault(request, *bad);
  if (req->max_age < 0) return services::fault(request, StatusCode::BadMaxAgeInvalid);
  if (req->timestamps_to_return == TimestampsToReturn::Invalid ||
      static_cast<std::int32_t>(req->timestamps_to_return) < 0 ||
      static_cast<std::int32_t>(req->timestamps_to_return) > 3)
    return services::fault(request, StatusCode::BadTimestampsToReturnInvalid);

  ReadPlan plan;
  plan.ops = std::move(storage);
  plan.mask = req->request_header.return_diagnostics.bits;
  auto& nodes = *req->nodes_to_read;
  plan.ops.resize(nodes.size());
  if (plan.mask != 0) plan.diagnostics.resize(nodes.size());
  const DateTime now = DateTime::now();
  for (std::size_t i = 0; i < plan.ops.size(); ++i) {
    auto& op = plan.ops[i];
    if (plan.mask != 0) {
      op.return_diagnostics = plan.mask;
      op.diagnostic_info = &plan.diagnostics[i];
    }
    const StatusCode parsed = parse_read_value_id(nodes[i], op.target);
    op.result.status = parsed.is_good() ? StatusCode::BadNodeIdUnknown : parsed;
    op.result.server_timestamp = now;
  }
  plan.max_age = req->max_age;
  plan.timestamps = req->timestamps_to_return;
  return plan;
}

// The records each manager takes, manager by manager in list order, each batch in request order:
// a record goes to the first manager that owns its node. A manager that decides by namespace alone
// is asked once per run of records in the same namespace; when one manager takes every record
// (the usual Read), the records are walked once.
class ReadBatches {
 public:
  ReadBatches(const NodeManagers& managers, std::vector<ReadOperation>& ops,
              std::vector<ReadOperation*> storage = {})
      : managers_(managers), refs_(std::move(storage)) {
    std::uint32_t first = kNone;
    bool mixed = false;
    refs_.reserve(ops.size());
    for (auto& op : ops) {
      if (!op.target) continue;
      const std::uint32_t owner = owner_of(op.target->node_id);
      if (owner == kNone || (first != kNone && owner != first)) {
        mixed = true;
        break;
      }
      first = owner;
      refs_.push_back(&op);
    }
    if (!mixed) {
      if (first != kNone) only_ = Batch{first, 0, refs_.size()};
      return;
    }
    refs_.clear();
    std::vector<std::uint32_t> owners(ops.size(), kNone);
    std::vector<bool> used(managers.size(), false);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (!ops[i].target) continue;
      owners[i] = owner_of(ops[i].target->node_id);
      if (owners[i] != kNone) used[owners[i]] = true;
    }
    for (std::uint32_t m = 0; m < managers.size(); ++m) {
      if (!used[m]) continue;
      const std::size_t start = refs_.size();
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (owners[i] == m) refs_.push_back(&ops[i]);
      }
      batches_.push_back({m, start, refs_.size() - start});
    }
  }

  std::size_t size() const { return only_ ? 1 : batches_.size(); }
  // The list of record pointers, emptied, for the next Read.
  std::vector<ReadOperation*> take_storage() {
    refs_.clear();
    return std::move(refs_);
  }
  std::size_t manager(std::size_t b) const { return batch(b).manager; }
  Items<ReadOperation> items(std::size_t b) const {
    return Items<ReadOperation>(refs_.data() + batch(b).start, batch(b).count);
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t owner_of(const NodeId& id) {
    if (cached_ns_ && *cached_ns_ == id.namespace_index) return cached_owner_;
    bool by_namespace = true;
    std::uint32_t owner = kNone;
    for (std::uint32_t m = 0; m < managers_.size(); ++m) {
      const auto owns = managers_[m]->owns_namespace(id.namespace_index);
      if (!owns) by_namespace = false;
      if (owns ? *owns : managers_[m]->owns_node(id)) {
        owner = m;
        break;
      }
    }
    if (by_namespace) {
      cached_ns_ = id.namespace_index;
      cached_owner_ = owner;
    }
    return owner;
  }

  struct Batch {
    std::uint32_t manager;
    std::size_t start;
    std::size_t count;
  };
  const Batch& batch(std::size_t b) const { return only_ ? *only_ : batches_[b]; }

  const NodeManagers& managers_;
  std::optional<std::uint16_t> cached_ns_;
  std::uint32_t cached_owner_ = kNone;
  std::vector<ReadOperation*> refs_;
  // The one batch when a single manager takes every record; else one per manager that takes any.
  std::optional<Batch> only_;
  std::vector<Batch> batches_;
};

void fail_batch(Items<ReadOperation> batch, StatusCode e) {
  for (ReadOperation* op : batch) op->set_error(e);
}

// What a Read's answer takes so far, when the client bounds its answers. A manager reads a batch
// in slices: the first a few records, each next one as many as the room left holds at the
// largest value read so far (and never more than kMostSlice, so that small values first and
// large ones after cannot make one slice of them all). Once the answer passes the bound nothing
// more is read: one large value named a thousand times costs about the bound, not a thousand
// copies, before it is refused.
class ReadRoom {
 public:
  explicit ReadRoom(std::size_t bound) : bound_(bound) {
    if (bound_ != 0) used_ = frame_bytes();
  }

  // How many of the `left` records of a batch to read next.
  std::size_t slice(std::size_t left) const {
    if (bound_ == 0) return left;
    if (largest_ == 0) return std::min(left, kFirstSlice);
    const std::size_t room = bound_ > used_ ? bound_ - used_ : 0;
    return std::clamp<std::size_t>(room / largest_, 1, std::min(left, kMostSlice));
  }
  // Counts the values `done` now hold; false once the answer is past the bound.
  bool take(Items<ReadOperation> done) {
    if (bound_ == 0) return true;
    // A value's encoded length does not depend on the channel's namespace table.
    static const EncodingContext context;
    for (const ReadOperation* op : done) {
      const std::size_t bytes = op->result.byte_len(context);
      used_ += bytes;
      largest_ = std::max(largest_, bytes);
    }
    return used_ <= bound_;
  }

 private:
  static constexpr std::size_t kFirstSlice = 8;
  static constexpr std::size_t kMostSlice = 64;

  // The answer without its values.
  static std::size_t frame_bytes() {
    static const std::size_t bytes = [] {
      ReadResponse empty;
      empty.results.emplace();
      return services::answer_bytes(std::move(empty));
    }();
    return bytes;
  }

  std::size_t bound_;
  std::size_t used_ = 0;
  std::size_t largest_ = 0;
};

ServiceResponse finish_read(const ServiceRequest& request, ReadPlan& plan) {
  // Made in the box the message keeps, not moved into it.
  auto boxed = std::make_unique<ReadResponse>();
  ReadResponse& response = *boxed;
  response.results.emplace();
  response.results->reserve(plan.ops.size());
  for (auto& op : plan.ops) response.results->push_back(std::move(op.result));
  if (plan.mask != 0) {
    std::vector<std::optional<DiagnosticInfo>*> infos;
    infos.reserve(plan.diagnostics.size());
    for (auto& info : plan.diagnostics) infos.push_back(&info);
    response.diagnostic_infos = services::operation_diagnostics(plan.mask, infos);
  }
  response.response_header = response_header(request.request_handle);
  return ServiceResponse{tarnwick_core::ResponseMessage(std::move(boxed)), request.request_id};
}

}  // namespace

asio::awaitable<ServiceResponse> handle_read(const NodeManagers& managers, ServiceRequest request) {
  auto ctx = services::make_context(request);
  auto planned = plan_read(request);
  if (auto* answer = std::get_if<ServiceResponse>(&planned)) co_return std::move(*answer);
  auto& plan = std::get<ReadPlan>(planned);
  const ReadBatches batches(managers, plan.ops);
  ReadRoom room(request.max_response_size);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::size_t i = batches.manager(b);
    services::trace_manager_call(services::kServicesTarget, "Read", *managers[i]);
    RequestContext context(ctx, i);
    auto items = batches.items(b);
    while (!items.empty()) {
      const auto slice = items.first(room.slice(items.size()));
      items = items.subspan(slice.size());
      OpResult result = co_await managers[i]->read(context, plan.max_age, plan.timestamps, slice);
      if (!result) fail_batch(slice, result.error());
      if (!room.take(slice)) co_return services::fault(request, StatusCode::BadResponseTooLarge);
    }
  }
  co_return finish_read(request, plan);
}

namespace {

// The record storage of the Reads a thread answers at once, kept between them so the usual Read
// of a few values allocates no records; what a Read of many values grew is given back.
struct KeptReadStorage {
  static constexpr std::size_t kKeptRecords = 16;
  std::vector<ReadOperation> ops;
  std::vector<ReadOperation*> refs;
  bool in_use = false;

  template <class T>
  void keep(std::vector<T>& kept, std::vector<T> used) {
    used.clear();
    if (used.capacity() <= kKeptRecords) kept = std::move(used);
  }
};

}  // namespace

std::optional<ServiceResponse> handle_read_now(const NodeManagers& managers, ServiceRequest& request) {
  for (const auto& m : managers) {
    if (!m->reads_now()) return std::nullopt;
  }
  thread_local KeptReadStorage kept;
  // A manager's hooks that answered with a Read of their own on this thread get storage of their own.
  const bool reuse = !kept.in_use;
  kept.in_use = true;
  auto ctx = services::make_context(request);
  auto planned = plan_read(request, reuse ? std::move(kept.ops) : std::vector<ReadOperation>());
  if (auto* answer = std::get_if<ServiceResponse>(&planned)) {
    if (reuse) kept.in_use = false;
    return std::move(*answer);
  }
  auto& plan = std::get<ReadPlan>(planned);
  ReadBatches batches(managers, plan.ops, reuse ? std::move(kept.refs) : std::vector<ReadOperation*>());
  ReadRoom room(request.max_response_size);
  bool fits = true;
  for (std::size_t b = 0; b < batches.size() && fits; ++b) {
    const std::size_t i = batches.manager(b);
    services::trace_manager_call(services::kServicesTarget, "Read", *managers[i]);
    RequestContext context(ctx, i);
    auto items = batches.items(b);
    while (fits && !items.empty()) {
      const auto slice = items.first(room.slice(items.size()));
      items = items.subspan(slice.size());
      OpResult result = managers[i]->read_now(context, plan.max_age, plan.timestamps, slice);
      if (!result) fail_batch(slice, result.error());
      fits = room.take(slice);
    }
  }
  // What was read for an answer past the bound goes with the records, below.
  auto answer = fits ? finish_read(request, plan) : services::fault(request, StatusCode::BadResponseTooLarge);
  if (reuse) {
    kept.keep(kept.ops, std::move(plan.ops));
    kept.keep(kept.refs, batches.take_storage());
    kept.in_use = false;
  }
  return answer;
}

asio::awaitable<ServiceResponse> handle_write(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<WriteRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->nodes_to_write, request.server->limits.max_nodes_per_write))
    co_return services::fault(request, *bad);

  const std::uint32_t mask = req->request_header.return_diagnostics.bits;
  // A status a value: an answer the client would refuse is refused before anything is written.
  if (!services::status_answer_fits<WriteResponse>(request, req->nodes_to_write->size(), mask != 0))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);
  std::vector<WriteOperation> ops(req->nodes_to_write->size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto& in = (*req->nodes_to_write)[i];
    auto& op = ops[i];
    op.return_diagnostics = mask;
    auto attribute = attribute_id_from_u32(in.attribute_id);
    if (!attribute) {
      op.status = StatusCode::BadAttributeIdInvalid;
      continue;
    }
    op.node_id = std::move(in.node_id);
    op.attribute_id = *attribute;
    op.index_range = std::move(in.index_range);
    op.value = std::move(in.value);
    op.status = StatusCode::BadNodeIdUnknown;
  }
  co_await dispatch_to_node_managers(
      managers, ctx, "Write", ops,
      [](const NodeManager& m, const WriteOperation& op) {
        return op.status == StatusCode::BadNodeIdUnknown && m.owns_node(op.node_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<WriteOperation> batch) { return m.write(c, batch); },
      [](WriteOperation& op, StatusCode e) { op.status = e; });

  WriteResponse response;
  response.results.emplace();
  std::vector<std::optional<DiagnosticInfo>*> infos;
  for (auto& op : ops) {
    response.results->push_back(op.status);
    infos.push_back(&op.diagnostic_info);
  }
  response.diagnostic_infos = services::operation_diagnostics(mask, infos);
  co_return services::respond(request, std::move(response));
}

ExtensionObject history_page(HistoryData page) {
  // A structure's encoding does not depend on the channel's namespace table.
  static const EncodingContext context;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(page.byte_len(context));
  bool written = false;
  {
    BinaryWriter w(bytes);
    written = page.encode_binary(w, context).has_value() && w.finish();
  }
  if (!written) return ExtensionObject::from(std::move(page));
  bytes.shrink_to_fit();
  return ExtensionObject(std::make_unique<ByteStringBody>(std::move(bytes), page.binary_encoding_id().node_id));
}

std::optional<HistoryData> history_page_of(const ExtensionObject& history_data) {
  if (const auto* typed = history_data.as<HistoryData>()) return *typed;
  const auto* kept = history_data.as<ByteStringBody>();
  if (!kept) return std::nullopt;
  BinaryReader reader{std::span<const std::uint8_t>(kept->raw)};
  auto decoded = HistoryData::decode_binary(reader, EncodingContext());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

namespace {

const NodeId kServerObject(0, 2253U);

using HistoryReadDetails = std::variant<ReadRawModifiedDetails, ReadAtTimeDetails, ReadProcessedDetails,
                                        ReadEventDetails, ReadAnnotationDataDetails>;

std::optional<HistoryReadDetails> decode_history_read_details(ExtensionObject& body) {
  if (auto* d = body.as<ReadRawModifiedDetails>()) return HistoryReadDetails(std::move(*d));
  if (auto* d = body.as<ReadAtTimeDetails>()) return HistoryReadDetails(std::move(*d));
  if (auto* d = body.as<ReadProcessedDetails>()) return HistoryReadDetails(std::move(*d));
  if (auto* d = body.as<ReadEventDetails>()) return HistoryReadDetails(std::move(*d));
  if (auto* d = body.as<ReadAnnotationDataDetails>()) return HistoryReadDetails(std::move(*d));
  return std::nullopt;
}

// What a HistoryRead response holds besides its values: the header and, node by node, the
// result's status, continuation point and the HistoryData around the values. Generous, so that
// a response whose values fit its budget fits the message.
constexpr std::size_t kHistoryResponseFrame = 256;
constexpr std::size_t kHistoryResultFrame = 64;

}  // namespace

asio::awaitable<ServiceResponse> handle_history_read(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<HistoryReadRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (!req->nodes_to_read || req->nodes_to_read->empty()) co_return services::fault(request, StatusCode::BadNothingToDo);
  if (req->timestamps_to_return == TimestampsToReturn::Invalid ||
      static_cast<std::int32_t>(req->timestamps_to_return) < 0 ||
      static_cast<std::int32_t>(req->timestamps_to_return) > 3)
    co_return services::fault(request, StatusCode::BadTimestampsToReturnInvalid);
  auto details = decode_history_read_details(req->history_read_details);
  if (!details) co_return services::fault(request, StatusCode::BadHistoryOperationInvalid);
  const bool events = std::holds_alternative<ReadEventDetails>(*details);
  const auto& limits = request.server->limits;
  const std::uint32_t limit = events ? limits.max_nodes_per_history_read_events : limits.max_nodes_per_history_read_data;
  if (limit != 0 && req->nodes_to_read->size() > limit) co_return services::fault(request, StatusCode::BadTooManyOperations);

  const bool release = req->release_continuation_points;
  std::vector<HistoryReadOperation> ops(req->nodes_to_read->size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto& in = (*req->nodes_to_read)[i];
    auto& op = ops[i];
    op.node_id = std::move(in.node_id);
    op.index_range = std::move(in.index_range);
    op.data_encoding = std::move(in.data_encoding);
    bool found = true;
    if (!in.continuation_point.is_empty()) {
      op.continuation_point_in =
          request.session ? request.session->take_history(in.continuation_point, &found) : nullptr;
      if (!request.session) found = false;
    }
    if (!found) {
      op.status = StatusCode::BadContinuationPointInvalid;
    } else if (release) {
      op.status = StatusCode::Good;
    } else if (events && !op.index_range.is_none()) {
      op.status = StatusCode::BadIndexRangeDataMismatch;
    } else {
      op.status = StatusCode::BadNodeIdUnknown;
    }
  }

  // A read over all time builds one page: the managers stop where this runs out and hand out
  // continuation points for the rest.
  const std::size_t bound = services::page_bound(request);
  const std::size_t frame = kHistoryResponseFrame + kHistoryResultFrame * ops.size();
  ResponseBudget budget(bound == 0 ? 0 : (bound > frame ? bound - frame : 1));
  for (auto& op : ops) op.budget = &budget;

  if (!release) {
    const auto timestamps = req->timestamps_to_return;
    const std::string_view span = std::visit(
        [](const auto& d) -> std::string_view {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, ReadRawModifiedDetails>) return "HistoryReadRawModified";
          else if constexpr (std::is_same_v<D, ReadAtTimeDetails>) return "HistoryReadAtTime";
          else if constexpr (std::is_same_v<D, ReadProcessedDetails>) return "HistoryReadProcessed";
          else if constexpr (std::is_same_v<D, ReadEventDetails>) return "HistoryReadEvents";
          else return "HistoryReadAnnotations";
        },
        *details);
    co_await dispatch_to_node_managers(
        managers, ctx, span, ops,
        [events](const NodeManager& m, const HistoryReadOperation& op) {
          if (op.status != StatusCode::BadNodeIdUnknown) return false;
          if (events && op.node_id == kServerObject) return m.owns_server_events();
          return m.owns_node(op.node_id);
        },
        [&](NodeManager& m, const RequestContext& c, Items<HistoryReadOperation> batch) -> asio::awaitable<OpResult> {
          co_return co_await std::visit(
              [&](const auto& d) -> asio::awaitable<OpResult> {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, ReadRawModifiedDetails>) {
                  return m.history_read_raw_modified(c, d, batch, timestamps);
                } else if constexpr (std::is_same_v<D, ReadAtTimeDetails>) {
                  return m.history_read_at_time(c, d, batch, timestamps);
                } else if constexpr (std::is_same_v<D, ReadProcessedDetails>) {
                  return m.history_read_processed(c, d, batch, timestamps);
                } else if constexpr (std::is_same_v<D, ReadEventDetails>) {
                  return m.history_read_events(c, d, batch, timestamps);
                } else {
                  return m.history_read_annotations(c, d, batch, timestamps);
                }
              },
              *details);
        },
        [](HistoryReadOperation& op, StatusCode e) { op.status = e; });
    // A response without room for one value makes no progress: every page after it would be as
    // empty. Nothing was read, so each point named goes back where it was, at the place the
    // manager has left it, and the client may ask again with room.
    if (budget.nothing_fits()) {
      if (request.session) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
          auto& op = ops[i];
          const auto& id = (*req->nodes_to_read)[i].continuation_point;
          if (id.is_empty() || op.status == StatusCode::BadContinuationPointInvalid) continue;
          request.session->put_back_history(
              id, op.continuation_point_out ? std::move(op.continuation_point_out) : std::move(op.continuation_point_in));
        }
      }
      co_return services::fault(request, StatusCode::BadResponseTooLarge);
    }
  }

  HistoryReadResponse response;
  response.results.emplace();
  for (auto& op : ops) {
    HistoryReadResult r;
    if (!release && op.continuation_point_out) {
      auto id = request.session ? request.session->store_history(std::move(op.continuation_point_out)) : std::nullopt;
      if (id) {
        r.continuation_point = std::move(*id);
      } else {
        op.status = StatusCode::BadNoContinuationPoints;
      }
    }
    r.status_code = op.status;
    if (op.history_data) r.history_data = std::move(*op.history_data);
    response.results->push_back(std::move(r));
  }
  co_return services::respond(request, std::move(response));
}

namespace {

struct UpdateKind {
  NodeId node_id;
  bool is_event = false;
};

std::optional<UpdateKind> history_update_kind(const ExtensionObject& body) {
  if (auto* d = body.as<UpdateDataDetails>()) return UpdateKind{d->node_id, false};
  if (auto* d = body.as<UpdateStructureDataDetails>()) return UpdateKind{d->node_id, false};
  if (auto* d = body.as<UpdateEventDetails>()) return UpdateKind{d->node_id, true};
  if (auto* d = body.as<DeleteRawModifiedDetails>()) return UpdateKind{d->node_id, false};
  if (auto* d = body.as<DeleteAtTimeDetails>()) return UpdateKind{d->node_id, false};
  if (auto* d = body.as<DeleteEventDetails>()) return UpdateKind{d->node_id, true};
  return std::nullopt;
}

}  // namespace

asio::awaitable<ServiceResponse> handle_history_update(const NodeManagers& managers, ServiceRequest request) {
  auto* req = request.request.get_if<HistoryUpdateRequest>();
  if (!req) co_return services::fault(request, StatusCode::BadServiceUnsupported);
  auto ctx = services::make_context(request);
  if (auto bad = services::check_operations(req->history_update_details,
                                            request.server->limits.max_nodes_per_history_update))
    co_return services::fault(request, *bad);
  if (!services::status_answer_fits<HistoryUpdateResponse>(request, req->history_update_details->size()))
    co_return services::fault(request, StatusCode::BadResponseTooLarge);

  std::vector<HistoryUpdateOperation> ops(req->history_update_details->size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto& body = (*req->history_update_details)[i];
    auto kind = history_update_kind(body);
    if (!kind) {
      ops[i].status = StatusCode::BadHistoryOperationInvalid;
      continue;
    }
    ops[i].node_id = std::move(kind->node_id);
    ops[i].is_event = kind->is_event;
    ops[i].details = std::move(body);
    ops[i].status = StatusCode::BadNodeIdUnknown;
  }
  co_await dispatch_to_node_managers(
      managers, ctx, "HistoryUpdate", ops,
      [](const NodeManager& m, const HistoryUpdateOperation& op) {
        if (op.status != StatusCode::BadNodeIdUnknown) return false;
        if (op.is_event && op.node_id == kServerObject) return m.owns_server_events();
        return m.owns_node(op.node_id);
      },
      [](NodeManager& m, const RequestContext& c, Items<HistoryUpdateOperation> batch) {
        return m.history_update(c, batch);
      },
      [](HistoryUpdateOperation& op, StatusCode e) { op.status = e; });

  HistoryUpdateResponse response;
  response.results.emplace();
  for (auto& op : ops) {
    HistoryUpdateResult r;
    r.status_code = (op.node_id == kServerObject && op.status == StatusCode::BadNodeIdUnknown)
                        ? StatusCode::BadHistoryOperationUnsupported
                        : op.status;
    if (!op.operation_results.empty()) r.operation_results = std::move(op.operation_results);
    response.results->push_back(std::move(r));
  }
  co_return services::respond(request, std::move(response));
}

}  // namespace tarnwick_server

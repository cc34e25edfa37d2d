#include "requests.hpp"

#include <functional>
#include <thread>

#include <algorithm>
#include <unordered_set>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_engine/convert.hpp"
#include "tarnwick/types/structs/argument.hpp"
#include "tree.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;
using tarnwick_client::Session;

namespace {

StackError failure_of(const tt::Error& e) { return StackError{e.fmt_text(), e.status.bits(), e.refused_by_receiver}; }

tt::ReadValueId read_value_id(const NodeId& node, AttributeId attribute) {
  tt::ReadValueId r;
  r.node_id = node_id_to_stack(node);
  r.attribute_id = static_cast<std::uint32_t>(attribute);
  return r;
}

TreeNode tree_node_of(const tt::ReferenceDescription& r) {
  TreeNode n;
  n.node_id = stack_node_id_to_node_id(r.node_id.node_id);
  n.browse_name = opc_core::QualifiedName{r.browse_name.namespace_index, r.browse_name.name.value()};
  n.display_name = opc_core::LocalizedText{r.display_name.locale.value(), r.display_name.text.value()};
  n.node_class = node_class_kind(static_cast<std::int64_t>(r.node_class));
  const auto& td = r.type_definition.node_id;
  if (!(td.namespace_index == 0 && td.identifier.numeric() && *td.identifier.numeric() == 0)) {
    n.type_definition = stack_node_id_to_node_id(td);
  }
  return n;
}

tt::BrowseDescription description(const NodeId& node, bool tree) {
  tt::BrowseDescription d;
  d.node_id = node_id_to_stack(node);
  d.browse_direction = tree ? tt::BrowseDirection::Forward : tt::BrowseDirection::Both;
  d.reference_type_id = tt::NodeId(0, tree ? 33u : 31u);
  d.include_subtypes = true;
  d.node_class_mask = 0;
  d.result_mask = 63;
  return d;
}

std::string node_text(const NodeId& n) {
  auto id = opc_core::write_identifier_text(n.identifier);
  return n.namespace_index == 0 ? id : fmt::format("ns={};{}", n.namespace_index, id);
}

asio::awaitable<std::expected<std::vector<TreeNode>, StackError>> browse_children(Session& s, const NodeId& node) {
  auto refs = co_await browse_node(s, description(node, true));
  if (!refs) co_return std::unexpected(refs.error());
  std::vector<TreeNode> out;
  out.reserve(refs->size());
  for (const auto& r : *refs) out.push_back(tree_node_of(r));
  co_return std::move(out);
}

// `round_trip_ms` is set on success: it goes into the record together with the answer.
asio::awaitable<EngineAnswer> read_request(Session& s, cmd::Read c, std::optional<double>& round_trip_ms) {
  std::vector<std::pair<NodeId, AttributeId>> pairs;
  for (const auto& n : c.nodes) {
    for (auto a : c.attributes) pairs.emplace_back(n, a);
  }
  if (pairs.empty()) co_return answer::Values{};
  auto started = std::chrono::steady_clock::now();
  auto values = co_await convert_read_results(s, pairs);
  if (!values) co_return answer::Failed{values.error()};
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  round_trip_ms = std::max(0.0, elapsed);
  answer::Values out;
  out.items.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out.items.push_back(ValueItem{pairs[i].first, pairs[i].second, std::move((*values)[i])});
  }
  co_return std::move(out);
}

// Lets other work run after a step of a long job: the connection's own, by a turn of its event
// loop, and another connection's thread waiting for this core, by a yield of it.
asio::awaitable<void> turn() {
  std::this_thread::yield();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// How many nodes one step of a refill handles under the engine's lock, letting old children go or
// entering a Browse page's: releasing 200,000 old children in one go held it some 450 ms, and
// another connection's Read waited that long. A Read takes the lock more than once between its
// command and its stored answer, and may wait a step each time: steps of 1,000 (a page entered
// whole) left a Read beside a refill of 200,000 at 7 to 11 times its time alone at p99, steps of
// 250 at 3 to 4 times, steps of 100 at 1.4 to 1.8 times, the refill as fast (bench/README.md).
constexpr std::size_t kRefillStep = 100;
constexpr std::size_t kPagePart = kRefillStep;
// Learning the children held before takes no lock: its steps only let the connection's other work in.
constexpr std::size_t kIndexStep = 1000;
// How long a refill's step waits at most for the threads that wait for the lock to have it: on a
// loaded machine a thread woken for it may wait some milliseconds for a core.
constexpr std::chrono::milliseconds kLetWaitingIn{50};

asio::awaitable<EngineAnswer> refill_folder(RequestContext& ctx, Session& s, const cmd::Browse& c,
                                            std::optional<ChildrenRefill>& refill) {
  std::uint64_t tree = 0;
  bool known = ctx.shared->read([&](const EngineShared& sh) {
    const auto* r = sh.find_record(ctx.conn);
    if (r) tree = r->tree_started;
    return r && r->nodes.contains(c.node);
  });
  if (!known) {
    std::vector<std::pair<NodeId, AttributeId>> pairs;
    pairs.emplace_back(c.node, AttributeId::BrowseName);
    pairs.emplace_back(c.node, AttributeId::DisplayName);
    pairs.emplace_back(c.node, AttributeId::NodeClass);
    auto header = co_await convert_read_results(s, pairs);
    if (header) {
      TreeNode n;
      n.node_id = c.node;
      auto scalar = [&](std::size_t i) -> const EngineScalar* {
        const auto& v = (*header)[i].value;
        return v ? v->scalar() : nullptr;
      };
      if (const auto* s0 = scalar(0)) {
        if (const auto* q = std::get_if<opc_core::QualifiedName>(s0)) n.browse_name = *q;
      }
      if (const auto* s1 = scalar(1)) {
        if (const auto* l = std::get_if<opc_core::LocalizedText>(s1)) n.display_name = *l;
      }
      if (const auto* s2 = scalar(2)) {
        if (const auto* k = std::get_if<std::int32_t>(s2)) n.node_class = node_class_kind(*k);
      }
      ctx.shared->update_record(ctx.conn, [&](ConnectionRecord& r) {
        if (r.tree_started != tree) return;  // read in the session before
        const auto id = n.node_id;
        const bool added = !r.nodes.contains(id);
        upsert_tree_node(r.nodes, std::move(n));
        r.note_tree_change(id, added);
        // The window looks at the tree when its revision moves: a node entered without a move
        // stays unseen until the next, which this Browse may not bring soon.
        ++r.tree_revision;
      });
    }
  }
  // The folder's children go into the tree page by page: a folder of many pages shows what came
  // while the rest arrives, and each BrowseNext lets the other connections' work run. The tree's
  // revision moves at most every kPageRevisionGap, so the window does not look at the tree for
  // every page; and sooner once the pages since it moved come to a part of the changes the tree
  // keeps, so a window that looks at each move finds every change since its last look still kept
  // (a local server gave 65,536 children in less than 200 ms, and the window copied the tree whole).
  constexpr auto kPageRevisionGap = std::chrono::milliseconds(200);
  constexpr std::size_t kChangesPerRevision = TreeChanges::kLimit / 4;
  std::size_t changed = 0;
  // A new session's tree began while the node was read: the folder is its Browse's to fill, and
  // one that began here would be a second refill of it beside that one.
  bool tree_moved_on = false;
  ctx.shared->update_record(ctx.conn, [&](ConnectionRecord& r) {
    if (r.tree_started != tree) {
      tree_moved_on = true;
      return;
    }
    refill.emplace(r, c.node);
    ++r.tree_revision;
  });
  if (tree_moved_on) {
    co_return answer::Failed{StackError::of(
        fmt::format("a new session began before the Browse of {} did", node_text(c.node)), status::BadConnectionClosed)};
  }
  // After each step under the lock: a test looks (FolderRefills::after_step), and whoever waited for
  // the lock meanwhile has it before the next step takes it again.
  const auto step_ended = [&] {
    if (ctx.refills && ctx.refills->after_step) ctx.refills->after_step();
    ctx.shared->mutex.let_waiting_in(kLetWaitingIn);
  };
  step_ended();
  // The children held before are the refill's own from here: learnt outside the lock.
  while (refill->index_before(kIndexStep)) co_await turn();
  std::size_t count = 0;
  auto last_revision = std::chrono::steady_clock::now();
  auto browsed = co_await browse_node_pages(
      s, description(c.node, true), [&](std::vector<tt::ReferenceDescription>& refs) {
        std::vector<TreeNode> nodes;
        nodes.reserve(refs.size());
        for (const auto& r : refs) nodes.push_back(tree_node_of(r));
        count += nodes.size();
        auto page = refill->prepare(std::move(nodes));
        bool more = true;
        const auto now = std::chrono::steady_clock::now();
        changed += page.order.size() + 1;
        // A page enters in parts: a page of 1,000 in one step held the lock some 2.5 ms.
        do {
          ctx.shared->update_record(ctx.conn, [&](ConnectionRecord& r) {
            more = refill->add_part(r, page, kPagePart);
            const bool entered = !more || page.entered == page.order.size();
            if (entered && (now - last_revision >= kPageRevisionGap || changed >= kChangesPerRevision || !more)) {
              ++r.tree_revision;
              last_revision = now;
              changed = 0;
            }
          });
          step_ended();
        } while (more && page.entered < page.order.size());
        return more;
      });
  // What the folder held before and lost is let go a step at a time, each step under the lock on
  // its own; the folder lists its new children from the first.
  bool more = true;
  while (more) {
    ctx.shared->update_record(ctx.conn, [&](ConnectionRecord& r) {
      more = browsed ? refill->finish(r, kRefillStep) : refill->abandon(r, kRefillStep);
      if (!more) ++r.tree_revision;
    });
    step_ended();
    if (more) co_await turn();
  }
  refill.reset();
  if (!browsed) co_return answer::Failed{browsed.error()};
  co_return answer::Browsed{c.node, count};
}

// One refill of a folder at a time: a Browse of a folder whose refill is under way (the explorer,
// the node page and the address-space list each send their own) takes that one's answer. Two
// refills at once each took the other's partial list for what the folder held, and the tree
// ended with children listed twice, miscounted parents and nodes no folder lists.
asio::awaitable<EngineAnswer> browse_request(RequestContext& ctx, Session& s, cmd::Browse c) {
  if (!ctx.refills) {
    std::optional<ChildrenRefill> refill;
    co_return co_await refill_folder(ctx, s, c, refill);
  }
  auto& running = ctx.refills->running;
  const std::uint64_t tree = ctx.shared->read([&](const EngineShared& sh) {
    const auto* r = sh.find_record(ctx.conn);
    return r ? r->tree_started : 0;
  });
  if (auto it = running.find(c.node); it != running.end() && it->second->tree == tree) {
    const auto joined = it->second;
    while (!joined->ended) co_await joined->waiters.async_wait(asio::use_awaitable);
    if (joined->answer) co_return *joined->answer;
    co_return answer::Failed{StackError::of(fmt::format("the Browse of {} under way was cut off", node_text(c.node)),
                                            status::BadConnectionClosed)};
  }
  auto mine = std::make_shared<FolderRefills::Running>();
  mine->tree = tree;
  // One of the tree before goes on beside it, touching no node of this one.
  running.insert_or_assign(c.node, mine);
  std::optional<ChildrenRefill> refill;
  // Also when the task is cut off at a wait: the folder keeps what it held and what came, and
  // whoever joined is told.
  struct Ending {
    RequestContext& ctx;
    const NodeId& node;
    std::shared_ptr<FolderRefills::Running> mine;
    std::optional<ChildrenRefill>& refill;
    ~Ending() {
      if (refill) {
        ctx.shared->update_record(ctx.conn, [&](ConnectionRecord& r) {
          while (refill->abandon(r, SIZE_MAX)) {
          }
          ++r.tree_revision;
        });
      }
      auto& running = ctx.refills->running;
      if (auto it = running.find(node); it != running.end() && it->second == mine) running.erase(it);
      mine->ended = true;
      mine->waiters.notify_all();
    }
  } ending{ctx, c.node, mine, refill};
  auto a = co_await refill_folder(ctx, s, c, refill);
  mine->answer = a;
  co_return a;
}

asio::awaitable<EngineAnswer> references_request(Session& s, cmd::BrowseReferences c) {
  constexpr std::size_t kMaxReferences = 1000000;
  // Everything that follows is as long as the rows, so it goes a slice at a time with a turn of
  // the event loop between slices: done at once, 100,000 rows held the thread some 30 ms in one
  // go, and every other connection waited that long.
  constexpr std::size_t kSlice = 1000;
  // The rows are made page by page as the pages arrive: the thread's other work runs between
  // pages, not only after the last.
  ReferenceRows rows;
  bool too_many = false;
  auto browsed = co_await browse_node_pages(s, description(c.node, false), [&](std::vector<tt::ReferenceDescription>& page) {
    add_reference_rows(rows, page);
    std::this_thread::yield();
    too_many = rows.entries.size() > kMaxReferences;
    return !too_many;
  });
  if (!browsed) co_return answer::Failed{browsed.error()};
  if (too_many) co_return answer::Failed{StackError::of("too many references", status::BadTooManyOperations)};
  std::vector<std::optional<std::string>> names(rows.types.size());
  for (std::size_t first = 0; first < rows.types.size(); first += kSlice) {
    const auto last = std::min(rows.types.size(), first + kSlice);
    std::vector<std::pair<NodeId, AttributeId>> pairs;
    pairs.reserve(last - first);
    for (auto i = first; i < last; ++i) pairs.emplace_back(rows.types[i], AttributeId::BrowseName);
    auto read = co_await convert_read_results(s, pairs);
    if (!read) break;  // the types left are shown by their NodeId
    for (auto i = first; i < last; ++i) {
      const auto& v = (*read)[i - first].value;
      const auto* sc = v ? v->scalar() : nullptr;
      const auto* q = sc ? std::get_if<opc_core::QualifiedName>(sc) : nullptr;
      if (q && q->name) names[i] = *q->name;
    }
  }
  answer::References out;
  out.node = c.node;
  out.references.reserve(rows.entries.size());
  for (std::size_t first = 0; first < rows.entries.size(); first += kSlice) {
    const auto last = std::min(rows.entries.size(), first + kSlice);
    name_reference_types(rows, names, first, last);
    for (auto i = first; i < last; ++i) out.references.push_back(std::move(rows.entries[i]));
    co_await turn();
  }
  rows.entries.clear();
  while (!rows.type_index.empty()) {
    auto end = rows.type_index.begin();
    for (std::size_t n = 0; n < kSlice && end != rows.type_index.end(); ++n) ++end;
    rows.type_index.erase(rows.type_index.begin(), end);
    co_await turn();
  }
  // Moved: a co_return of a local that converts to the answer copies it (with g++ 12), and a copy
  // of 100,000 rows held the thread some 100 ms in one step.
  co_return std::move(out);
}

// Walks from the node to the Objects folder over inverse hierarchical references, one Browse a
// step. A node with several parents takes the first; a loop, a remote parent or a walk deeper
// than any plausible address space ends without a path.
asio::awaitable<EngineAnswer> browse_path_request(Session& s, cmd::FindBrowsePath c) {
  constexpr std::size_t kMaxDepth = 64;
  const NodeId objects{0, std::uint32_t{85}};
  answer::BrowsePathFound out;
  out.node = c.node;
  std::vector<opc_core::QualifiedName> upward;
  if (c.node != objects) {
    const std::vector<std::pair<NodeId, AttributeId>> pairs{{c.node, AttributeId::BrowseName}};
    auto name = co_await convert_read_results(s, pairs);
    if (!name) co_return answer::Failed{name.error()};
    const auto& v = name->front().value;
    const auto* sc = v ? v->scalar() : nullptr;
    const auto* q = sc ? std::get_if<opc_core::QualifiedName>(sc) : nullptr;
    if (!q) {
      const auto code = name->front().status ? name->front().status->code : status::BadNodeIdUnknown;
      co_return answer::Failed{StackError::of("the node's BrowseName could not be read", code)};
    }
    upward.push_back(*q);
  }
  std::unordered_set<NodeId, opc_core::NodeIdHasher> seen{c.node};
  NodeId at = c.node;
  while (at != objects) {
    if (upward.size() > kMaxDepth) co_return std::move(out);
    tt::BrowseDescription d = description(at, true);
    d.browse_direction = tt::BrowseDirection::Inverse;
    auto refs = co_await browse_node(s, d);
    if (!refs) co_return answer::Failed{refs.error()};
    const tt::ReferenceDescription* parent = nullptr;
    for (const auto& r : *refs) {
      if (r.node_id.server_index != 0 || !r.node_id.namespace_uri.is_null()) continue;
      const NodeId id = stack_node_id_to_node_id(r.node_id.node_id);
      if (seen.contains(id)) continue;
      // The Objects folder among several parents ends the walk at once.
      if (!parent || id == objects) parent = &r;
      if (id == objects) break;
    }
    if (!parent) co_return std::move(out);
    at = stack_node_id_to_node_id(parent->node_id.node_id);
    seen.insert(at);
    if (at != objects) upward.push_back(tree_node_of(*parent).browse_name);
  }
  out.path.emplace(upward.rbegin(), upward.rend());
  co_return std::move(out);
}

asio::awaitable<EngineAnswer> write_request(Session& s, cmd::Write c) {
  tt::NumericRange range;
  if (c.index_range) {
    auto text = *c.index_range;
    auto b = text.find_first_not_of(" \t\r\n\v\f");
    text = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(" \t\r\n\v\f") - b + 1);
    if (!text.empty()) {
      auto parsed = tt::NumericRange::parse(text);
      if (!parsed) {
        co_return answer::Failed{StackError::of(fmt::format("`{}` is not a valid IndexRange", text),
                                                status::BadIndexRangeInvalid)};
      }
      range = *parsed;
    }
  }
  auto variant = engine_array_to_variant(c.value);
  if (!variant) co_return answer::Failed{variant.error()};
  tt::WriteValue w;
  w.node_id = node_id_to_stack(c.node);
  w.attribute_id = 13;
  w.index_range = range;
  w.value = tt::DataValue(std::move(*variant));
  auto written = co_await s.services().write(std::span<const tt::WriteValue>(&w, 1));
  if (!written) co_return answer::Failed{failure_of(written.error())};
  if (written->empty()) co_return answer::Failed{StackError::of("Write returned no result", status::BadUnknownResponse)};
  answer::Written out{StatusCode{written->front().bits()}, std::nullopt};
  if (!c.read_back) co_return std::move(out);
  tt::ReadValueId r;
  r.node_id = node_id_to_stack(c.node);
  r.attribute_id = 13;
  r.index_range = range;
  auto read = co_await s.services().read(std::span<const tt::ReadValueId>(&r, 1), tt::TimestampsToReturn::Both, 0);
  DataValue back;
  if (!read) back.status = StatusCode{read.error().status.bits()};
  else if (read->empty()) back.status = StatusCode{status::BadUnknownResponse};
  else back = stack_data_value_to_model(read->back(), s.encoding_context());
  out.read_back = std::move(back);
  co_return std::move(out);
}

asio::awaitable<EngineAnswer> call_request(Session& s, cmd::Call c) {
  tt::CallMethodRequest m;
  m.object_id = node_id_to_stack(c.object);
  m.method_id = node_id_to_stack(c.method);
  if (!c.inputs.empty()) {
    std::vector<tt::Variant> inputs;
    for (const auto& v : c.inputs) {
      auto converted = engine_array_to_variant(v);
      if (!converted) co_return answer::Failed{converted.error()};
      inputs.push_back(std::move(*converted));
    }
    m.input_arguments = std::move(inputs);
  }
  auto result = co_await s.services().call_single(m);
  if (!result) co_return answer::Failed{failure_of(result.error())};
  answer::Called out;
  out.status = StatusCode{result->status_code.bits()};
  if (result->input_argument_results) {
    for (auto st : *result->input_argument_results) out.input_results.push_back(StatusCode{st.bits()});
  }
  if (result->output_arguments) {
    const auto ctx = s.encoding_context();
    for (const auto& v : *result->output_arguments) out.outputs.push_back(stack_value_to_value(v, ctx));
  }
  co_return std::move(out);
}

asio::awaitable<EngineAnswer> method_arguments_request(Session& s, cmd::ReadMethodArguments c) {
  auto children = co_await browse_children(s, c.method);
  if (!children) co_return answer::Failed{children.error()};
  answer::MethodArguments out;
  for (int which = 0; which < 2; ++which) {
    std::string_view property = which == 0 ? "InputArguments" : "OutputArguments";
    auto& list = which == 0 ? out.inputs : out.outputs;
    auto it = std::find_if(children->begin(), children->end(),
                           [&](const TreeNode& n) { return n.browse_name.name && *n.browse_name.name == property; });
    if (it == children->end()) continue;
    auto r = tt::ReadValueId::from_node_id(node_id_to_stack(it->node_id));
    auto read = co_await s.services().read(std::span<const tt::ReadValueId>(&r, 1), tt::TimestampsToReturn::Neither, 0);
    if (!read) co_return answer::Failed{failure_of(read.error())};
    if (read->empty()) continue;
    const auto& dv = read->back();
    if (dv.status && dv.status->is_bad()) {
      co_return answer::Failed{StackError::of(fmt::format("reading {} failed", property), dv.status->bits())};
    }
    if (!dv.value) continue;
    const auto* array = dv.value->array();
    if (!array) continue;
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto element = array->at(i);
      const auto* ext = element.get_if<tt::ExtensionObject>();
      const auto* arg = ext ? ext->as<tt::Argument>() : nullptr;
      if (!arg) continue;
      MethodArgument a;
      a.name = std::string(arg->name.view());
      a.data_type = stack_node_id_to_node_id(arg->data_type);
      a.value_rank = arg->value_rank;
      if (arg->array_dimensions) a.array_dimensions = *arg->array_dimensions;
      a.description = std::string(arg->description.text.view());
      list.push_back(std::move(a));
    }
  }
  co_return std::move(out);
}

}  // namespace

void Outstanding::answer(RequestId id, EngineAnswer a, std::optional<double> read_ms,
                         std::optional<std::uint32_t> lost) {
  open_.erase(id);
  if (!read_ms && !lost) {
    shared_->store_answer(id, conn_, std::move(a));
    return;
  }
  shared_->store_answer(id, conn_, std::move(a), [&](ConnectionRecord& r) {
    if (read_ms) r.last_read_ms = *read_ms;
    // The session reports the loss a moment later, as it would have reported it anyway.
    if (lost && r.state == ConnState::Connected) {
      r.state = ConnState::Reconnecting;
      r.since = std::chrono::steady_clock::now();
      r.since_wall = std::chrono::system_clock::now();
      r.last_error = StackError::of("the connection to the server was lost", *lost);
    }
  });
}

void Outstanding::close_all() {
  auto open = std::move(open_);
  open_.clear();
  for (const auto& [id, changes_server] : open) {
    auto text = changes_server
                    ? fmt::format("the connection is closed: {}; the outcome of the request is unknown", display(conn_))
                    : fmt::format("the connection is closed: {}", display(conn_));
    shared_->store_answer(id, conn_, answer::Failed{StackError::of(std::move(text), status::BadConnectionClosed)});
  }
}

void upsert_tree_node(std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher>& nodes, TreeNode node) {
  auto it = nodes.find(node.node_id);
  if (it == nodes.end()) {
    auto key = node.node_id;
    nodes.emplace(std::move(key), std::move(node));
    return;
  }
  it->second.browse_name = std::move(node.browse_name);
  it->second.display_name = std::move(node.display_name);
  it->second.node_class = node.node_class;
  if (node.type_definition) it->second.type_definition = std::move(node.type_definition);
}

void add_reference_rows(ReferenceRows& rows, std::span<const tt::ReferenceDescription> refs) {
  // No reserve to the page's end: called a page at a time, that would copy every row so far on
  // every page.
  for (const auto& r : refs) {
    auto n = tree_node_of(r);
    ReferenceEntry e;
    e.reference_type = stack_node_id_to_node_id(r.reference_type_id);
    e.is_forward = r.is_forward;
    e.node_id = std::move(n.node_id);
    e.browse_name = std::move(n.browse_name);
    e.display_name = std::move(n.display_name);
    e.node_class = n.node_class;
    e.type_definition = std::move(n.type_definition);
    auto [at, fresh] = rows.type_index.try_emplace(e.reference_type, rows.types.size());
    if (fresh) {
      rows.types.push_back(e.reference_type);
      rows.type_texts.push_back(node_text(e.reference_type));
    }
    rows.type_of.push_back(at->second);
    rows.entries.push_back(std::move(e));
  }
}

ReferenceRows reference_rows(const std::vector<tt::ReferenceDescription>& refs) {
  ReferenceRows rows;
  add_reference_rows(rows, refs);
  name_reference_types(rows, {});
  return rows;
}

void name_reference_types(ReferenceRows& rows, const std::vector<std::optional<std::string>>& names,
                          std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < std::min(last, rows.entries.size()); ++i) {
    const auto t = rows.type_of[i];
    rows.entries[i].reference_type_name = t < names.size() && names[t] ? *names[t] : rows.type_texts[t];
  }
}

asio::awaitable<std::expected<std::shared_ptr<SessionHandle>, StackError>> wait_connection_ready(
    std::shared_ptr<EngineShared> shared, SessionWatchRx watch, ConnId conn) {
  while (true) {
    const auto& state = watch.borrow_and_update();
    if (state.kind == WatchState::Ready && state.handle) co_return state.handle;
    if (state.kind == WatchState::Ended) {
      auto last = shared->read([&](const EngineShared& s) -> std::optional<StackError> {
        const auto* r = s.find_record(conn);
        return r ? r->last_error : std::nullopt;
      });
      if (last) co_return std::unexpected(*last);
      co_return std::unexpected(StackError::of(fmt::format("the connection {} ended before it was ready", display(conn))));
    }
    if (!co_await watch.changed()) {
      co_return std::unexpected(StackError::of(fmt::format("the connection {} is closed", display(conn))));
    }
  }
}

asio::awaitable<std::expected<std::vector<DataValue>, StackError>> convert_read_results(
    Session& session, const std::vector<std::pair<NodeId, AttributeId>>& pairs) {
  std::vector<DataValue> out;
  out.reserve(pairs.size());
  ValueBudget budget;
  for (std::size_t first = 0; first < pairs.size(); first += 500) {
    auto last = std::min(pairs.size(), first + 500);
    std::vector<tt::ReadValueId> batch;
    batch.reserve(last - first);
    for (auto i = first; i < last; ++i) batch.push_back(read_value_id(pairs[i].first, pairs[i].second));
    auto read = co_await session.services().read(batch, tt::TimestampsToReturn::Both, 0);
    if (!read) co_return std::unexpected(failure_of(read.error()));
    if (read->size() != batch.size()) {
      co_return std::unexpected(
          StackError::of("Read returned a different number of results than nodes", status::BadUnknownResponse));
    }
    const auto ctx = session.encoding_context();
    for (const auto& dv : *read) out.push_back(stack_data_value_to_model(dv, ctx, budget));
  }
  co_return std::move(out);
}

asio::awaitable<std::expected<void, StackError>> browse_node_pages(
    Session& session, tt::BrowseDescription d, const std::function<bool(std::vector<tt::ReferenceDescription>&)>& on_page) {
  auto first = co_await session.services().browse(std::span<const tt::BrowseDescription>(&d, 1), 1000, std::nullopt);
  if (!first) co_return std::unexpected(failure_of(first.error()));
  if (first->empty()) co_return std::unexpected(StackError::of("Browse returned no result", status::BadUnknownResponse));
  auto result = std::move(first->front());
  if (result.status_code.is_bad()) {
    co_return std::unexpected(StackError::of("Browse failed for the node", result.status_code.bits()));
  }
  std::vector<tt::ReferenceDescription> page;
  if (result.references) page = std::move(*result.references);
  auto point = result.continuation_point;
  bool more = on_page(page);
  while (!point.is_null()) {
    if (!more) {
      // The rest is not wanted: the server lets go of what it keeps for the next page.
      (void)co_await session.services().browse_next(std::span<const tt::ByteString>(&point, 1), true);
      co_return std::expected<void, StackError>{};
    }
    auto next = co_await session.services().browse_next(std::span<const tt::ByteString>(&point, 1), false);
    if (!next) co_return std::unexpected(failure_of(next.error()));
    if (next->empty()) break;
    auto got = std::move(next->front());
    if (got.status_code.is_bad()) co_return std::unexpected(StackError::of("BrowseNext failed", got.status_code.bits()));
    page.clear();
    if (got.references) page = std::move(*got.references);
    more = on_page(page);
    point = got.continuation_point;
  }
  co_return std::expected<void, StackError>{};
}

asio::awaitable<std::expected<std::vector<tt::ReferenceDescription>, StackError>> browse_node(
    Session& session, tt::BrowseDescription d) {
  std::vector<tt::ReferenceDescription> gathered;
  std::size_t pages = 0;
  std::optional<std::string> limit;
  auto browsed = co_await browse_node_pages(session, std::move(d), [&](std::vector<tt::ReferenceDescription>& page) {
    for (auto& r : page) gathered.push_back(std::move(r));
    if (++pages > 10000) limit = "too many BrowseNext pages";
    else if (gathered.size() > 1000000) limit = "too many references";
    return !limit;
  });
  if (!browsed) co_return std::unexpected(browsed.error());
  if (limit) co_return std::unexpected(StackError::of(*limit, status::BadTooManyOperations));
  co_return std::move(gathered);
}

asio::awaitable<void> request_task(RequestContext ctx, Command command) {
  auto request = *command_request(command);
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) {
    ctx.outstanding->answer(request, answer::Failed{ready.error()});
    co_return;
  }
  auto handle = *ready;
  auto& s = *handle->session;
  EngineAnswer a = answer::Failed{StackError::of("not supported by this connection", status::BadNotSupported)};
  std::optional<double> round_trip_ms;
  if (auto* c = std::get_if<cmd::Read>(&command)) a = co_await read_request(s, std::move(*c), round_trip_ms);
  else if (auto* b = std::get_if<cmd::Browse>(&command)) a = co_await browse_request(ctx, s, std::move(*b));
  else if (auto* r = std::get_if<cmd::BrowseReferences>(&command)) a = co_await references_request(s, std::move(*r));
  else if (auto* w = std::get_if<cmd::Write>(&command)) a = co_await write_request(s, std::move(*w));
  else if (auto* k = std::get_if<cmd::Call>(&command)) a = co_await call_request(s, std::move(*k));
  else if (auto* m = std::get_if<cmd::ReadMethodArguments>(&command)) a = co_await method_arguments_request(s, std::move(*m));
  else if (auto* p = std::get_if<cmd::FindBrowsePath>(&command)) a = co_await browse_path_request(s, std::move(*p));
  // An answer that ended the connection (one the client could not decode) is told together with
  // the loss: the session reports it only after the user may have read the answer, and a request
  // sent meanwhile on a connection still shown Connected would find it closed and not go out.
  std::optional<std::uint32_t> lost;
  if (!s.channel()->accepts_requests() && s.reconnect_allowed()) {
    const auto* f = failed(a);
    lost = f && f->error.status ? *f->error.status : status::BadConnectionClosed;
  }
  handle.reset();
  ctx.outstanding->answer(request, std::move(a), round_trip_ms, lost);
}

asio::awaitable<void> read_namespace_array(std::shared_ptr<SessionHandle> handle, std::shared_ptr<EngineShared> shared,
                                           ConnId conn) {
  auto r = tt::ReadValueId::from_node_id(tt::NodeId(0, 2255u));
  auto& session = *handle->session;
  auto read = co_await session.services().read(std::span<const tt::ReadValueId>(&r, 1), tt::TimestampsToReturn::Neither, 0);
  // The table goes into the session first, so that everything after this
  // translates namespace URIs against the server's own order.
  std::expected<void, tt::Error> installed = read ? session.install_namespace_array(*read)
                                                  : std::expected<void, tt::Error>(std::unexpected(read.error()));
  if (!installed) {
    auto text = installed.error().fmt_text();
    LUMVAR_DEBUG("opc_engine::engine::conn", "reading the NamespaceArray failed", lumvar::log::field("error", text));
    shared->update_record(conn, [&](ConnectionRecord& rec) {
      rec.last_error = StackError{std::move(text), installed.error().status.bits()};
    });
    co_return;
  }
  auto map = session.namespaces();
  std::vector<std::pair<std::uint16_t, std::string>> ordered;
  for (const auto& [uri, index] : map->entries()) ordered.emplace_back(index, uri);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> uris;
  uris.reserve(ordered.size());
  for (auto& [index, uri] : ordered) uris.push_back(std::move(uri));
  shared->update_record(conn, [&](ConnectionRecord& rec) { rec.namespaces = std::move(uris); });
}

asio::awaitable<std::vector<std::string>> cancel_and_wait(std::vector<NamedTask>& tasks,
                                                          std::chrono::milliseconds budget) {
  for (auto& t : tasks) t.task.cancel();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::any_of(tasks.begin(), tasks.end(), [](const NamedTask& t) { return !t.done(); }) &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::vector<std::string> running;
  for (const auto& t : tasks) {
    if (!t.done()) running.push_back(t.what);
  }
  co_return running;
}

}  // namespace opc_engine::detail

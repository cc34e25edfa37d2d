/*
 * Builds an address space in memory, hands it to a node manager together with hooks that answer
 * writes, method calls and history reads, and runs a server over that manager. make_workshop fills
 * the space before anything else can reach it; from then on its mutex guards the values. Client
 * writes and the ticker take the same path: change the variables under the exclusive lock, release
 * it, then pass the new values to the subscription cache. The ticker runs only after
 * start_ticking, and its steps have no effect until the server has called init on the hooks.
 * Destruction ends the ticker first, then the server, then the server's thread.
 */
#pragma once
// A small namespace for clients (ours and an independent one) to work our server's services
// against, built through the node builders: a variable per built-in type (scalar and array), a
// folder of 2,500 children, two methods, a variable with a paged history, a dial for deadbands
// and 1,000 counters a ticker advances every 100 ms. The server itself runs on a thread of its
// own on a free port of 127.0.0.1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace workshop {

namespace ts = tarnwick_server;
namespace tn = tarnwick_nodes;
namespace ua = tarnwick_types;

inline constexpr std::uint16_t kNs = 2;
// These blocks of ids must not overlap. Scalars and arrays sit at their base plus the type's
// number, so Double, type 11, takes 1111 and 1211. Children fill 100000 to 102499 and counters
// 6000 to 6999, just after their folder at 5999. add_methods also takes kAdd + 10 and kAdd + 11
// for the argument nodes.
inline constexpr std::uint32_t kWorkshop = 1000, kScalarBase = 1100, kArrayBase = 1200, kMany = 2000,
                               kChildBase = 100000, kAdd = 3000, kFail = 3001, kHistory = 4000, kDial = 5000,
                               kDialRange = 5001, kTicks = 5999, kTickBase = 6000;
// The History node's current value, 24.0, equals the last of the 25 samples and is written as a
// literal in make_workshop, so it does not follow a change of kHistorySamples.
inline constexpr std::size_t kChildren = 2500, kTickCount = 1000, kHistorySamples = 25;
// The history's samples: value i at kHistoryStart + i seconds.
inline const ua::DateTime kHistoryStart = *ua::DateTime::parse_text("2024-01-01T00:00:00Z");

inline ua::NodeId id(std::uint32_t n) { return ua::NodeId(kNs, n); }

// Each built-in type with two values; Scalar<Name> holds `first`, Array<Name> holds
// [first, second]. A Variant is never a scalar of a Variant, so that type has only the array.
struct BuiltIn {
  ua::ScalarTypeId type;
  const char* name;
  ua::Variant first;
  ua::Variant second;
};

// The parse result is dereferenced without a check, so pass only literals known to be valid.
inline ua::Variant when(const char* text) { return ua::Variant(*ua::DateTime::parse_text(text)); }

// Several integers would change if read with the wrong sign or width: 200 does not fit an SByte,
// 4000000000 does not fit an Int32 and 12345678901234567890 does not fit an Int64. The
// floating-point values are exact binary fractions, so they can be compared for equality.
inline std::vector<BuiltIn> built_ins() {
  using T = ua::ScalarTypeId;
  ua::DataValue five(ua::Variant(std::int32_t{5}));
  ua::DataValue text(ua::Variant("s"));
  // The two diagnostics fill different optional fields, so between them they cover a number and a
  // string.
  ua::DiagnosticInfo d1;
  d1.symbolic_id = 3;
  ua::DiagnosticInfo d2;
  d2.additional_info = ua::UAString("more");
  ua::Range r1;
  r1.low = 1;
  r1.high = 9;
  ua::Range r2;
  r2.low = -1;
  r2.high = 1;
  return {
      {T::Boolean, "Boolean", ua::Variant(true), ua::Variant(false)},
      {T::SByte, "SByte", ua::Variant(std::int8_t{-7}), ua::Variant(std::int8_t{8})},
      {T::Byte, "Byte", ua::Variant(std::uint8_t{200}), ua::Variant(std::uint8_t{3})},
      {T::Int16, "Int16", ua::Variant(std::int16_t{-30000}), ua::Variant(std::int16_t{12})},
      {T::UInt16, "UInt16", ua::Variant(std::uint16_t{60000}), ua::Variant(std::uint16_t{5})},
      {T::Int32, "Int32", ua::Variant(std::int32_t{-2000000000}), ua::Variant(std::int32_t{77})},
      {T::UInt32, "UInt32", ua::Variant(std::uint32_t{4000000000U}), ua::Variant(std::uint32_t{9})},
      {T::Int64, "Int64", ua::Variant(std::int64_t{-1234567890123}), ua::Variant(std::int64_t{42})},
      {T::UInt64, "UInt64", ua::Variant(std::uint64_t{12345678901234567890ULL}), ua::Variant(std::uint64_t{7})},
      {T::Float, "Float", ua::Variant(1.5F), ua::Variant(-0.25F)},
      {T::Double, "Double", ua::Variant(-2.25), ua::Variant(3.125)},
      {T::String, "String", ua::Variant("Grüße"), ua::Variant("second")},
      {T::DateTime, "DateTime", when("2024-05-06T07:08:09.123Z"), when("2001-02-03T04:05:06Z")},
      {T::Guid, "Guid", ua::Variant(*ua::Guid::from_text("72962b91-fa75-4ae6-8d28-b404dc7daf63")),
       ua::Variant(*ua::Guid::from_text("00000001-0002-0003-0405-060708090a0b"))},
      {T::ByteString, "ByteString", ua::Variant(ua::ByteString{0, 1, 2, 255}), ua::Variant(ua::ByteString{9})},
      {T::XmlElement, "XmlElement", ua::Variant(ua::XmlElement("<a>1</a>")), ua::Variant(ua::XmlElement("<b/>"))},
      {T::NodeId, "NodeId", ua::Variant(ua::NodeId(2, "Tag")), ua::Variant(ua::NodeId(1, 7U))},
      {T::ExpandedNodeId, "ExpandedNodeId", ua::Variant(ua::ExpandedNodeId(ua::NodeId(1, 42U))),
       ua::Variant(ua::ExpandedNodeId(ua::NodeId(3, "x")))},
      {T::StatusCode, "StatusCode", ua::Variant(ua::StatusCode::BadOutOfRange), ua::Variant(ua::StatusCode::BadTimeout)},
      {T::QualifiedName, "QualifiedName", ua::Variant(ua::QualifiedName(2, "Name")),
       ua::Variant(ua::QualifiedName(0, "Zero"))},
      {T::LocalizedText, "LocalizedText", ua::Variant(ua::LocalizedText("en-US", "Hello")),
       ua::Variant(ua::LocalizedText(ua::UAString(), ua::UAString("bare")))},
      {T::ExtensionObject, "ExtensionObject", ua::Variant(ua::ExtensionObject::from(r1)),
       ua::Variant(ua::ExtensionObject::from(r2))},
      {T::DataValue, "DataValue", ua::Variant(five), ua::Variant(text)},
      {T::Variant, "Variant", ua::Variant(std::int32_t{1}), ua::Variant("two")},
      {T::DiagnosticInfo, "DiagnosticInfo", ua::Variant(d1), ua::Variant(d2)},
  };
}

// The type is passed along explicitly instead of being derived from the items. With reversed set,
// the result keeps its type and length but differs in value: Int32 gives [-2000000000, 77], or
// [77, -2000000000] reversed.
inline ua::Variant array_of(const BuiltIn& b, bool reversed = false) {
  std::vector<ua::Variant> items{b.first, b.second};
  // The elements of a Variant array are Variants themselves, so each item gets wrapped once more.
  // Unwrapped, this pair would be an Int32 beside a String, which is not an array of one type.
  if (b.type == ua::ScalarTypeId::Variant) items = {ua::Variant::from_variant(b.first), ua::Variant::from_variant(b.second)};
  if (reversed) std::swap(items[0], items[1]);
  return ua::Variant::array_from_values(b.type, std::move(items));
}

inline bool has_scalar(const BuiltIn& b) { return b.type != ua::ScalarTypeId::Variant; }

// Writes store the value and notify the cache; Add sums two Doubles; Fail always fails; the
// history variable pages its samples through continuation points.
class WorkshopHooks final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "workshop"; }
  // The list is empty because make_workshop registers the namespace with the address space
  // directly.
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override { return {}; }
  void init(ts::AddressSpace&, const ts::ServerContext& context) override {
    context_ = context;
    // The release store comes after the copy and pairs with the acquire load in context(), so a
    // ticker thread that sees true also sees a complete context_. Swapping the two lines would let
    // it read a half-written one.
    ready_.store(true, std::memory_order_release);
  }
  // Null until the server has initialised the manager (on the server's thread).
  const ts::ServerContext* context() const { return ready_.load(std::memory_order_acquire) ? &context_ : nullptr; }

  // Each operation gets its own status, and a failed one does not stop those after it. The call as
  // a whole returns a default OpResult whatever the single outcomes were.
  asio::awaitable<ts::OpResult> write(const ts::RequestContext& ctx, ts::AddressSpaceLock& lock,
                                      ts::Items<ts::WriteOperation> items) override {
    // Holds copies of what was written, so that the notifications can go out once both locks are
    // released.
    std::vector<std::pair<ua::NodeId, ua::DataValue>> stored;
    {
      // The space is locked before the type tree, and the inner block ends both locks before the
      // cache is notified. Keep this order in any code that needs both, as the opposite order
      // could deadlock.
      std::unique_lock space(lock.mutex);
      std::shared_lock tree(ctx.type_tree().mutex);
      for (auto* op : items) {
        auto node = ts::check_node_write(lock.space, ctx, *op, *ctx.type_tree().tree);
        if (!node) {
          op->status = node.error();
          continue;
        }
        auto r = (*node)->as_node().set_attribute(static_cast<std::uint32_t>(op->attribute_id), *op->value.value);
        op->status = r ? ua::StatusCode::Good : r.error();
        if (!r) continue;
        // Only the Variant is taken from the client's DataValue. A status or timestamps sent with
        // it are dropped, and both stamps come from one reading of the server's clock, so they are
        // equal.
        ua::DataValue value(*op->value.value);
        value.source_timestamp = ua::DateTime::now();
        value.server_timestamp = value.source_timestamp;
        if (auto* variable = (*node)->get_if<tn::Variable>()) variable->value = value;
        stored.emplace_back(op->node_id, std::move(value));
      }
    }
    auto notifier = context_.subscriptions->data_notifier();
    for (const auto& [node, value] : stored) notifier.notify_value(node, value);
    co_return ts::OpResult{};
  }

  // Any method id other than kFail is handled as Add. Add of 1.5 and 2.25 returns 3.75 with no
  // per-argument results; Add of 1.5 and a string returns BadInvalidArgument with the results Good
  // and BadTypeMismatch, and no output is set.
  asio::awaitable<ts::OpResult> call(const ts::RequestContext&, ts::Items<ts::CallOperation> items) override {
    for (auto* op : items) {
      if (op->method_id == id(kFail)) {
        op->status = ua::StatusCode::BadInvalidState;
        continue;
      }
      if (op->input_arguments.size() < 2) {
        op->status = ua::StatusCode::BadArgumentsMissing;
        continue;
      }
      op->input_argument_results.clear();
      double sum = 0;
      bool fits = true;
      // The loop goes on after a mismatch, so that the caller gets one result per argument, in
      // order.
      for (const auto& a : op->input_arguments) {
        const double* d = a.get_if<double>();
        op->input_argument_results.push_back(d ? ua::StatusCode::Good : ua::StatusCode::BadTypeMismatch);
        if (d) sum += *d;
        fits = fits && d;
      }
      if (!fits) {
        op->status = ua::StatusCode::BadInvalidArgument;
        continue;
      }
      // On success the per-argument results, all Good by now, are dropped again; they are reported
      // only when an argument was refused.
      op->input_argument_results.clear();
      op->output_arguments = {ua::Variant(sum)};
      op->status = ua::StatusCode::Good;
    }
    co_return ts::OpResult{};
  }

  // Of the details only num_values_per_node is used, and 0 means all samples at once. With 10 per
  // node the pages hold samples 0 to 9, 10 to 19 and 20 to 24, and the last has no continuation
  // point. The state keeps just the next index, so a follow-up request may ask for another page
  // size.
  asio::awaitable<ts::OpResult> history_read_raw_modified(const ts::RequestContext&,
                                                          const ua::ReadRawModifiedDetails& details,
                                                          ts::Items<ts::HistoryReadOperation> items,
                                                          ua::TimestampsToReturn) override {
    for (auto* op : items) {
      if (op->node_id != id(kHistory)) {
        op->status = ua::StatusCode::BadHistoryOperationUnsupported;
        continue;
      }
      std::size_t next = 0;
      if (op->continuation_point_in) {
        // The cast gives null when the state is not a Page, and that item alone is then refused.
        auto* page = ts::continuation_as<Page>(op->continuation_point_in);
        if (!page) {
          op->status = ua::StatusCode::BadContinuationPointInvalid;
          continue;
        }
        next = page->next;
      }
      const std::size_t per = details.num_values_per_node == 0 ? kHistorySamples : details.num_values_per_node;
      ua::HistoryData data;
      // The list is optional, so it has to be created before the loop can read its size or append
      // to it.
      data.data_values.emplace();
      for (; next < kHistorySamples && data.data_values->size() < per; ++next) {
        ua::DataValue v(ua::Variant(static_cast<double>(next)));
        v.source_timestamp = ua::DateTime::from_ticks(kHistoryStart.ticks() +
                                                      static_cast<std::int64_t>(next) * ua::DateTime::kTicksPerSecond);
        data.data_values->push_back(std::move(v));
      }
      // A point is issued only while samples remain. A page that ends exactly at sample 24 leaves
      // next at 25 and so finishes the read without an empty extra page.
      if (next < kHistorySamples) {
        auto page = std::make_unique<Page>();
        page->next = next;
        op->continuation_point_out = std::move(page);
      }
      op->history_data = ua::ExtensionObject::from(std::move(data));
      op->status = ua::StatusCode::Good;
    }
    co_return ts::OpResult{};
  }

 private:
  struct Page final : ts::ContinuationState {
    // Index of the first sample not yet sent.
    std::size_t next = 0;
  };
  ts::ServerContext context_;
  std::atomic<bool> ready_{false};
};

// data_type is a numeric id in namespace 0 and must match the type held by value. rank is -1 for a
// scalar and 1 for a one-dimensional array.
inline void add_variable(ts::AddressSpace& space, std::uint32_t n, const std::string& name, ua::Variant value,
                         std::uint32_t data_type, std::int32_t rank, std::uint32_t parent) {
  const std::uint8_t rw = tn::access_level::kCurrentRead | tn::access_level::kCurrentWrite;
  tn::VariableBuilder(id(n), ua::QualifiedName(kNs, name), name)
      .data_type(ua::NodeId(0, data_type))
      .value_rank(rank)
      .value(std::move(value))
      .access_level(rw)
      .user_access_level(rw)
      .has_type_definition(ua::NodeId(0, 63U))
      .component_of(id(parent))
      .insert(space);
}

inline void add_methods(ts::AddressSpace& space) {
  auto argument = [](const char* name) {
    ua::Argument a;
    a.name = ua::UAString(name);
    // Double, as call() accepts nothing else for these arguments.
    a.data_type = ua::NodeId(0, 11U);
    a.value_rank = -1;
    return a;
  };
  std::vector<ua::Argument> inputs{argument("a"), argument("b")};
  std::vector<ua::Argument> outputs{argument("sum")};
  tn::MethodBuilder add(id(kAdd), ua::QualifiedName(kNs, "Add"), "Add");
  add.component_of(id(kWorkshop));
  add.input_args(space, id(kAdd + 10), inputs).output_args(space, id(kAdd + 11), outputs).insert(space);
  // Fail declares no arguments; its result is decided in call() by its id alone.
  tn::MethodBuilder(id(kFail), ua::QualifiedName(kNs, "Fail"), "Fail").component_of(id(kWorkshop)).insert(space);
}

struct Workshop {
  std::shared_ptr<ts::InMemoryNodeManager> manager;
  // Borrowed: the manager owns the hooks, so this pointer is valid only as long as the manager
  // lives.
  WorkshopHooks* hooks = nullptr;
};

// No lock is taken while the nodes are inserted, because no other thread knows the space yet. The
// manager shares ownership of it, and later access goes through manager->address_space() with its
// mutex held.
inline Workshop make_workshop() {
  auto lock = std::make_shared<ts::AddressSpaceLock>();
  auto& space = lock->space;
  space.add_namespace("urn:lumvar:interop:workshop", kNs);
  const ua::NodeId folder_type(0, 61U);
  tn::ObjectBuilder(id(kWorkshop), ua::QualifiedName(kNs, "Workshop"), "Workshop")
      .has_type_definition(ua::NodeId(0, 58U))
      .organized_by(ua::NodeId(0, 85U))
      .insert(space);
  for (const auto& b : built_ins()) {
    // One number serves as both the offset of the node id and the id of the data type.
    const auto type = static_cast<std::uint32_t>(b.type);
    if (has_scalar(b))
      add_variable(space, kScalarBase + type, fmt::format("Scalar{}", b.name), b.first, type, -1, kWorkshop);
    add_variable(space, kArrayBase + type, fmt::format("Array{}", b.name), array_of(b), type, 1, kWorkshop);
  }
  tn::ObjectBuilder(id(kMany), ua::QualifiedName(kNs, "Many"), "Many")
      .has_type_definition(folder_type)
      .organized_by(id(kWorkshop))
      .insert(space);
  for (std::uint32_t i = 0; i < kChildren; ++i) {
    auto name = fmt::format("Child{:04}", i);
    tn::ObjectBuilder(id(kChildBase + i), ua::QualifiedName(kNs, name), name)
        .has_type_definition(ua::NodeId(0, 58U))
        .organized_by(id(kMany))
        .insert(space);
  }
  add_methods(space);
  // Readable but not writable, both now and in its history; the samples are computed in the hooks
  // and not stored in this node.
  tn::VariableBuilder(id(kHistory), ua::QualifiedName(kNs, "History"), "History")
      .data_type(ua::NodeId(0, 11U))
      .value(ua::Variant(24.0))
      .access_level(tn::access_level::kCurrentRead | tn::access_level::kHistoryRead)
      .user_access_level(tn::access_level::kCurrentRead | tn::access_level::kHistoryRead)
      .historizing(true)
      .component_of(id(kWorkshop))
      .insert(space);
  add_variable(space, kDial, "Dial", ua::Variant(0.0), 11, -1, kWorkshop);
  // The span is what a percent deadband on the dial is measured against: 1 percent of 0 to 200 is
  // a change of 2.
  ua::Range range;
  range.low = 0;
  range.high = 200;
  // The browse name is in namespace 0, not kNs, because EURange is a standard property that is
  // looked up by that name.
  tn::VariableBuilder(id(kDialRange), ua::QualifiedName(0, "EURange"), "EURange")
      .data_type(ua::NodeId(0, 884U))
      .value(ua::Variant(ua::ExtensionObject::from(range)))
      .access_level(tn::access_level::kCurrentRead)
      .user_access_level(tn::access_level::kCurrentRead)
      .has_type_definition(ua::NodeId(0, 68U))
      .property_of(id(kDial))
      .insert(space);
  tn::ObjectBuilder(id(kTicks), ua::QualifiedName(kNs, "Ticks"), "Ticks")
      .has_type_definition(folder_type)
      .organized_by(id(kWorkshop))
      .insert(space);
  // Type 7 is UInt32, matching both the initial 0 and the step number that tick() stores.
  for (std::uint32_t i = 0; i < kTickCount; ++i)
    add_variable(space, kTickBase + i, fmt::format("Tick{:04}", i), ua::Variant(std::uint32_t{0}), 7, -1, kTicks);

  auto hooks = std::make_unique<WorkshopHooks>();
  Workshop w;
  // The raw pointer has to be taken before the move, which leaves the unique_ptr null.
  w.hooks = hooks.get();
  w.manager = std::make_shared<ts::InMemoryNodeManager>(lock, std::move(hooks));
  return w;
}

// Our server with the workshop, on its own thread.
class WorkshopServer {
 public:
  // When the build fails, the reason goes to why_ and no thread starts. Callers check started()
  // before using url(), whose port would still be 0.
  explicit WorkshopServer(ts::ServerConfig config) : workshop_(make_workshop()) {
    ts::ServerBuilder builder(std::move(config));
    builder.node_manager(workshop_.manager);
    auto built = std::move(builder).build();
    if (!built) {
      why_ = built.error();
      return;
    }
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    // Port 0 lets the system choose a free port, which is then read back. The acceptor already
    // listens here, so clients may connect as soon as the constructor returns, even if the
    // server's thread has not run yet.
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // The handler ignores how the run ended and only signals that it did, which the destructor
    // waits for.
    asio::co_spawn(io_, ts::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    ended_ = done_.get_future();
    // Started last, so that everything the server's thread uses is already in place.
    thread_ = std::thread([this] { io_.run(); });
  }
  WorkshopServer(const WorkshopServer&) = delete;
  WorkshopServer& operator=(const WorkshopServer&) = delete;
  ~WorkshopServer() {
    // The ticker uses the manager and the hooks' context, so it is joined before the server is
    // taken down.
    stop_ticking();
    if (!thread_.joinable()) return;
    // Posted so that stop() runs on the server's own thread and not beside it.
    asio::post(io_, [this] { handle_->stop(); });
    // A thread join has no timeout, hence the wait on the future. If the server has not finished
    // within 20 seconds, stopping io_ makes run() return and lets the join below complete.
    if (ended_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) io_.stop();
    thread_.join();
  }
  // Tells that the build succeeded, not that the hooks have had their init call yet.
  bool started() const { return handle_.has_value(); }
  const std::string& why() const { return why_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The value a variable of the workshop holds now.
  ua::Variant value_of(std::uint32_t n) const {
    // Returns a copy made while the shared lock is held. An unknown id, a node that is not a
    // variable and a variable without a value all give an empty Variant.
    const auto& lock = *workshop_.manager->address_space();
    std::shared_lock guard(lock.mutex);
    const auto* node = lock.space.find_node(id(n));
    const auto* variable = node ? node->get_if<tn::Variable>() : nullptr;
    return variable && variable->value.value ? *variable->value.value : ua::Variant();
  }

  // Every 100 ms, each counter takes the step's number, stamped exactly 100 ms after the step
  // before, so sampling at 100 ms keeps every step whatever the thread's wake-up jitter.
  void start_ticking() {
    // Call this at most once: assigning over a running thread ends the program, and stopping_ is
    // never reset, so a ticker started after stop_ticking would return at its first wait.
    ticker_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      const ua::DateTime stamp0 = ua::DateTime::now();
      std::unique_lock wait(tick_mutex_);
      // The last step is 1999, so the counters stop by themselves after about 200 seconds.
      for (std::uint32_t step = 1; step < 2000; ++step) {
        // Deadlines count from start, not from the last wake-up, so delays do not add up and a
        // late thread runs the missed steps at once. The mutex is released only while waiting, so
        // stop_ticking lets a step in progress finish.
        if (tick_stop_.wait_until(wait, start + step * std::chrono::milliseconds(100), [this] { return stopping_; }))
          return;
        // The wall clock is read once, before the loop, and later stamps are computed from it:
        // step 3 is stamped 3/10 of a second after stamp0.
        tick(step, ua::DateTime::from_ticks(stamp0.ticks() + step * ua::DateTime::kTicksPerSecond / 10));
      }
    });
  }
  void stop_ticking() {
    {
      // Setting the flag under the mutex keeps the ticker from missing the notification between
      // testing the flag and going to sleep. Repeated calls, or a call without a ticker, do no
      // harm, and the destructor relies on that.
      std::lock_guard guard(tick_mutex_);
      stopping_ = true;
    }
    tick_stop_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

 private:
  void tick(std::uint32_t step, ua::DateTime stamp) {
    const ts::ServerContext* context = workshop_.hooks->context();
    // Before init there is no cache to notify, so the whole step is skipped and its number never
    // appears in the counters.
    if (!context) return;
    auto& lock = *workshop_.manager->address_space();
    ua::DataValue value{ua::Variant(step)};
    value.source_timestamp = stamp;
    value.server_timestamp = stamp;
    {
      // One exclusive lock covers all counters, so a reader holding the shared lock finds them all
      // at the same step.
      std::unique_lock guard(lock.mutex);
      for (std::uint32_t i = 0; i < kTickCount; ++i) {
        auto* node = lock.space.find_node(id(kTickBase + i));
        if (auto* variable = node ? node->get_if<tn::Variable>() : nullptr) variable->value = value;
      }
    }
    // The notifications use the local value, so the space need not stay locked while the cache is
    // called a thousand times.
    auto notifier = context->subscriptions->data_notifier();
    for (std::uint32_t i = 0; i < kTickCount; ++i) notifier.notify_value(id(kTickBase + i), value);
  }

  Workshop workshop_;
  // Declared after workshop_ and therefore destroyed before it, so work still suspended in io_
  // after a forced stop is discarded while the workshop exists.
  asio::io_context io_;
  std::optional<ts::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::string why_;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
  std::thread ticker_;
  std::mutex tick_mutex_;
  std::condition_variable tick_stop_;
  // Guarded by tick_mutex_.
  bool stopping_ = false;
};

}  // namespace workshop

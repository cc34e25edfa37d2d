#pragma once
// Request tasks of a connection: each waits for a ready session, runs its
// service calls and stores exactly one answer. The registry answers every
// request id still open when the connection ends, however it ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "lumvar/async/task.hpp"
#include "lumvar/async/wait_queue.hpp"
#include "lumvar/async/watch.hpp"
#include "session_stream.hpp"

namespace opc_engine::detail {

struct WatchState {
  enum Kind : std::uint8_t { Waiting, Ready, Ended };
  Kind kind = Waiting;
  std::shared_ptr<SessionHandle> handle;
};
using SessionWatchRx = lumvar::async::watch::Receiver<WatchState>;

class Outstanding {
 public:
  Outstanding(std::shared_ptr<EngineShared> shared, ConnId conn) : shared_(std::move(shared)), conn_(conn) {}
  Outstanding(const Outstanding&) = delete;
  ~Outstanding() { close_all(); }
  // A request that changes the server (write, call) has an unknown outcome when cut off.
  void open(RequestId id, bool changes_server) { open_[id] = changes_server; }
  // `read_ms`: a Read's round trip, written into the record with the answer. `lost`: the status
  // the connection ended with by the time the answer came (the answer may have ended it), shown
  // with the answer.
  void answer(RequestId id, EngineAnswer a, std::optional<double> read_ms = std::nullopt,
              std::optional<std::uint32_t> lost = std::nullopt);
  void close_all();

 private:
  std::shared_ptr<EngineShared> shared_;
  ConnId conn_;
  std::unordered_map<RequestId, bool> open_;
};

// The folders of a connection whose children a Browse is refilling, each with what a Browse of
// it sent meanwhile waits for. Used on the connection's thread alone.
struct FolderRefills {
  struct Running {
    // The tree it refills (`ConnectionRecord::tree_started`): a Browse in a new session's tree
    // never takes the answer of one in the tree before.
    std::uint64_t tree = 0;
    bool ended = false;
    std::optional<EngineAnswer> answer;
    lumvar::async::WaitQueue waiters;
  };
  std::unordered_map<NodeId, std::shared_ptr<Running>, opc_core::NodeIdHasher> running;
  // EngineConfig::after_refill_step.
  std::function<void()> after_step;
};

struct RequestContext {
  std::shared_ptr<EngineShared> shared;
  ConnId conn;
  SessionWatchRx watch;
  std::shared_ptr<Outstanding> outstanding;
  // Without it each Browse refills its folder on its own.
  std::shared_ptr<FolderRefills> refills;
};

asio::awaitable<std::expected<std::shared_ptr<SessionHandle>, StackError>> wait_connection_ready(
    std::shared_ptr<EngineShared> shared, SessionWatchRx watch, ConnId conn);

// The request task for one command of the kinds that carry a request id.
asio::awaitable<void> request_task(RequestContext ctx, Command command);

// A task of a connection, with the name a report of it uses.
struct NamedTask {
  std::string what;
  lumvar::async::Task<void> task;
  bool done() const { return task.done(); }
};
// How long a closing connection waits for its cancelled tasks.
inline constexpr std::chrono::milliseconds kTaskEndBudget{1000};
// Cancels every task and waits until all have ended or `budget` has passed; the names of
// those still running then (they are left cancelled).
asio::awaitable<std::vector<std::string>> cancel_and_wait(std::vector<NamedTask>& tasks,
                                                          std::chrono::milliseconds budget);
asio::awaitable<void> read_namespace_array(std::shared_ptr<SessionHandle> handle, std::shared_ptr<EngineShared> shared,
                                           ConnId conn);

asio::awaitable<std::expected<std::vector<DataValue>, StackError>> convert_read_results(
    tarnwick_client::Session& session, const std::vector<std::pair<NodeId, AttributeId>>& pairs);
asio::awaitable<std::expected<std::vector<tarnwick_types::ReferenceDescription>, StackError>> browse_node(
    tarnwick_client::Session& session, tarnwick_types::BrowseDescription description);

// The node page's rows of a node's references, and the distinct reference types among them in
// the order first met: the BrowseName of each type is read once and named on every row of it.
// Rows and types are grouped as the references arrive, once each.
struct ReferenceRows {
  // A deque: rows of many pages grow without moving those before.
  std::deque<ReferenceEntry> entries;
  std::vector<NodeId> types;
  // Beside `types`: the NodeId text a type is shown by without a name.
  std::vector<std::string> type_texts;
  // Beside `entries`: the index of the row's type in `types`.
  std::vector<std::uint32_t> type_of;
  std::unordered_map<NodeId, std::uint32_t, opc_core::NodeIdHasher> type_index;
};
void add_reference_rows(ReferenceRows& rows, std::span<const tarnwick_types::ReferenceDescription> refs);
ReferenceRows reference_rows(const std::vector<tarnwick_types::ReferenceDescription>& refs);
// `names[i]` names `types[i]`; a type without one is shown by its NodeId text. Rows from `first`
// to before `last`.
void name_reference_types(ReferenceRows& rows, const std::vector<std::optional<std::string>>& names,
                          std::size_t first = 0, std::size_t last = SIZE_MAX);

// Browses `description` page by page, each page handed to `on_page` as it arrives; a false from
// it ends the Browse there (the server's continuation point released).
asio::awaitable<std::expected<void, StackError>> browse_node_pages(
    tarnwick_client::Session& session, tarnwick_types::BrowseDescription description,
    const std::function<bool(std::vector<tarnwick_types::ReferenceDescription>&)>& on_page);

void upsert_tree_node(std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher>& nodes, TreeNode node);

}  // namespace opc_engine::detail

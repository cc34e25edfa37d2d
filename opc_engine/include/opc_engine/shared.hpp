#pragma once
// EngineShared: the one record the engine shares with the GUI. The engine
// writes connection records, answers and errors under one reader-writer lock
// (never across a wait); the GUI reads them once per frame. A wake-up task
// turns changes into at most one repaint request every 16 ms.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "opc_engine/condition_list.hpp"
#include "opc_engine/errors.hpp"
#include "opc_engine/feature_records.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/recording.hpp"
#include "opc_engine/tap.hpp"

namespace opc_engine {

// What the trust review and the records show of a certificate.
struct CertificateSummary {
  std::string subject;
  std::string issuer;
  bool self_signed_name = false;
  WallTime not_before{};
  WallTime not_after{};
  std::string signature_algorithm;
  bool signature_verifiable = false;   // RSA PKCS#1 v1.5 with SHA-1 or SHA-256
  bool self_signature_verifies = false;
  std::uint32_t rsa_key_bits = 0;      // 0: not an RSA key
  bool has_key_usage = false;
  bool digital_signature = false, non_repudiation = false, key_encipherment = false, data_encipherment = false;
  bool has_extended_key_usage = false;
  std::vector<std::string> extended_key_usages;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uris;
  std::string thumbprint;  // SHA-1, 40 upper-case hex digits
  std::vector<std::uint8_t> der;
  std::optional<std::string> common_name;  // the subject's first CN, escaped as in the subject text

  enum class SignatureHash : std::uint8_t { Sha1 = 0, Sha256 = 1, Other = 2 };
  // Issuer and subject names equal byte for byte, and an RSA signature with
  // SHA-1 or SHA-256 that verifies with the certificate's own key. Other
  // algorithms are never verified here, so they never count as self-signed.
  bool self_signed = false;
  SignatureHash signature_hash = SignatureHash::Other;
  std::vector<std::uint8_t> sha1_thumbprint;    // 20 bytes
  std::vector<std::uint8_t> sha256_thumbprint;  // 32 bytes
  std::optional<std::string> application_uri;   // the first URI of the alternative names
  std::vector<std::uint8_t> tbs_der;            // the to-be-signed part, re-encoded
  std::vector<std::uint8_t> signature;          // empty when its bit string is not byte-aligned
  std::vector<std::uint8_t> issuer_der;
  std::vector<std::uint8_t> subject_der;
  // KeyUsage bit n of the extension is bit n here (digitalSignature 0 to
  // decipherOnly 8); none when the extension is absent, repeated or unreadable.
  std::optional<std::uint16_t> key_usage;
  // Every purpose of the ExtendedKeyUsage extension as a dotted OID, in order;
  // none when the extension is absent, repeated or unreadable.
  std::optional<std::vector<std::string>> extended_key_usage;
};

struct CheckLine {
  std::string text;
  std::uint8_t severity = 0;  // 0 fine, 1 worth a look, 2 blocking
};
struct TrustReview {
  CertificateSummary certificate;
  std::vector<CheckLine> checks;  // validity, host, application URI, key and signature, issuer, key usage
};

enum class NodeClassKind : std::uint8_t {
  Unspecified = 0, Object, Variable, Method, ObjectType, VariableType, ReferenceType, DataType, View
};
NodeClassKind node_class_kind(std::int64_t node_class);

struct TreeNode {
  NodeId node_id;
  opc_core::QualifiedName browse_name;
  opc_core::LocalizedText display_name;
  NodeClassKind node_class = NodeClassKind::Unspecified;
  std::optional<NodeId> type_definition;
  std::vector<NodeId> children;
  bool children_loaded = false;
  // Pages of children still arriving: `children` is what came so far.
  bool children_partial = false;
  // The folder has more children than the connection's tree may hold: those past its bound are
  // left out.
  bool children_cut = false;
  // How many folders of the tree list this node: it goes when the last one no longer does.
  std::uint32_t parents = 0;
};
// What a connection's tree holds at most by default, in nodes.
inline constexpr std::size_t kDefaultTreeNodeLimit = 200000;

// The nodes of a connection's tree that changed, for a reader that keeps a copy of the tree: it
// brings its copy up to date from what changed since it last looked, so a folder of 200,000
// children arriving page by page costs it each page, never the whole tree again. Each change
// names a node and the tree revision it was made under; a reader that last looked at revision R
// takes every change made under R or later (the ones it saw already cost only a second look).
// Only the latest kLimit are kept: a reader older than `complete_from` copies the whole tree.
struct TreeChanges {
  struct Change {
    std::uint64_t revision = 0;
    NodeId node;
    // The node came, went, or its children were replaced; without it the node's own fields
    // changed at most and its children were only added to at their end.
    bool reset = false;
  };
  static constexpr std::size_t kLimit = std::size_t{1} << 16;
  std::deque<Change> changes;
  // Every change made under this revision or a later one is in `changes`.
  std::uint64_t complete_from = 0;
  void note(std::uint64_t revision, const NodeId& node, bool reset);
  // A tree begun anew at `revision`: a reader of any earlier revision looked at another tree, and
  // copies this one whole.
  void start_anew(std::uint64_t revision);
  // The changes made under `revision` or later; none when some of them are no longer kept.
  std::optional<std::pair<std::deque<Change>::const_iterator, std::deque<Change>::const_iterator>> since(
      std::uint64_t revision) const;
};

struct ValueItem {
  NodeId node;
  AttributeId attribute = AttributeId::Value;
  DataValue value;
};
struct ReferenceEntry {
  NodeId reference_type;
  std::string reference_type_name;
  bool is_forward = true;
  NodeId node_id;
  opc_core::QualifiedName browse_name;
  opc_core::LocalizedText display_name;
  NodeClassKind node_class = NodeClassKind::Unspecified;
  std::optional<NodeId> type_definition;
};
struct MethodArgument {
  std::string name;
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::vector<std::uint32_t> array_dimensions;
  std::string description;
};
struct EndpointOffer {
  std::string endpoint_url;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> user_tokens;  // (token type, policy choice or 255)
  SecurityModeChoice mode = SecurityModeChoice::None;
  SecurityPolicyChoice policy = SecurityPolicyChoice::None;
  std::uint8_t security_level = 0;
};
struct EndpointsAnswer {
  std::string url;
  std::vector<EndpointOffer> endpoints;
  std::string application_uri, product_uri, application_name;
  std::optional<CertificateSummary> certificate;
  std::optional<std::string> advertised_host;
};

namespace answer {
struct Failed { StackError error; };
struct Browsed { NodeId node; std::uint64_t child_count = 0; };
struct Values { std::vector<ValueItem> items; };
struct References { std::vector<ReferenceEntry> references; NodeId node; };
// `outcome_unknown`: the request may have reached the server before its connection ended.
struct Written { StatusCode status; std::optional<DataValue> read_back; };
struct Called { StatusCode status; std::vector<StatusCode> input_results; std::vector<EngineValue> outputs; };
struct MethodArguments { std::vector<MethodArgument> inputs, outputs; };
struct History {
  std::vector<DataValue> values; NodeId node; std::optional<HistoryCursor> cursor;
  HistoryDetails details{}; StatusCode status{};
};
struct HistoryReleased { StatusCode status{}; };
struct Endpoints { EndpointsAnswer answer; };
struct EndpointsFailed { ConnectFailure failure; StatusCode status; };
// `object`: the condition acknowledged or confirmed, ConditionType for a refresh.
struct ConditionDone { StatusCode status; std::vector<StatusCode> input_results; NodeId object{}; };
// The browse names from below the Objects folder down to the node itself; none when the node's
// parents do not lead to the Objects folder.
struct BrowsePathFound { NodeId node; std::optional<std::vector<opc_core::QualifiedName>> path; };
}  // namespace answer
using EngineAnswer = std::variant<answer::Failed, answer::Browsed, answer::Values, answer::References,
                                  answer::Written, answer::Called, answer::MethodArguments, answer::History,
                                  answer::HistoryReleased, answer::Endpoints, answer::EndpointsFailed,
                                  answer::ConditionDone, answer::BrowsePathFound>;

struct AnswerEntry {
  EngineAnswer answer;
  MonoTime at{};
  WallTime wall{};
  ConnId conn;
  std::size_t bytes = 0;  // what it takes in memory, as EngineShared counts it
};
// What an answer takes in memory, bytes: the values and references it holds.
std::size_t answer_bytes(const EngineAnswer& answer);
struct EngineErrorRecord {
  StackError error;
  std::optional<ConnId> conn;
  MonoTime at{};
  WallTime wall{};
  std::optional<SubId> sub;  // the subscription a refusal belongs to, when it has one
};

enum class ConnState : std::uint32_t { Connecting = 0, AwaitingTrust = 1, Connected = 2, Reconnecting = 3, Failed = 4, Closed = 5 };

struct TraceEntry {
  TraceRecord record;
  std::optional<std::uint64_t> extra_id;  // wire size
};

// A FIFO that drops its oldest entry when full.
template <class T>
class BoundedFifo {
 public:
  explicit BoundedFifo(std::size_t bound = 1) : bound_(std::max<std::size_t>(bound, 1)) {}
  void push(T v) {
    if (items_.size() >= bound_) items_.pop_front();
    items_.push_back(std::move(v));
  }
  std::size_t bound() const { return bound_; }
  std::deque<T>& items() { return items_; }
  const std::deque<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::size_t bound_;
  std::deque<T> items_;
};

// A reader-writer lock that lets a waiting writer in before new readers. The GUI reads
// once per frame and the engine writes often: with the platform's default (readers
// first) a reader that comes back quickly keeps the engine thread waiting, and every
// connection on it with it. Usable with std::unique_lock and std::shared_lock.
class SharedStateLock {
 public:
  SharedStateLock();
  ~SharedStateLock();
  SharedStateLock(const SharedStateLock&) = delete;
  SharedStateLock& operator=(const SharedStateLock&) = delete;
  void lock() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    pthread_rwlock_wrlock(&lock_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    taken_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
    taken_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  // A thread may read again while it already reads (a read helper called inside another):
  // with writers preferred, a second rdlock would queue behind a waiting writer that in turn
  // waits for this thread's first read, so the nested read only counts.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  // Between two steps of long work, the lock let go: waits, up to `most`, until the threads that
  // were waiting for it have had it. The lock hands over to nobody: a thread woken when it is let
  // go comes too late for the next step, which takes it again at once, and another connection
  // waited 32 steps of a folder's refill in a row.
  void let_waiting_in(std::chrono::microseconds most) const;

 private:
  pthread_rwlock_t lock_;
  // Threads in a wait for the lock, and how often it has been taken.
  std::atomic<std::uint32_t> waiting_{0};
  std::atomic<std::uint64_t> taken_{0};
};

struct ConnectionRecord {
  ConnId conn;
  std::string name;
  std::string endpoint_url;
  SecurityPolicyChoice policy = SecurityPolicyChoice::None;
  SecurityModeChoice mode = SecurityModeChoice::None;
  std::optional<std::string> user;
  std::optional<NodeId> session_id;
  std::optional<std::string> session_name;
  std::optional<double> revised_session_timeout;
  std::optional<ChannelToken> channel_token;
  std::optional<std::int64_t> server_clock_offset_ms;
  std::vector<std::string> namespaces;
  std::optional<TrustReview> trust_review;
  std::optional<CertificateSummary> accepted_certificate;
  std::optional<ConnectFailure> explanation;
  std::optional<StackError> last_error;
  std::vector<std::string> adjustments;
  std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher> nodes;
  std::uint64_t tree_revision = 0;
  // What changed in `nodes`: every change to the tree notes the node it touched here.
  TreeChanges tree_changes;
  void note_tree_change(const NodeId& node, bool reset) { tree_changes.note(tree_revision, node, reset); }
  // The tree revision the tree began at. A new session's tree begins empty (the server may have
  // restarted with other nodes), at a revision above every one the record's trees had and the
  // record before it under the same ConnId: a reader that last looked at an earlier revision
  // looked at another tree, never at an older state of this one.
  std::uint64_t tree_started = 0;
  // Begins that tree at no less than `floor`; what the tree held is handed back, for the caller
  // to let go outside the lock.
  std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher> start_tree_anew(std::uint64_t floor);
  // The bound of `nodes` (0: none); a folder whose children would pass it is cut and says so.
  std::size_t tree_node_limit = kDefaultTreeNodeLimit;
  std::optional<double> last_read_ms;
  BoundedFifo<TraceEntry> trace;
  std::uint64_t trace_bytes = 0;
  std::uint64_t trace_total = 0;
  std::uint64_t dropped_trace_records = 0;
  std::uint64_t publish_requests = 0;
  std::uint64_t publish_responses = 0;
  std::uint32_t publish_in_flight = 0;
  BoundedFifo<MonoTime> publish_request_window;
  BoundedFifo<std::pair<MonoTime, std::chrono::nanoseconds>> publish_response_window;
  ConnState state = ConnState::Connecting;
  std::uint32_t status = 0;
  MonoTime since{};
  WallTime since_wall{};
  std::uint64_t revision = 0;
  // Engine features: live subscriptions, event subscriptions, conditions and the event log.
  std::vector<SubscriptionRecord> subscriptions;
  std::optional<std::uint32_t> max_monitored_items_per_call;
  std::vector<EventSubscriptionRecord> event_subscriptions;
  ConditionList conditions;
  std::deque<EventRecord> events;  // at most EngineShared::event_limit
  std::uint64_t events_total = 0;
  std::uint64_t alarms_stamp = 0;
};

// Whether the server holds the subscription now, as far as the engine knows: its connection is up
// and it is on the server under an id. A change asked while it is not is kept and made on the
// server once it is (SubscriptionRecord::kept).
inline bool on_server(const ConnectionRecord& rec, const SubscriptionRecord& sub) {
  return rec.state == ConnState::Connected && sub.state == LifecycleState::Active && sub.server_subscription_id;
}

// The attached bench simulator as the GUI shows it.
struct SimulatorRecord {
  std::string url;
  std::optional<std::string> message;  // its last failure
  std::uint64_t restarts = 0;
  std::uint16_t faults = 0;  // the switches, fault n as bit 2^n
  bool pending = false;      // a switch change it has not applied yet
  friend bool operator==(const SimulatorRecord&, const SimulatorRecord&) = default;
};

class EngineShared {
 public:
  static constexpr std::size_t kAnswerLimit = 1000;
  // What the kept answers may take in memory together; past it the oldest go first, however
  // few are kept. One answer's values are bounded by ValueBudget::kAnswerBytes (64 MiB).
  static constexpr std::size_t kAnswerByteLimit = std::size_t{128} << 20;
  static constexpr std::size_t kErrorLimit = 200;

  explicit EngineShared(std::optional<CertificateSummary> own_certificate = std::nullopt);

  // Everything below is read under `mutex` (shared) and written under it (exclusive).
  mutable SharedStateLock mutex;
  std::vector<ConnectionRecord> records;
  std::unordered_map<RequestId, AnswerEntry> answers;
  std::deque<RequestId> answer_order;
  std::size_t answers_bytes = 0;  // the kept answers' `bytes`, together
  std::optional<CertificateSummary> own_certificate;
  std::deque<EngineErrorRecord> errors;
  std::uint64_t revision = 0;
  std::size_t event_limit = 2000;
  std::optional<SimulatorRecord> simulator;

  // The connections whose trace the GUI shows; absent: every connection counts as watched.
  std::mutex watch_mutex;
  std::optional<std::set<ConnId>> trace_watchers;

  // Which live subscriptions and which connections' events wake the GUI on every merge
  // (written by the GUI frame); absent `event_wake_set`: every event batch wakes it.
  std::mutex wake_set_mutex;
  std::set<SubId> wake_set;
  std::optional<std::set<ConnId>> event_wake_set;

  std::atomic<bool> changed{false};

  // Recordings by connection, running or ended, under a lock of their own that is held
  // only to look up or replace an entry. The GUI reads each entry's status.
  std::mutex recordings_mutex;
  std::vector<std::pair<ConnId, recording::RunningRecording>> recordings;
  // The sending side of the connection's running recording, if any.
  std::shared_ptr<recording::RecordingHandle> recording_for(ConnId conn);
  // Called when a recording ends (from its own thread): the GUI learns of it on its next frame.
  void signal_from_any_thread();
  std::function<void()> repaint;

  void store_answer(RequestId request, ConnId conn, EngineAnswer answer);
  // Stores the answer and changes the connection's record in one write under the lock (a
  // Read's answer and its round trip): the waiting caller and the GUI see both together.
  // The revision moves as for a store followed by a record update.
  template <class Change>
  void store_answer(RequestId request, ConnId conn, EngineAnswer answer, Change&& change) {
    {
      std::unique_lock lock(mutex);
      insert_answer(request, conn, std::move(answer));
      ++revision;
      if (auto* r = find_record(conn)) {
        change(*r);
        r->revision = revision;
      }
    }
    answer_stored(request);
  }
  // Waits, off the engine thread, until an answer is stored under `request` (true) or
  // `budget` has passed (false). For callers that must have one answer before they go on
  // (tools, benchmarks); the GUI never waits, it reads the answers each frame. The caller
  // spins for up to `spin` before it sleeps: an answer that comes within it costs no
  // thread wake-up.
  bool wait_for_answer(RequestId request, std::chrono::nanoseconds budget,
                       std::chrono::nanoseconds spin = std::chrono::microseconds(200)) const;
  void push_error(std::optional<ConnId> conn, StackError error, std::optional<SubId> sub = std::nullopt);
  // One record update: the change runs under the write lock with the record, if it exists.
  void update_record(ConnId conn, const std::function<void(ConnectionRecord&)>& change);
  // Read access helper (for tests and the GUI): runs `read` under the shared lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex);
    return f(*this);
  }
  const ConnectionRecord* find_record(ConnId conn) const;
  ConnectionRecord* find_record(ConnId conn);

  // Sets `changed` and wakes the wake-up task; call after the lock is released. Off the engine
  // thread (a connection's own) the wake-up is posted to it, once for any number of calls
  // before it runs.
  void notify();
  // The engine thread, from its start to its end: notify() from any other thread posts to `ex`.
  void attach_engine_thread(asio::any_io_executor ex);
  void detach_engine_thread();

  // The wake-up task's side: wakes the GUI at most once per 16 ms. Runs on the
  // engine's executor until cancelled. `repaint` is callable from any thread.
  asio::awaitable<void> run_wake_task(std::function<void()> repaint);

 private:
  // Under the write lock: the answer in, the oldest out when full; revision += 1.
  void insert_answer(RequestId request, ConnId conn, EngineAnswer answer);
  // After the lock is released: completes the callers waiting for `request`, then notify().
  void answer_stored(RequestId request);

  // The callers waiting in wait_for_answer, each with its own completion flag.
  struct AnswerWaiter {
    RequestId request;
    std::atomic<bool> done{false};
  };
  mutable std::mutex waiters_mutex_;
  mutable std::condition_variable waiters_cv_;
  mutable std::vector<AnswerWaiter*> waiters_;
  mutable std::atomic<std::size_t> waiter_count_{0};

  // The wake-up task's one-permit notification (engine thread only).
  lumvar::async::WaitQueue wake_;
  bool wake_permit_ = false;
  void wake_here();
  // A wake-up posted to the engine thread and not yet run.
  std::atomic<bool> wake_posted_{false};
  std::mutex engine_mutex_;
  std::optional<asio::any_io_executor> engine_executor_;
};

// Reports a command that cannot be carried out: an answer for the kinds that
// carry a request id, and an engine error for the connection.
void fail_command(EngineShared& shared, ConnId conn, const Command& command, std::string_view reason);

// Whether an answer is `Failed`.
inline const answer::Failed* failed(const EngineAnswer& a) { return std::get_if<answer::Failed>(&a); }

}  // namespace opc_engine

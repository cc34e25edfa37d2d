#include "opc_engine/engine.hpp"
#include "opc_engine/sim/sim.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "conn.hpp"
#include "session.hpp"
#include "sim_status.hpp"
#include "blocking.hpp"
#include "opc_engine/pki.hpp"
#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"

namespace opc_engine {

namespace {
constexpr std::string_view kEngineTarget = "opc_engine::engine";
}

std::string default_application_uri() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "urn:localhost:opc-lumvar";
  return fmt::format("urn:{}:opc-lumvar", host);
}

// The GUI's command channel: any thread sends, the engine thread takes the commands
// itself between two handlers. A sender wakes the engine thread only when it sleeps
// (or is about to sleep) in the event loop: a command that arrives while the thread is
// busy, or polling, costs no post and no wake-up.
struct EngineHandle::Channel {
  std::mutex mutex;
  std::deque<Command> queue;
  bool stop = false;
  bool receiver_closed = false;
  asio::io_context* io = nullptr;
  // Something is queued, or the stop message was sent.
  std::atomic<bool> pending{false};
  // The engine thread sleeps, or is about to, in the event loop. Together with `pending`
  // (both sequentially consistent) either the sender sees the sleeper or the sleeper sees
  // the command before it sleeps.
  std::atomic<bool> sleeping{false};

  bool push(Command& c) {
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return false;
      queue.push_back(std::move(c));
      pending.store(true);
      wake();
    }
    return true;
  }
  void push_stop() {
    std::lock_guard lock(mutex);
    if (receiver_closed) return;
    stop = true;
    pending.store(true);
    wake();
  }
  // Under `mutex`: the event loop is not dropped while the receiver is open.
  void wake() {
    if (sleeping.load()) asio::post(*io, [] {});
  }
  // Engine thread: moves every queued command to `out`; whether the stop message came.
  bool take(std::deque<Command>& out) {
    std::lock_guard lock(mutex);
    pending.store(false);
    out.swap(queue);
    return stop;
  }
};

struct EngineHandle::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

namespace {

struct Engine;
void dispatch_command(Engine& e, Command c);

// What the engine thread does between handlers: takes the commands of the channel and
// dispatches each (the dispatcher never waits), and tells the command loop when the stop
// message came. Everything here runs on the engine thread.
struct CommandIntake {
  std::shared_ptr<EngineHandle::Channel> rx;
  Engine* engine = nullptr;  // set while the command loop runs
  bool stopping = false;
  lumvar::async::WaitQueue stop_seen;
  std::deque<Command> batch;

  bool ready() const { return !stopping && engine != nullptr && rx->pending.load(); }

  // Whether anything was taken.
  bool drain() {
    if (!ready()) return false;
    const bool stop = rx->take(batch);
    while (!batch.empty()) {
      auto c = std::move(batch.front());
      batch.pop_front();
      // The dispatcher reports failures through the shared state; anything thrown past it
      // (memory exhausted) must not end the engine thread outside its shutdown.
      try {
        dispatch_command(*engine, std::move(c));
      } catch (const std::exception& ex) {
        LUMVAR_ERROR(kEngineTarget, "a command could not be dispatched", lumvar::log::field("error", ex.what()));
      }
    }
    batch.clear();
    if (stop) {
      stopping = true;
      stop_seen.notify_all();
    }
    return true;
  }
};

// One look for work while the thread is busy: a handler run, or a yield while the last work is
// within `busy_poll`; false once the thread may sleep. `last`: when work was last handled.
bool poll_while_busy(asio::io_context& io, std::chrono::steady_clock::time_point& last,
                     std::chrono::microseconds busy_poll) {
  if (busy_poll.count() <= 0) return false;
  if (io.poll_one() > 0) {
    last = std::chrono::steady_clock::now();
    return true;
  }
  if (std::chrono::steady_clock::now() - last < busy_poll) {
    // A thread on this core that has work (the GUI, a caller waiting for an answer) runs now
    // rather than after the poll's time slice.
    std::this_thread::yield();
    return true;
  }
  return false;
}

// Runs the engine's handlers until `finished`, taking commands between them. While work
// keeps coming within `busy_poll` of the last handler, the thread polls (commands,
// handlers and sockets) instead of sleeping.
void run_until(asio::io_context& io, const bool& finished, CommandIntake& intake, std::chrono::microseconds busy_poll) {
  auto& rx = *intake.rx;
  auto last = std::chrono::steady_clock::now();
  while (!finished && !io.stopped()) {
    if (intake.drain()) {
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (poll_while_busy(io, last, busy_poll)) continue;
    rx.sleeping.store(true);
    if (intake.ready()) {
      rx.sleeping.store(false);
      continue;
    }
    io.run_one();
    rx.sleeping.store(false);
    last = std::chrono::steady_clock::now();
  }
}

// A connection's own event loop on a thread of its own: what one connection has in hand (a
// node page of 100,000 references, a refresh of thousands of conditions, a 16 MB answer) never
// holds up another connection's requests, as it did when every connection shared the engine
// thread. The engine thread reaches a connection only by posting to its loop: the inbox and the
// task are the loop thread's alone.
class ConnLoop {
 public:
  ConnLoop() = default;
  ConnLoop(const ConnLoop&) = delete;
  ConnLoop& operator=(const ConnLoop&) = delete;
  ~ConnLoop() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    // From here the members go: the task's handle, then the context with every frame still
    // suspended on it.
    teardown_.emplace();
  }

  std::shared_ptr<detail::ConnInbox> inbox() const { return inbox_; }

  // Starts the thread with `work` as the connection's task; the reason when no thread could start.
  // `busy_poll`: as the engine thread's, the time it keeps looking for work after it handled some
  // (an answer that comes within it is taken without a wake-up).
  // The thread is named after the connection (`name`; the kernel keeps 15 bytes), and so are the
  // threads it starts (its name resolver's).
  std::optional<std::string> start(asio::awaitable<void> work, std::chrono::microseconds busy_poll, std::string name) {
    asio::post(io_, [this, work = std::move(work)]() mutable {
      task_ = lumvar::async::spawn_task(io_.get_executor(), ended_sets_done(std::move(work), task_done_));
    });
    try {
      thread_ = std::thread([this, busy_poll, name = std::move(name)] {
        lumvar::log::set_thread_name(name);
        try {
          run(busy_poll);
        } catch (const std::exception& ex) {
          LUMVAR_ERROR(kEngineTarget, "a connection's loop ended by an error", lumvar::log::field("error", ex.what()));
        }
        exited_.store(true);
      });
    } catch (const std::system_error& ex) {
      task_done_.store(true);
      exited_.store(true);
      return fmt::format("no thread could be started for the connection: {}", ex.what());
    }
    return std::nullopt;
  }

  // The task has ended, or has reported its end and takes nothing more.
  bool task_done() const { return task_done_.load() || inbox_->ended.load(); }
  // The task itself has ended.
  bool task_finished() const { return task_done_.load(); }
  bool exited() const { return exited_.load(); }

  // Hands `c` to the connection in the order sent; failed when its task no longer takes commands.
  void send(std::shared_ptr<EngineShared> shared, ConnId conn, Command c) {
    asio::post(io_, [this, shared = std::move(shared), conn, c = std::move(c)]() mutable {
      auto& tx = *inbox_;
      if (!tx.receiver_alive) {
        fail_command(*shared, conn, c, "the connection is closed");
        return;
      }
      // A Read, Browse, Write or Call with nothing queued before it starts its request task
      // here, without a turn through the connection task's loop.
      if (tx.commands.empty() && tx.start_request && detail::starts_request_task(c)) {
        tx.start_request(c);
        return;
      }
      tx.push(std::move(c));
    });
  }
  void signal_stop() {
    asio::post(io_, [this] { inbox_->signal_stop(); });
  }
  void close() {
    asio::post(io_, [this] { inbox_->close(); });
  }
  void cancel() {
    asio::post(io_, [this] { task_.cancel(); });
  }
  // The task is let go on its own thread, and the loop ends once nothing is left in hand.
  void release() {
    asio::post(io_, [this] { task_ = {}; });
    guard_.reset();
  }
  // Ends the loop without waiting for what it has in hand.
  void stop() { io_.stop(); }
  // The thread is left to itself, and this loop with it: it is not waited for at exit.
  void abandon() { thread_.detach(); }

 private:
  void run(std::chrono::microseconds busy_poll) {
    auto last = std::chrono::steady_clock::now();
    while (!io_.stopped()) {
      if (poll_while_busy(io_, last, busy_poll)) continue;
      if (io_.run_one() == 0) break;
      last = std::chrono::steady_clock::now();
    }
  }

  static asio::awaitable<void> ended_sets_done(asio::awaitable<void> work, std::atomic<bool>& done) {
    struct SetOnExit {
      std::atomic<bool>& done;
      ~SetOnExit() { done.store(true); }
    } set{done};
    co_await std::move(work);
  }

  // Before the loop, so that it outlives it: held while the members below are destroyed.
  std::optional<lumvar::async::ContextTeardown> teardown_;
  // Before the loop: a task frame the loop still holds when it goes sets `task_done_` as it is
  // destroyed.
  std::atomic<bool> task_done_{false};
  std::atomic<bool> exited_{false};
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::shared_ptr<detail::ConnInbox> inbox_ = std::make_shared<detail::ConnInbox>();
  lumvar::async::Task<void> task_;
  std::thread thread_;
};

struct ConnEntry {
  std::unique_ptr<ConnLoop> loop;
};

struct Engine {
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<EngineConfig> config;
  std::unordered_map<ConnId, ConnEntry> conns;
  std::vector<lumvar::async::Task<void>> tasks;
  asio::any_io_executor executor;
  // The attached bench simulator, if any; a later attach replaces it.
  std::shared_ptr<sim::SimControl> simulator;
  // Forgotten connections whose task was still closing: dropped once it has ended.
  std::set<ConnId> forgotten;
  // Loops let go whose thread may still be finishing; joined once it has (sweep()).
  std::vector<std::unique_ptr<ConnLoop>> ending;
  lumvar::async::Task<void> sweeper;

  void let_go(std::unique_ptr<ConnLoop> loop) {
    loop->release();
    ending.push_back(std::move(loop));
    keep_sweeping();
  }
  // The connection goes from the table, its loop let go.
  void let_go(std::unordered_map<ConnId, ConnEntry>::iterator it) {
    let_go(std::move(it->second.loop));
    conns.erase(it);
  }

  // Forgotten connections whose task has ended are let go, and loops whose thread has ended are
  // joined: their resources (a resolver's thread too) go with them, whether or not another
  // command comes.
  void sweep() {
    std::erase_if(forgotten, [&](ConnId conn) {
      const auto it = conns.find(conn);
      if (it != conns.end() && !it->second.loop->task_done()) return false;
      if (it != conns.end()) let_go(it);
      return true;
    });
    std::erase_if(ending, [](const auto& loop) { return loop->exited(); });
  }

  void keep_sweeping() {
    if (!sweeper.valid() || sweeper.done()) sweeper = lumvar::async::spawn_task(executor, sweep_task(*this));
  }

  static asio::awaitable<void> sweep_task(Engine& e) {
    asio::steady_timer timer(e.executor);
    while (!e.ending.empty() || !e.forgotten.empty()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      e.sweep();
    }
  }
};

void handle_connect(Engine& e, ConnId conn, ConnectionProfile profile, bool persistent) {
  if (auto it = e.conns.find(conn); it != e.conns.end()) {
    if (!it->second.loop->task_done()) {
      e.shared->push_error(conn, StackError::of(fmt::format(
                                     "{} is already connected or connecting; Disconnect it first", display(conn))));
      return;
    }
    e.let_go(it);
  }
  auto adjustments = detail::correct_profile(profile.advanced);
  for (const auto& a : adjustments) {
    LUMVAR_WARN(kEngineTarget, fmt::format("profile setting adjusted: {}", a), lumvar::log::field("conn", display(conn)));
  }
  // What the record before held of its tree, let go once the lock is released.
  decltype(ConnectionRecord::nodes) gone;
  {
    std::unique_lock lock(e.shared->mutex);
    ++e.shared->revision;
    ConnectionRecord r;
    r.conn = conn;
    r.name = profile.name;
    r.endpoint_url = profile.endpoint_url;
    r.policy = profile.policy;
    r.mode = profile.mode;
    if (const auto* u = std::get_if<identity::UserName>(&profile.identity)) r.user = u->user;
    r.since = std::chrono::steady_clock::now();
    r.since_wall = std::chrono::system_clock::now();
    r.adjustments = std::move(adjustments);
    r.trace = BoundedFifo<TraceEntry>(e.config->trace_limit);
    r.tree_node_limit = e.config->tree_node_limit;
    r.publish_request_window = BoundedFifo<MonoTime>(e.config->publish_window_limit);
    r.publish_response_window =
        BoundedFifo<std::pair<MonoTime, std::chrono::nanoseconds>>(e.config->publish_window_limit);
    r.revision = e.shared->revision;
    // The window may still hold a copy of the tree of the record this one replaces, at its
    // revision: the new tree begins above it, so that copy is never taken for this tree's.
    auto* old = e.shared->find_record(conn);
    if (old) r.tree_revision = old->tree_revision;
    gone = r.start_tree_anew(e.shared->revision);
    if (old) {
      gone = std::move(old->nodes);
      *old = std::move(r);
    } else {
      e.shared->records.push_back(std::move(r));
    }
  }
  e.shared->notify();
  auto loop = std::make_unique<ConnLoop>();
  if (auto failed = loop->start(detail::connection_task(std::move(profile), e.shared, e.config, loop->inbox(), conn,
                                                        persistent),
                                e.config->busy_poll, fmt::format("opc-conn-{}", conn.value))) {
    e.shared->update_record(conn, [&](ConnectionRecord& r) {
      r.state = ConnState::Failed;
      r.since = std::chrono::steady_clock::now();
      r.since_wall = std::chrono::system_clock::now();
    });
    e.shared->push_error(conn, StackError::of(std::move(*failed)));
    return;
  }
  e.conns[conn] = ConnEntry{std::move(loop)};
}

// The window shows the connection no more. Its record goes at once, so no later command, and no
// walk over the records, reaches it; a task still running is asked to close its session, and its
// last writes find no record.
void forget_connection(Engine& e, ConnId conn) {
  // Its recording ends with it, now: nothing more can come to it, and left open it would only
  // be closed at exit, with the exit as its end.
  std::shared_ptr<recording::RecordingHandle> recording;
  {
    std::lock_guard lock(e.shared->recordings_mutex);
    for (auto& [id, r] : e.shared->recordings) {
      if (id == conn && r.handle) recording = std::move(r.handle);
    }
  }
  recording.reset();
  if (auto it = e.conns.find(conn); it != e.conns.end()) {
    if (it->second.loop->task_done()) {
      e.let_go(it);
    } else {
      it->second.loop->signal_stop();
      e.forgotten.insert(conn);
      e.keep_sweeping();
    }
  }
  {
    std::unique_lock lock(e.shared->mutex);
    ++e.shared->revision;
    std::erase_if(e.shared->records, [&](const ConnectionRecord& r) { return r.conn == conn; });
  }
  e.shared->notify();
}

void forward(Engine& e, ConnId conn, Command c) {
  auto it = e.conns.find(conn);
  if (it == e.conns.end()) {
    fail_command(*e.shared, conn, c, "unknown connection");
    return;
  }
  if (it->second.loop->task_done()) {
    fail_command(*e.shared, conn, c, "the connection is closed");
    return;
  }
  it->second.loop->send(e.shared, conn, std::move(c));
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void start_recording(Engine& e, cmd::StartRecording& v) {
  recording::RecorderStart start;
  std::vector<recording::ValueRecord> items;
  std::optional<std::string> refusal;
  {
    std::shared_lock lock(e.shared->mutex);
    const auto* r = e.shared->find_record(v.conn);
    if (!r) {
      refusal = fmt::format("unknown connection: {}", display(v.conn));
    } else if (r->state == ConnState::Failed || r->state == ConnState::Closed) {
      refusal = fmt::format("the connection is closed: {}", display(v.conn));
    } else {
      start.manifest.server_name = r->name;
      start.manifest.endpoint_url = r->endpoint_url;
      start.manifest.policy = std::string(policy_message_name(r->policy));
      start.manifest.mode = std::string(choice_name(r->mode));
      start.manifest.namespaces = r->namespaces;
      for (const auto& s : r->subscriptions) {
        for (const auto& item : s.items) {
          if (item.last_value.value) items.push_back(recording::ValueRecord{item.node, item.display_name, item.last_value});
        }
      }
    }
  }
  if (!refusal && e.shared->recording_for(v.conn)) refusal = fmt::format("{} is already being recorded", display(v.conn));
  if (refusal) {
    e.shared->push_error(v.conn, StackError::of(std::move(*refusal)));
    return;
  }
  start.channel = std::make_shared<recording::RecorderChannel>();
  start.root = v.root;
  start.manifest.name = v.name;
  start.manifest.server = v.server;
  start.manifest.started_ms = unix_ms_now();
  for (auto& [node, unit] : v.units) start.units[node] = unit;
  start.status = std::make_shared<recording::RecordingStatus>();
  start.status->name = v.name;
  start.status->started = std::chrono::system_clock::now();
  std::weak_ptr<EngineShared> weak = e.shared;
  start.signal = [weak] {
    if (auto shared = weak.lock()) shared->signal_from_any_thread();
  };
  auto running = recording::start_recorder(std::move(start), std::move(items));
  {
    std::lock_guard lock(e.shared->recordings_mutex);
    e.shared->recordings.emplace_back(v.conn, std::move(running));
  }
  e.shared->notify();
}

// Key generation takes a while: it runs on its own thread, the result lands in the shared state.
asio::awaitable<void> renew_own_certificate_task(std::shared_ptr<EngineShared> shared,
                                                std::shared_ptr<EngineConfig> config) {
  auto settings = detail::pki_settings(*config);
  using Result = std::expected<pki::OwnCertificate, std::string>;
  std::function<Result()> work = [settings] { return pki::renew_own_certificate(settings); };
  auto renewed = co_await detail::run_blocking<Result>(std::move(work), std::chrono::seconds(60));
  if (!renewed || !*renewed) {
    auto why = renewed ? renewed->error() : std::string("making the new key took too long");
    shared->push_error(std::nullopt, StackError::of(fmt::format("the own certificate was not renewed: {}", why)));
    co_return;
  }
  detail::store_renewed_certificate(*shared, (*renewed)->der);
}

void dispatch_command(Engine& e, Command c) {
  std::erase_if(e.tasks, [](const auto& t) { return t.done(); });
  // A connection made again under a forgotten one's id finds it gone.
  e.sweep();
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cmd::Connect>) {
          handle_connect(e, v.conn, std::move(v.profile), true);
        } else if constexpr (std::is_same_v<T, cmd::TestConnect>) {
          handle_connect(e, v.conn, std::move(v.profile), false);
        } else if constexpr (std::is_same_v<T, cmd::GetEndpoints>) {
          std::string thumbprint;
          {
            std::shared_lock lock(e.shared->mutex);
            if (e.shared->own_certificate) thumbprint = e.shared->own_certificate->thumbprint;
          }
          e.tasks.push_back(lumvar::async::spawn_task(
              e.executor, detail::get_endpoints_task(e.shared, e.config, v.request, std::move(v.url), thumbprint)));
        } else if constexpr (std::is_same_v<T, cmd::PersistTestTrust>) {
          auto key = normalize_thumbprint(v.thumbprint_sha1);
          std::optional<EngineConfig::TestTrusted> entry;
          {
            std::lock_guard lock(e.config->test_trust_mutex);
            if (auto it = e.config->test_trust.find(key); it != e.config->test_trust.end()) {
              entry = std::move(it->second);
              e.config->test_trust.erase(it);
            }
          }
          if (!entry || entry->der.empty()) {
            e.shared->push_error(std::nullopt, StackError::of(fmt::format(
                                                   "no certificate with thumbprint {} was trusted during a test",
                                                   v.thumbprint_sha1)));
            return;
          }
          CertificateSummary summary;
          if (entry->summary) summary = *entry->summary;
          else if (auto parsed = pki::parse_certificate_summary(entry->der)) summary = std::move(*parsed);
          summary.der = entry->der;
          std::function<std::optional<std::string>()> work = [root = e.config->pki_root, summary] {
            auto saved = pki::trust_certificate(root, summary);
            if (saved) return std::optional<std::string>();
            return std::optional(
                fmt::format("the certificate was not saved to the trusted folder: {}", saved.error().message()));
          };
          e.tasks.push_back(lumvar::async::spawn_task(
              e.executor, detail::pki_file_task(e.shared, std::move(work), "the certificate was not saved to the "
                                                                             "trusted folder")));
        } else if constexpr (std::is_same_v<T, cmd::ForgetRejected>) {
          std::function<std::optional<std::string>()> work = [root = e.config->pki_root,
                                                               key = normalize_thumbprint(v.thumbprint_sha1),
                                                               asked = v.thumbprint_sha1] {
            std::size_t deleted = 0;
            for (const auto& f : pki::list_certificate_files(root / "rejected" / "certs")) {
              std::error_code rm;
              if (sha1_thumbprint(f.der) == key && std::filesystem::remove(f.path, rm)) ++deleted;
            }
            if (deleted > 0) return std::optional<std::string>();
            return std::optional(fmt::format("no rejected certificate with thumbprint {}", asked));
          };
          e.tasks.push_back(lumvar::async::spawn_task(
              e.executor, detail::pki_file_task(e.shared, std::move(work),
                                                fmt::format("the rejected certificate {} was not forgotten",
                                                            v.thumbprint_sha1))));
        } else if constexpr (std::is_same_v<T, cmd::RenewOwnCertificate>) {
          e.tasks.push_back(lumvar::async::spawn_task(e.executor, renew_own_certificate_task(e.shared, e.config)));
        } else if constexpr (std::is_same_v<T, cmd::SetSimFault>) {
          static constexpr std::string_view words[] = {"sensor-failure", "frozen-timestamps", "revise-sampling",
                                                       "lose-publish", "short-token", "expired-certificate",
                                                       "reject-clients"};
          const int number = static_cast<int>(v.fault);
          if (!e.simulator || number < 0 || number > 6) {
            e.shared->push_error(std::nullopt, StackError::of(fmt::format(
                                                   "no simulator is attached, so {} was not changed",
                                                   words[number % 7])));
          } else {
            // The simulator's own switch stores the frozen instant before the bit goes on, counts
            // only real changes and tells its fault task.
            (void)e.simulator->switch_fault(static_cast<sim::Fault>(1u << number), v.enabled);
          }
        } else if constexpr (std::is_same_v<T, cmd::AttachSimulator>) {
          if (v.control.state) {
            std::weak_ptr<sim::SimControl> control = v.control.state;
            e.tasks.push_back(
                lumvar::async::spawn_task(e.executor, detail::simulator_status_task(std::move(control), e.shared)));
          }
          e.simulator = v.control.state;
        } else if constexpr (std::is_same_v<T, cmd::StartRecording>) {
          start_recording(e, v);
        } else if constexpr (std::is_same_v<T, cmd::StopRecording>) {
          std::shared_ptr<recording::RecordingHandle> handle;
          {
            std::lock_guard lock(e.shared->recordings_mutex);
            for (auto& [id, r] : e.shared->recordings) {
              if (id == v.conn && r.handle) handle = std::move(r.handle);
            }
          }
          // The recorder sees its channel close once this last sender is gone.
          if (!handle) e.shared->push_error(v.conn, StackError::of(fmt::format("{} is not being recorded", display(v.conn))));
        } else if constexpr (std::is_same_v<T, cmd::ForgetConnection>) {
          forget_connection(e, v.conn);
        } else if constexpr (std::is_same_v<T, cmd::RecordingUnits>) {
          // Units that come after the recording ended have nothing left to describe.
          if (auto handle = e.shared->recording_for(v.conn)) handle->offer_units(std::move(v.units));
        } else {
          forward(e, v.conn, std::move(c));
        }
      },
      c);
}

// Waits on the engine thread, a few ms a turn, until `ready` or the deadline; whether it came.
asio::awaitable<bool> wait_until(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& ready) {
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> shutdown(Engine& e) {
  e.sweeper = {};
  std::vector<std::unique_ptr<ConnLoop>> loops;
  for (auto& [id, entry] : e.conns) {
    entry.loop->signal_stop();
    entry.loop->close();
    loops.push_back(std::move(entry.loop));
  }
  e.conns.clear();
  asio::steady_timer timer(e.executor);
  const bool closed = co_await wait_until(timer, std::chrono::steady_clock::now() + e.config->connection_budget, [&] {
    return std::all_of(loops.begin(), loops.end(), [](const auto& l) { return l->task_finished(); });
  });
  if (!closed) {
    LUMVAR_WARN(kEngineTarget, "some connections did not close within the shutdown budget; abandoning them");
  }
  for (auto& l : loops) {
    l->cancel();
    l->release();
    e.ending.push_back(std::move(l));
  }
  // Cancelled tasks unwind on their own threads; a loop that still has work after that is stopped.
  auto all_exited = [&] {
    return std::all_of(e.ending.begin(), e.ending.end(), [](const auto& l) { return l->exited(); });
  };
  if (!co_await wait_until(timer, std::chrono::steady_clock::now() + std::chrono::milliseconds(200), all_exited)) {
    for (auto& l : e.ending) l->stop();
    if (!co_await wait_until(timer, std::chrono::steady_clock::now() + std::chrono::milliseconds(300), all_exited)) {
      LUMVAR_WARN(kEngineTarget, "a connection's thread did not end after its loop was stopped; leaving it");
      for (auto& l : e.ending) {
        if (!l->exited()) {
          l->abandon();
          (void)l.release();
        }
      }
    }
  }
  e.ending.clear();
}

// The command loop: the commands themselves are taken by the thread's run loop (above);
// this task owns the engine's state, waits for the stop message and shuts down.
asio::awaitable<void> engine_loop(std::shared_ptr<EngineShared> shared, std::function<void()> repaint,
                                  std::shared_ptr<EngineConfig> config, CommandIntake& intake) {
  auto ex = co_await asio::this_coro::executor;
  shared->attach_engine_thread(ex);
  auto wake = lumvar::async::spawn_task(ex, shared->run_wake_task(repaint));
  Engine e{shared, config, {}, {}, ex};
  intake.engine = &e;
  // Commands sent before the loop started are taken now.
  intake.drain();
  while (!intake.stopping) co_await intake.stop_seen.async_wait(asio::use_awaitable);
  intake.engine = nullptr;
  co_await shutdown(e);
  {
    std::lock_guard lock(intake.rx->mutex);
    intake.rx->receiver_closed = true;
    intake.rx->queue.clear();
  }
  e.tasks.clear();
  wake.cancel();
  shared->detach_engine_thread();
}

}  // namespace

EngineHandle::EngineHandle(EngineHandle&&) noexcept = default;

std::optional<Command> EngineHandle::send(Command command) {
  if (!commands_ || !commands_->push(command)) return command;
  return std::nullopt;
}

bool EngineHandle::stop() {
  if (!thread_.joinable() || !done_) return true;
  commands_->push_stop();
  bool in_time;
  {
    std::unique_lock lock(done_->mutex);
    in_time = done_->cv.wait_for(lock, config_->thread_budget, [&] { return done_->done; });
  }
  if (in_time) {
    thread_.join();
  } else {
    LUMVAR_WARN(kEngineTarget, "the engine thread did not stop within 2 s; detaching it");
    thread_.detach();
  }
  // Recordings still open end now and get a bounded time to save.
  std::vector<recording::RunningRecording> open;
  {
    std::lock_guard lock(shared_->recordings_mutex);
    for (auto& [id, r] : shared_->recordings) open.push_back(std::move(r));
    shared_->recordings.clear();
  }
  recording::finish_open_recordings(open);
  return in_time;
}

EngineHandle::~EngineHandle() { stop(); }

std::expected<EngineHandle, std::string> start_engine(StartOptions options) {
  auto config = std::make_shared<EngineConfig>();
  config->pki_root = options.pki_root;
  config->application_uri = options.application_uri.value_or(default_application_uri());
  auto own = detail::prepare_own_certificate(*config);
  std::shared_ptr<EngineShared> shared;
  if (own) {
    // A certificate made under an earlier host name keeps its own URI: servers that compare
    // the session's URI with the certificate's would refuse any other.
    if (!own->uris.empty()) config->application_uri = own->uris.front();
    shared = std::make_shared<EngineShared>(std::move(*own));
  } else {
    LUMVAR_ERROR(kEngineTarget, "no own certificate: connections with a security policy will fail",
                 lumvar::log::field("error", own.error()));
    shared = std::make_shared<EngineShared>();
    shared->errors.push_back(EngineErrorRecord{
        StackError::of(fmt::format("the own certificate is not available: {}", own.error())), std::nullopt,
        std::chrono::steady_clock::now(), std::chrono::system_clock::now()});
  }
  shared->repaint = options.repaint;
  EngineHandle handle;
  handle.commands_ = std::make_shared<EngineHandle::Channel>();
  handle.shared_ = shared;
  handle.config_ = config;
  handle.done_ = std::make_shared<EngineHandle::Done>();
  auto io = std::make_shared<asio::io_context>(1);
  handle.commands_->io = io.get();
  try {
    handle.thread_ = std::thread([io, done = handle.done_, shared, repaint = options.repaint, config,
                                  rx = handle.commands_]() mutable {
      lumvar::log::set_thread_name("opc-engine");
      bool finished = false;
      CommandIntake intake{rx};
      asio::co_spawn(*io, engine_loop(shared, repaint, config, intake), [&](std::exception_ptr) { finished = true; });
      run_until(*io, finished, intake, config->busy_poll);
      io->restart();
      io->poll();
      {
        std::lock_guard lock(rx->mutex);
        rx->receiver_closed = true;
      }
      {
        lumvar::async::ContextTeardown going;
        io.reset();
      }
      {
        std::lock_guard lock(done->mutex);
        done->done = true;
      }
      done->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("engine could not start: {}", e.what()));
  }
  handle.app_record_ = std::make_shared<std::uint64_t>(0);
  return handle;
}

}  // namespace opc_engine

// The connection task: one per connection, owning its session stream, its
// request tasks, its trust decision and its trace intake.
#include "conn.hpp"

#include <fstream>

#include <fmt/ranges.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "alarms/alarms.hpp"
#include "blocking.hpp"
#include "history/history.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/pki.hpp"
#include "requests.hpp"
#include "subscriptions/task.hpp"
#include "trace_intake.hpp"

namespace opc_engine::detail {

namespace {

constexpr std::string_view kConnTarget = "opc_engine::engine::conn";

// What the PKI folders say of a server certificate, read off the engine thread.
struct TrustFolders {
  // The defaults say that nothing was found, which is also what handle_trust_request uses when the
  // scan runs out of time.
  bool rejected = false;
  bool trusted = false;
  std::vector<std::vector<std::uint8_t>> issuers;  // DER, looked through for the signing CA
};

// A copy in the rejected folder wins over one in the trusted folder. Both answers settle the
// matter and return early; the issuers are loaded only when the user must decide, because only the
// review needs them.
TrustFolders scan_trust_folders(const std::filesystem::path& pki_root, const std::vector<std::uint8_t>& der) {
  TrustFolders f;
  f.rejected = pki::folder_holds_certificate(pki_root / "rejected" / "certs", der);
  if (f.rejected) return f;
  f.trusted = pki::folder_holds_certificate(pki_root / "trusted" / "certs", der);
  if (f.trusted) return f;
  for (auto& file : pki::list_certificate_files(pki_root / "issuers" / "certs")) f.issuers.push_back(std::move(file.der));
  return f;
}

// A certificate waiting for the user's decision. It is moved whole into the task that carries the
// decision out, so the loop holds it no longer than the question is open.
struct PendingTrust {
  std::vector<std::uint8_t> der;
  CertificateSummary summary;
  std::vector<CheckLine> checks;
  // Sending on this tells the session stream that the certificate is accepted. A rejection sends
  // nothing.
  std::shared_ptr<lumvar::async::oneshot::Sender<lumvar::async::Unit>> answer;
};

// One loop serves five sources: commands, the stop flag, the end of a disconnect, trace records
// and session events. Longer work runs in spawned tasks held in requests_, and results reach the
// page through the registry in shared_. The loop sleeps on the inbox's wake queue, so whoever adds
// news for it must notify that queue.
class ConnectionTask {
 public:
  ConnectionTask(ConnectionProfile profile, std::shared_ptr<EngineShared> shared, std::shared_ptr<EngineConfig> config,
                 std::shared_ptr<ConnInbox> inbox, ConnId conn, bool persistent)
      : profile_(std::move(profile)), shared_(std::move(shared)), config_(std::move(config)),
        inbox_(std::move(inbox)), conn_(conn), persistent_(persistent),
        outstanding_(std::make_shared<Outstanding>(shared_, conn)) {
    // Request tasks get a copy of the receiving end and learn through it when a session is ready
    // and when the connection has ended.
    auto [tx, rx] = lumvar::async::watch::channel(WatchState{});
    watch_tx_ = std::move(tx);
    watch_rx_ = std::move(rx);
    refills_->after_step = config_->after_refill_step;
  }
  // start_request and the spawned member coroutines hold this, so the object must stay where it
  // was built.
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;
  // An aborted task ends here without finish(): the dispatcher must not reach it any more.
  ~ConnectionTask() { inbox_->start_request = nullptr; }

  asio::awaitable<void> run() {
    executor_ = co_await asio::this_coro::executor;
    context_.secured = profile_.policy != SecurityPolicyChoice::None;
    // The thumbprint stays empty when the engine has no certificate of its own.
    context_.own_thumbprint = shared_->read([](const EngineShared& s) {
      return s.own_certificate ? s.own_certificate->thumbprint : std::string();
    });
    // The two callbacks hold the queues by shared_ptr and the inbox weakly, not this. One that is
    // called late then still has a valid queue to write to, and does not keep the inbox alive.
    auto queue = tap_queue_;
    std::weak_ptr<ConnInbox> wake = inbox_;
    TapSink sink = [queue, wake](TraceRecord r) {
      if (!queue->push(std::move(r))) return;
      if (auto inbox = wake.lock()) inbox->wake.notify_all();
    };
    auto events = events_;
    auto emit = [events, wake](SessionEvent e) {
      events->push_back(std::move(e));
      if (auto inbox = wake.lock()) inbox->wake.notify_all();
    };
    // The feature tasks and the dispatcher's entry are in place before the stream starts, so they
    // exist when its first event arrives.
    start_feature_tasks();
    inbox_->start_request = [this](Command& c) { start_request_task(c); };
    // The lambda captures nothing and gets its data as parameters: they are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension. The last wake lets the loop notice that the stream has ended.
    stream_ = lumvar::async::spawn_task(
        executor_, [](SessionRequest req, std::function<void(SessionEvent)> emit,
                      std::weak_ptr<ConnInbox> wake) -> asio::awaitable<void> {
          co_await run_session_stream(std::move(req), emit);
          if (auto inbox = wake.lock()) inbox->wake.notify_all();
        }(SessionRequest{profile_, config_, sink}, emit, wake));

    while (!end_) {
      // The loop sleeps only after a step that found none of the five sources ready.
      if (co_await step()) continue;
      co_await inbox_->wake.async_wait(asio::use_awaitable);
    }
    co_await finish();
  }

 private:
  // Handles one ready source, rotating the first one looked at; false when none was ready.
  asio::awaitable<bool> step() {
    // Finished tasks are dropped here, or the list would grow with each request of a long
    // connection.
    std::erase_if(requests_, [](const auto& t) { return t.done(); });
    // The look starts one past the source served last. After trace (3) was served the order is 4,
    // 0, 1, 2, 3, so a steady flow of trace records cannot keep commands waiting.
    for (int i = 0; i < 5 && !end_; ++i) {
      int source = (rotation_ + i) % 5;
      bool handled = false;
      switch (source) {
        case 0: handled = take_command(); break;
        case 1: handled = take_stop(); break;
        case 2: handled = take_disconnect_end(); break;
        case 3: handled = take_trace(); break;
        case 4: {
          const bool taken = co_await take_session_event();
          handled = taken;
          break;
        }
      }
      if (handled) {
        rotation_ = (source + 1) % 5;
        co_return true;
      }
    }
    // An event that came in during the round asks for another round instead of a sleep.
    if (!end_ && !events_->empty()) co_return true;
    // A stream that ended by itself ends the connection, but only once its events are used up: the
    // last of them may hold the reason for the failure.
    if (!end_ && stream_.valid() && stream_.done() && events_->empty() && stream_present_) {
      stream_present_ = false;
      end_ = true;
      co_return true;
    }
    // True when the end has come, so that run() goes back to its loop condition instead of waiting
    // for a wake.
    co_return end_;
  }

  bool take_command() {
    // One command is taken per call, which lets step() turn to the other sources in between.
    if (inbox_->commands.empty()) return false;
    auto c = std::move(inbox_->commands.front());
    inbox_->commands.pop_front();
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, cmd::Disconnect>) {
            // With no session yet there is nothing to close, and the loop ends at once.
            if (!spawn_disconnect()) end_ = true;
          } else if constexpr (std::is_same_v<T, cmd::TrustCertificate>) {
            trust(v.permanent);
          } else if constexpr (std::is_same_v<T, cmd::RejectCertificate>) {
            reject();
          } else if constexpr (std::is_same_v<T, cmd::Read> || std::is_same_v<T, cmd::Browse> ||
                               std::is_same_v<T, cmd::BrowseReferences> || std::is_same_v<T, cmd::Write> ||
                               std::is_same_v<T, cmd::Call> || std::is_same_v<T, cmd::ReadMethodArguments> ||
                               std::is_same_v<T, cmd::FindBrowsePath>) {
            start_request_task(c);
          } else if constexpr (requires { v.request; }) {
            // Catches the commands with a request field that the branch above does not name. A new
            // command of that kind lands here and is answered with BadNotSupported until
            // spawn_feature_request learns it.
            spawn_feature_request(std::move(c));
          } else if constexpr (std::is_same_v<T, cmd::CreateSubscription> || std::is_same_v<T, cmd::AddItems> ||
                               std::is_same_v<T, cmd::RemoveItems> || std::is_same_v<T, cmd::ModifyItems> ||
                               std::is_same_v<T, cmd::ModifySubscription> || std::is_same_v<T, cmd::SetPublishing>) {
            // All changes to subscriptions go to the one task started in start_feature_tasks,
            // through its inbox, instead of getting a task each.
            subscriptions_->push(std::move(c));
          } else if constexpr (std::is_same_v<T, cmd::CreateEventSubscription>) {
            requests_.push_back({"CreateEventSubscription",
                                 lumvar::async::spawn_task(executor_, run_event_subscription(
                                     RequestContext{shared_, conn_, watch_rx_, outstanding_}, std::move(v),
                                     event_subscriptions_))});
          } else {
            // No request is known here that could take an answer, so the error goes to the
            // connection itself.
            shared_->push_error(conn_, StackError::of(fmt::format("command not handled by a connection: {}",
                                                                  debug_text(c))));
          }
        },
        c);
    return true;
  }

  // Called by take_command and, through inbox_->start_request, from outside the loop. The second
  // way does not pass through step(), which is why finished tasks are cleared here as well.
  void start_request_task(Command& c) {
    auto request = *command_request(c);
    // The request is entered before its task exists, so finish() can answer it through close_all()
    // however early the task is cut off. The flag marks Write and Call, which act on the server
    // instead of only asking it.
    outstanding_->open(request, std::holds_alternative<cmd::Write>(c) || std::holds_alternative<cmd::Call>(c));
    std::erase_if(requests_, [](const auto& t) { return t.done(); });
    // The name is read first, because the command is moved into the task in the next statement.
    std::string what(command_name(c));
    requests_.push_back({std::move(what), lumvar::async::spawn_task(executor_, request_task(RequestContext{
                                                  shared_, conn_, watch_rx_, outstanding_, refills_}, std::move(c)))});
  }

  // The engine features of the connection: its subscription task, its condition refresh
  // keeper, and one task per history or condition request (answered through the registry if
  // cut off).
  void start_feature_tasks() {
    // The limits come from the engine's configuration: the publish window bounds the timeline and
    // the rate, the history limit bounds the charts.
    FeatureContext ctx{shared_, conn_, watch_rx_, EngineLimits{}, profile_.advanced};
    ctx.limits.timeline_limit = config_->publish_window_limit;
    ctx.limits.chart_limit = config_->history_limit;
    ctx.limits.rate_window = config_->publish_window;
    // Both long-running tasks are kept in the same list as the requests, so finish() cancels them
    // and waits for them in one go.
    requests_.push_back(
        {"subscriptions", lumvar::async::spawn_task(executor_, subscription_task(std::move(ctx), subscriptions_))});
    requests_.push_back({"condition refreshes", lumvar::async::spawn_task(
                                                    executor_, keep_condition_refreshes(
                                                                   RequestContext{shared_, conn_, watch_rx_, outstanding_},
                                                                   event_subscriptions_))});
  }

  // Picks the coroutine that fits the command and spawns it at the end. An awaitable does not run
  // until it is awaited, so the request is already entered in outstanding_ when the work begins.
  void spawn_feature_request(Command c) {
    RequestContext ctx{shared_, conn_, watch_rx_, outstanding_};
    auto request = *command_request(c);
    std::optional<asio::awaitable<void>> work;
    if (auto* raw = std::get_if<cmd::HistoryReadRaw>(&c)) {
      work = run_history_read(ctx, request, raw->node,
                              RawDetails{raw->start, raw->end, raw->max_values, raw->return_bounds}, {});
    } else if (auto* p = std::get_if<cmd::HistoryReadProcessed>(&c)) {
      work = run_history_read(ctx, request, p->node, ProcessedDetails{p->start, p->end, p->interval_ms, p->aggregate},
                              {});
    } else if (auto* next = std::get_if<cmd::HistoryReadNext>(&c)) {
      // The cursor repeats the node and details of the first read and adds the continuation point,
      // which the two first reads above pass as empty.
      work = run_history_read(ctx, request, next->cursor.node, next->cursor.details,
                              next->cursor.continuation_point);
    } else if (auto* release = std::get_if<cmd::HistoryRelease>(&c)) {
      work = run_history_release(ctx, request, std::move(release->cursor));
    } else if (auto* refresh = std::get_if<cmd::ConditionRefresh>(&c)) {
      work = run_condition_refresh(ctx, request, refresh->sub);
    } else if (auto* ack = std::get_if<cmd::Acknowledge>(&c)) {
      work = run_condition_method(ctx, request, ConditionMethod::Acknowledge, std::move(ack->condition),
                                  std::move(ack->event_id), std::move(ack->comment));
    } else if (auto* confirm = std::get_if<cmd::Confirm>(&c)) {
      work = run_condition_method(ctx, request, ConditionMethod::Confirm, std::move(confirm->condition),
                                  std::move(confirm->event_id), std::move(confirm->comment));
    }
    // No coroutine fitted. The failure is stored directly as the answer, and since the request was
    // not opened in outstanding_, nothing is left to close.
    if (!work) {
      shared_->store_answer(request, conn_,
                            answer::Failed{StackError::of(fmt::format("{} is not available on {}", command_name(c),
                                                                      display(conn_)),
                                                          status::BadNotSupported)});
      return;
    }
    // Moving fields out of the command above does not change which alternative it holds, so this
    // test and the name below still work.
    outstanding_->open(request, std::holds_alternative<cmd::Acknowledge>(c) || std::holds_alternative<cmd::Confirm>(c));
    requests_.push_back({std::string(command_name(c)), lumvar::async::spawn_task(executor_, std::move(*work))});
  }

  bool take_stop() {
    // The stop flag stays set in the inbox, so stop_seen_ makes sure that it is handled once.
    if (!inbox_->stop || stop_seen_) return false;
    stop_seen_ = true;
    // A disconnect already under way is left to finish. Without one and without a session the loop
    // ends at once.
    if (!disconnect_.valid() && !spawn_disconnect()) end_ = true;
    return true;
  }

  bool take_disconnect_end() {
    if (!disconnect_.valid() || !disconnect_.done()) return false;
    // The loop goes on serving trace and events while the disconnect runs, and ends only when that
    // task is done.
    end_ = true;
    return true;
  }

  bool take_trace() {
    // The batch is a reused member. A take that yields no records but a count of dropped ones is
    // still passed on, so the loss shows.
    auto dropped = tap_queue_->take(trace_batch_);
    if (trace_batch_.empty() && dropped == 0) return false;
    note_channel_opens(trace_batch_);
    apply_trace_records(*shared_, conn_, trace_batch_, *config_, dropped);
    return true;
  }

  // What the failure explanation needs to know of the OpenSecureChannel exchange,
  // and the server's clock offset it carries.
  void note_channel_opens(const std::vector<TraceRecord>& batch) {
    // The last offset in the batch wins and is written once after the loop, not once per record.
    std::optional<std::int64_t> offset;
    for (const auto& r : batch) {
      if (!r.channel_open) continue;
      // A request sent with no response seen is a different failure from an answered one. Both
      // flags are kept for the whole connection and read by classify_stack_failure.
      if (r.channel_open->received) {
        context_.open_response_seen = true;
        if (r.channel_open->clock_offset_ms) offset = r.channel_open->clock_offset_ms;
      } else {
        context_.open_request_sent = true;
      }
    }
    if (offset) shared_->update_record(conn_, [&](ConnectionRecord& r) { r.server_clock_offset_ms = offset; });
  }

  asio::awaitable<bool> take_session_event() {
    if (events_->empty()) co_return false;
    auto e = std::move(events_->front());
    events_->pop_front();
    // A trust request needs the folder scan, so it is awaited here. Until that is done the loop
    // takes nothing else, and a later event cannot overtake the decision.
    if (auto* request = std::get_if<event::TrustRequest>(&e)) {
      auto handling = handle_trust_request(std::move(request->info));
      co_await std::move(handling);
      co_return true;
    }
    std::visit([&](auto& v) { on_event(v); }, e);
    co_return true;
  }

  // Changes the state and, in the same update, whatever else more sets. The time of the state
  // moves only when the state is a new one, so repeated attempts at connecting do not restart it.
  void set_state(ConnState state, std::function<void(ConnectionRecord&)> more = {}) {
    shared_->update_record(conn_, [&](ConnectionRecord& r) {
      if (r.state != state) {
        r.state = state;
        r.since = std::chrono::steady_clock::now();
        r.since_wall = std::chrono::system_clock::now();
      }
      if (more) more(r);
    });
  }

  // Ends the connection with a failure. final_reported_ keeps finish() from replacing Failed with
  // Closed.
  void mark_failed(std::string message, std::optional<std::uint32_t> status, ConnectFailure kind) {
    auto code = status.value_or(status::BadUnexpectedError);
    shared_->update_record(conn_, [&](ConnectionRecord& r) {
      // A repeat of the same failure keeps its first time; another status code counts as a new
      // one.
      if (r.state != ConnState::Failed || r.status != code) {
        r.since = std::chrono::steady_clock::now();
        r.since_wall = std::chrono::system_clock::now();
      }
      r.state = ConnState::Failed;
      r.status = code;
      r.last_error = StackError{std::move(message), code};
      r.explanation = std::move(kind);
      r.trust_review.reset();
    });
    final_reported_ = true;
    end_ = true;
  }

  // Works out a cause before reporting. A file in the client's own rejected folder is a sign that
  // the client refused the server's certificate; a folder that is absent or unreadable counts as
  // no sign.
  void fail_classified(std::string message, std::optional<std::uint32_t> status) {
    context_.client_rejects_present = false;
    if (session_ && session_->folder) {
      std::error_code ec;
      auto it = std::filesystem::directory_iterator(session_->folder->path / "rejected", ec);
      context_.client_rejects_present = !ec && it != std::filesystem::directory_iterator();
    }
    auto code = status.value_or(status::BadUnexpectedError);
    // The message is read here first and moved into the record afterwards.
    auto kind = classify_stack_failure(code, message, context_);
    mark_failed(std::move(message), code, std::move(kind));
  }

  void on_event(event::TrustRequest&) {}  // awaited in take_session_event
  // The handle is kept at once so that a disconnect can use it, but requests are offered it only
  // when Connected arrives.
  void on_event(event::SessionCreated& e) { session_ = std::move(e.handle); }
  void on_event(event::Connecting& e) {
    context_.endpoint_url = e.url;
    // After the first successful connection, each further attempt is shown as a reconnect.
    set_state(ever_connected_ ? ConnState::Reconnecting : ConnState::Connecting);
  }
  void on_event(event::Connected& e) {
    // Tells a reconnect from the first connection and notes that one has succeeded, in one step.
    const bool again = std::exchange(ever_connected_, true);
    // A session made anew after a reconnect may be a restarted server's, with other nodes: the
    // tree the last session browsed tells nothing of it, and begins again (the window browses
    // again what it shows open). A session the server re-activated keeps its tree.
    decltype(ConnectionRecord::nodes) gone;
    set_state(ConnState::Connected, [&](ConnectionRecord& r) {
      r.status = 0;
      r.last_error.reset();
      r.explanation.reset();
      // The old tree is moved to a variable outside the lambda, so a large tree is destroyed when
      // this method ends and not during the registry update.
      if (again && e.created) gone = r.start_tree_anew(0);
    });
    if (session_) {
      // Releases the requests that wait for a session. The record already shows Connected by then.
      watch_tx_.send(WatchState{WatchState::Ready, session_});
      requests_.push_back({"NamespaceArray read",
                           lumvar::async::spawn_task(executor_, read_namespace_array(session_, shared_, conn_))});
      // On a first connection there are no subscriptions to restore, so these two tasks belong to
      // a reconnect alone.
      if (again) {
        requests_.push_back({"subscriptions after a reconnect",
                             lumvar::async::spawn_task(executor_, resume_subscriptions(shared_, watch_rx_, conn_))});
        requests_.push_back({"event subscriptions after a reconnect",
                             lumvar::async::spawn_task(executor_, resume_event_subscriptions(
                                 RequestContext{shared_, conn_, watch_rx_, outstanding_}, event_subscriptions_))});
      }
    }
  }
  void on_event(event::ConnectionLost& e) {
    // The session handle stays, since the stream goes on trying to restore the connection.
    set_state(ConnState::Reconnecting, [&](ConnectionRecord& r) {
      r.last_error = StackError::of("the connection to the server was lost", e.status);
    });
  }
  void on_event(event::ConnectFailed& e) {
    // Once a connection has stood, a failed attempt is one of several and is just noted. Before
    // that it is final and gets an explanation.
    if (ever_connected_) {
      shared_->update_record(conn_, [&](ConnectionRecord& r) {
        r.last_error = StackError::of("connecting to the server failed", e.status);
      });
      return;
    }
    fail_classified("connecting to the server failed", e.status);
  }
  // This event carries a bare error whose cause must still be worked out; the next one brings its
  // cause along.
  void on_event(event::Failed& e) { fail_classified(e.error.message, e.error.status); }
  void on_event(event::Failure& e) { mark_failed(e.report.message, e.report.status, e.report.failure); }
  // An end without a failure: finish() will show the connection as Closed.
  void on_event(event::SessionEnded&) { end_ = true; }

  // Decides about the server's certificate in this order: unreadable, rejected folder, trusted
  // folder, decisions of this run, the user. The stream goes on only when info.answer is sent.
  asio::awaitable<void> handle_trust_request(TrustRequestInfo info) {
    auto summary = summarize_certificate(info.certificate);
    if (!summary) {
      LUMVAR_WARN(kConnTarget, "the server's certificate cannot be read", lumvar::log::field("error", summary.error()));
      mark_failed(explain_connection_failure(ConnectFailure{FailureKind::Other, {}, status::BadCertificateInvalid}),
                  status::BadCertificateInvalid, ConnectFailure{FailureKind::Other, {}, status::BadCertificateInvalid});
      co_return;
    }
    // Built before the co_await: a std::function temporary inside the co_await expression is
    // destroyed twice by this compiler.
    std::function<TrustFolders()> scan = [pki = config_->pki_root, der = info.certificate] {
      return scan_trust_folders(pki, der);
    };
    // After the limit run_blocking gives up waiting, but its thread goes on. The scan therefore
    // works on its own copies of the path and the certificate.
    auto scanning = run_blocking<TrustFolders>(std::move(scan), std::chrono::seconds(10));
    auto scanned = co_await std::move(scanning);
    if (!scanned) {
      // A folder that does not answer leaves the decision to the user, with no CA found.
      LUMVAR_WARN(kConnTarget, "the PKI folders were not read within 10 s");
      scanned = TrustFolders{};
    }
    if (scanned->rejected) {
      report_certificate_failure(status::BadCertificateUntrusted, ConnectFailure{FailureKind::RejectedEarlier, {}, 0},
                                 *summary);
      co_return;
    }
    bool trusted = scanned->trusted;
    if (!trusted) {
      // run_trust holds the thumbprints accepted for this run without being saved. The
      // configuration is shared, so it is read under its mutex.
      std::lock_guard lock(config_->run_trust_mutex);
      trusted = config_->run_trust.contains(summary->thumbprint);
    }
    if (trusted) {
      // The record is brought up to date before the answer lets the stream continue, so its next
      // events find the accepted certificate in place.
      shared_->update_record(conn_, [&](ConnectionRecord& r) {
        r.trust_review.reset();
        r.accepted_certificate = *summary;
      });
      info.answer->send(lumvar::async::Unit{});
      co_return;
    }
    // Reached when neither the folders nor an earlier decision of this run settled the matter.
    auto checks = review_certificate(*summary, info.host, info.application_uri, info.policy,
                                     std::chrono::system_clock::now(), scanned->issuers);
    // The record gets copies here, and the next line moves the originals into pending_. The two
    // lines must stay in this order.
    set_state(ConnState::AwaitingTrust, [&](ConnectionRecord& r) { r.trust_review = TrustReview{*summary, checks}; });
    pending_ = PendingTrust{std::move(info.certificate), std::move(*summary), std::move(checks), info.answer};
  }

  // Like mark_failed, but the record also keeps the certificate's summary, so the page can show
  // what was refused.
  void report_certificate_failure(std::uint32_t code, ConnectFailure failure, CertificateSummary summary) {
    // The text is built while failure is still whole; the update below moves it away.
    auto message = explain_connection_failure(failure);
    shared_->update_record(conn_, [&](ConnectionRecord& r) {
      if (r.state != ConnState::Failed || r.status != code) {
        r.since = std::chrono::steady_clock::now();
        r.since_wall = std::chrono::system_clock::now();
      }
      r.state = ConnState::Failed;
      r.status = code;
      r.last_error = StackError{message, code};
      r.explanation = std::move(failure);
      r.trust_review.reset();
      r.accepted_certificate = std::move(summary);
    });
    final_reported_ = true;
    end_ = true;
  }

  void trust(bool permanent) {
    if (!pending_) {
      shared_->push_error(conn_, StackError::of("the connection is not waiting for a trust decision"));
      return;
    }
    // A line of severity 2 refuses the trust. pending_ is left as it is, so the user can still
    // reject the certificate.
    for (const auto& line : pending_->checks) {
      if (line.severity == 2) {
        shared_->push_error(conn_, StackError::of(fmt::format(
                                       "this certificate cannot be trusted for this connection: {}", line.text)));
        return;
      }
    }
    // The decision's file work runs off the engine thread; meanwhile no second decision is taken.
    auto decided = std::move(*pending_);
    // A moved-from optional still counts as filled, so it has to be emptied for a second decision
    // to be turned away.
    pending_.reset();
    requests_.push_back({"trust decision", lumvar::async::spawn_task(executor_, carry_out_trust(std::move(decided),
                                                                                              permanent))});
  }

  asio::awaitable<void> carry_out_trust(PendingTrust decided, bool permanent) {
    const auto pki = config_->pki_root;
    // There are four cases. A persistent connection saves a permanent trust to the trusted folder
    // and keeps any other for this run. A connection that is not persistent writes no file: its
    // permanent trust goes to test_trust, and a trust for once is not recorded beyond this
    // connection.
    if (persistent_ && permanent) {
      auto summary = decided.summary;
      summary.der = decided.der;
      // The work returns nothing on success and the message on failure, so a filled result below
      // means that it failed.
      std::function<std::optional<std::string>()> save = [pki, summary = std::move(summary)] {
        auto saved = pki::trust_certificate(pki, summary);
        if (saved) return std::optional<std::string>();
        return std::optional(
            fmt::format("the certificate was not saved to the trusted folder: {}", saved.error().message()));
      };
      auto saving = pki_file_work(std::move(save), "the certificate was not saved to the trusted folder");
      // On failure no answer is sent and the state stays AwaitingTrust.
      if (auto failure = co_await std::move(saving)) {
        shared_->push_error(conn_, StackError::of(std::move(*failure)));
        // Still undecided: the user may try again or decide otherwise.
        pending_ = std::move(decided);
        co_return;
      }
    } else if (persistent_) {
      {
        std::lock_guard lock(config_->run_trust_mutex);
        config_->run_trust.insert(decided.summary.thumbprint);
      }
      // scan_trust_folders looks in the rejected folder first, so a copy left there would refuse
      // the next connection in spite of the entry in run_trust. If the removal fails, the error is
      // shown and the trust still goes ahead.
      std::function<std::optional<std::string>()> forget = [pki, der = decided.der] {
        pki::remove_rejected_copies(pki, der);
        return std::optional<std::string>();
      };
      auto forgetting = pki_file_work(std::move(forget), "the rejected copies of the certificate were not removed");
      if (auto failure = co_await std::move(forgetting)) shared_->push_error(conn_, StackError::of(std::move(*failure)));
    } else if (permanent) {
      std::lock_guard lock(config_->test_trust_mutex);
      config_->test_trust[decided.summary.thumbprint] = EngineConfig::TestTrusted{decided.der, decided.summary};
    }
    auto summary = decided.summary;
    // The state goes back to Connecting before the answer is sent. The other way round, this could
    // overwrite a state set by the stream's next event.
    set_state(ConnState::Connecting, [&](ConnectionRecord& r) {
      r.trust_review.reset();
      r.accepted_certificate = std::move(summary);
    });
    decided.answer->send(lumvar::async::Unit{});
  }

  void reject() {
    if (!pending_) {
      shared_->push_error(conn_, StackError::of("the connection is not waiting for a trust decision"));
      return;
    }
    // As in trust(), the decision leaves pending_ before its file work starts, so it cannot be
    // taken twice.
    auto decided = std::move(*pending_);
    pending_.reset();
    requests_.push_back({"reject decision", lumvar::async::spawn_task(executor_, carry_out_reject(std::move(decided)))});
  }

  asio::awaitable<void> carry_out_reject(PendingTrust decided) {
    if (persistent_) {
      auto summary = decided.summary;
      summary.der = decided.der;
      std::function<std::optional<std::string>()> save = [pki = config_->pki_root, summary = std::move(summary)] {
        auto saved = pki::reject_certificate(pki, summary);
        if (saved) return std::optional<std::string>();
        return std::optional(
            fmt::format("the certificate was not saved to the rejected folder: {}", saved.error().message()));
      };
      auto saving = pki_file_work(std::move(save), "the certificate was not saved to the rejected folder");
      // A certificate that could not be saved is reported, but the connection is refused all the
      // same.
      if (auto failure = co_await std::move(saving)) shared_->push_error(conn_, StackError::of(std::move(*failure)));
    }
    report_certificate_failure(status::BadCertificateUntrusted, ConnectFailure{FailureKind::RejectedEarlier, {}, 0},
                               std::move(decided.summary));
    // The connection's loop may be asleep: the end is news to it.
    inbox_->wake.notify_all();
  }

  // Returns true when a disconnect is running or was started now, and false when there is no
  // session to close. Calling it again is harmless: there is one disconnect task at most.
  bool spawn_disconnect() {
    if (disconnect_.valid()) return true;
    if (!session_) return false;
    std::weak_ptr<ConnInbox> wake = inbox_;
    // The task gets its own reference to the handle, so the session lives until the close is done
    // even if the connection lets go of it.
    disconnect_ = lumvar::async::spawn_task(
        executor_, [](std::shared_ptr<SessionHandle> handle, std::weak_ptr<ConnInbox> wake) -> asio::awaitable<void> {
          auto session = handle->session;
          // Reconnecting is switched off first, or the session could take the close for a loss and
          // connect again.
          session->set_reconnect_allowed(false);
          // Reconnecting to a server that is gone (at exit the bench simulator stops first):
          // there is no session to close, and a CloseSession would only wait while the attempts
          // go on. Stopping them is the whole disconnect.
          if (session->link_state() == tarnwick_client::SessionLinkState::Connected) {
            // Two results are nested: an empty outer one means the two seconds ran out, an inner
            // one without a value is an error of the close itself. In both cases the session is
            // stopped below.
            auto closed = co_await lumvar::async::with_timeout(session->close_session(true, true),
                                                               std::chrono::seconds(2));
            if (!closed) {
              LUMVAR_WARN(kConnTarget, "disconnect did not finish within 2 s; dropping the session");
            } else if (!*closed) {
              LUMVAR_DEBUG(kConnTarget, "disconnect reported an error",
                           lumvar::log::field("error", closed->error().fmt_text()));
            }
          }
          session->stop();
          handle.reset();
          // Wakes the loop so that take_disconnect_end can find this task finished.
          if (auto inbox = wake.lock()) inbox->wake.notify_all();
        }(session_, wake));
    return true;
  }

  asio::awaitable<void> finish() {
    // Tasks that wait for a session learn first that none will come, which gives them a chance to
    // end by themselves before they are cancelled.
    if (watch_tx_.receiver_count() > 0) watch_tx_.send(WatchState{WatchState::Ended, nullptr});
    pending_.reset();
    stream_.cancel();
    // From here on no new work may enter: the dispatcher's direct way, the command inbox and the
    // subscription inbox are shut before the tasks are cancelled.
    inbox_->start_request = nullptr;
    inbox_->receiver_alive = false;
    subscriptions_->close();
    // Trace records still in the queue are written to the registry, so the last messages of the
    // connection are not lost.
    take_trace_all();
    // Returns the names of the tasks that did not end within the budget, so one that hangs cannot
    // hold up the close.
    auto running = co_await cancel_and_wait(requests_, kTaskEndBudget);
    if (!running.empty()) {
      // Left cancelled: each still answers its request through the registry below.
      auto names = fmt::format("{}", fmt::join(running, ", "));
      LUMVAR_WARN(kConnTarget, "tasks of the connection did not end when it closed", lumvar::log::field("conn", display(conn_)),
                  lumvar::log::field("tasks", names));
      shared_->push_error(conn_, StackError::of(fmt::format("{} did not end within {} ms of the disconnect: {}",
                                                            running.size() == 1 ? "a task" : "tasks",
                                                            kTaskEndBudget.count(), names)));
    }
    requests_.clear();
    // Requests not yet taken from the channel get their answer too.
    while (!inbox_->commands.empty()) {
      auto c = std::move(inbox_->commands.front());
      inbox_->commands.pop_front();
      fail_command(*shared_, conn_, c, "the connection is closed");
    }
    // Answers what is still open. It comes after the tasks had their time, so an answer of their
    // own goes first.
    outstanding_->close_all();
    inbox_->ended.store(true);
    shared_->update_record(conn_, [&](ConnectionRecord& r) {
      // A failure already reported stays on the page with its time and reason; any other end
      // becomes Closed.
      if (!final_reported_ && r.state != ConnState::Closed) {
        r.state = ConnState::Closed;
        r.since = std::chrono::steady_clock::now();
        r.since_wall = std::chrono::system_clock::now();
      }
      r.trust_review.reset();
    });
    tap_queue_->close();
    LUMVAR_INFO(kConnTarget, "connection finished", lumvar::log::field("conn", display(conn_)),
                lumvar::log::field("url", profile_.endpoint_url));
    // The session is let go last, after the tasks that worked with it were cancelled and waited
    // for.
    session_.reset();
    disconnect_ = {};
  }

  void take_trace_all() {
    // Each call takes one batch; the loop ends when a call finds neither records nor drops.
    while (take_trace()) {
    }
  }

  ConnectionProfile profile_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineConfig> config_;
  std::shared_ptr<ConnInbox> inbox_;
  ConnId conn_;
  // Decides whether trust decisions may touch the PKI folders.
  bool persistent_;
  std::shared_ptr<Outstanding> outstanding_;
  std::shared_ptr<TapQueue> tap_queue_ = std::make_shared<TapQueue>();
  // Room for a full batch plus the overflow is reserved once, so that taking a batch need not
  // allocate the list anew.
  std::vector<TraceRecord> trace_batch_ = [] {
    std::vector<TraceRecord> v;
    v.reserve(kTraceBatch + kTapOverflowLimit);
    return v;
  }();
  asio::any_io_executor executor_;
  lumvar::async::watch::Sender<WatchState> watch_tx_;
  SessionWatchRx watch_rx_;
  // Facts gathered along the way, such as the URL and the OpenSecureChannel messages seen, from
  // which fail_classified explains a failure.
  FailureContext context_;
  // Shared with the stream's emit callback, which may still be holding it when this object is
  // gone.
  std::shared_ptr<std::deque<SessionEvent>> events_ = std::make_shared<std::deque<SessionEvent>>();
  std::shared_ptr<SubscriptionInbox> subscriptions_ = std::make_shared<SubscriptionInbox>();
  std::shared_ptr<EventSubscriptions> event_subscriptions_ = std::make_shared<EventSubscriptions>();
  // Holds every spawned task except the stream and the disconnect, which the loop watches
  // separately.
  std::vector<NamedTask> requests_;
  std::shared_ptr<FolderRefills> refills_ = std::make_shared<FolderRefills>();
  std::shared_ptr<SessionHandle> session_;
  // Filled only while the user's decision is awaited; trust() and reject() complain when it is
  // empty.
  std::optional<PendingTrust> pending_;
  lumvar::async::Task<void> disconnect_;
  // Declared last: destroyed first, so the stream never outlives what it reports to.
  lumvar::async::Task<void> stream_;
  // The source that the next step looks at first, from 0 to 4.
  int rotation_ = 0;
  bool end_ = false;
  bool stop_seen_ = false;
  bool ever_connected_ = false;
  bool final_reported_ = false;
  bool stream_present_ = true;
};

}  // namespace

asio::awaitable<void> connection_task(ConnectionProfile profile, std::shared_ptr<EngineShared> shared,
                                      std::shared_ptr<EngineConfig> config, std::shared_ptr<ConnInbox> inbox,
                                      ConnId conn, bool persistent) {
  // The task object lives in this coroutine's frame. If the coroutine is destroyed early, finish()
  // does not run, and the destructor alone detaches the object from the inbox.
  ConnectionTask task(std::move(profile), std::move(shared), std::move(config), std::move(inbox), conn, persistent);
  co_await task.run();
}

}  // namespace opc_engine::detail

/*
 * Turns a user's operation on a subscription into an engine command or a file dialog, then follows
 * it until its outcome can be told. apply_op starts the work, and whatever has to be awaited is
 * queued in app.item_ops. poll_ops goes through those queues, compares the entries with the
 * engine's shared records, answers and errors under a shared lock, and drops the ones that are
 * finished. The on_..._done functions each judge one entry: Waiting keeps it, Done removes it, and
 * either may add a notice. Notices and read values are collected first and handed to the app after
 * the lock is released.
 */
#include "lumvar/app/shell/items/pending.hpp"

#include "lumvar/app/shell/watch/flow.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/items/page.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::items {

namespace {

Notice failure(std::string title, std::string detail) {
  return Notice{std::move(title), std::move(detail), glyph(glyphs::kFailure)};
}

// The result points into records, so it is good only while that vector stays unchanged; poll_ops
// holds the shared lock for as long as the pointer is used. Null means that the connection or the
// subscription is not on record.
const opc_engine::SubscriptionRecord* subscription_record(const std::vector<opc_engine::ConnectionRecord>& records,
                                                          opc_engine::ConnId conn, opc_engine::SubId sub) {
  for (const auto& r : records) {
    if (r.conn != conn) continue;
    for (const auto& s : r.subscriptions) {
      if (s.sub == sub) return &s;
    }
  }
  return nullptr;
}

// Why the server took none of some items: the status, with what it means when all share one.
std::string refusal_text(const std::vector<std::uint32_t>& statuses) {
  // A lone status has room for its description, if there is one. Several are joined as bare labels
  // with ", ", and an empty list gives an empty string.
  if (statuses.size() == 1) {
    const auto label = opc_core::status_code_label(statuses.front());
    const auto meaning = opc_core::status_code_description(statuses.front());
    return meaning ? fmt::format("{}: {}", label, *meaning) : label;
  }
  std::string out;
  for (const auto code : statuses) out += (out.empty() ? "" : ", ") + opc_core::status_code_label(code);
  return out;
}

}  // namespace

// Matches a read to its answer by request id. The values go into batches instead of straight to
// the page, because the caller holds the engine lock here and stores them after letting it go.
Poll on_read_now_done(const PendingRead& r, const std::unordered_map<opc_engine::RequestId, opc_engine::AnswerEntry>& answers,
                      Instant now, std::vector<HeldBatch>& batches, std::vector<Notice>& notices) {
  auto it = answers.find(r.request);
  if (it == answers.end()) {
    // The deadline counts only while no answer is there: one that came late but is found by this
    // poll is still used.
    if (now - r.started < kAnswerDeadline) return Poll::Waiting;
    notices.push_back(failure("Read now failed", "No answer came back in time."));
    return Poll::Done;
  }
  // A start time later than now gives 0 ms, never a negative duration in the notice.
  const auto elapsed = now >= r.started
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(now - r.started).count()
                           : 0;
  const auto& a = it->second.answer;
  if (const auto* f = opc_engine::failed(a)) {
    notices.push_back(failure("Read now failed", f->error.text()));
    return Poll::Done;
  }
  const auto* values = std::get_if<opc_engine::answer::Values>(&a);
  // An answer that is neither a failure nor a set of values ends the wait without a notice.
  if (!values) return Poll::Done;
  // Values belong to handles by position, so the shorter of the two lists sets the limit: 5
  // handles with 3 values store 3 and the title says 3.
  const std::size_t n = std::min(values->items.size(), r.handles.size());
  HeldBatch batch{r.server, r.sub, {}};
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& dv = values->items[i].value;
    HeldValue h;
    if (dv.value) h.value = *dv.value;
    // A result without a status is stored as 0, which is Good in OPC UA, so it does not count as
    // bad below.
    h.status = dv.status ? dv.status->code : 0;
    h.server_ms = time_ms(dv.server_timestamp);
    // Without a source timestamp the server's time stands in for it, so both fields are the same.
    h.source_ms = dv.source_timestamp ? time_ms(dv.source_timestamp) : h.server_ms;
    // The top bit marks the Bad severity in OPC UA: 0x80000000 is counted, while an Uncertain
    // status such as 0x40000000 is not.
    if (h.status & 0x80000000u) ++bad;
    batch.values.emplace_back(r.handles[i], std::move(h));
  }
  notices.push_back(Notice{fmt::format("Read {} values in {} ms", n, elapsed),
                           bad > 0 ? fmt::format("{} of them Bad; the grid shows their status", bad)
                                   : std::string("One Read, MaxAge 0, TimestampsToReturn Both"),
                           glyph(0xE145)});
  batches.push_back(std::move(batch));
  return Poll::Done;
}

// Judges an interval change from the subscription's record first and the error list second. The
// order matters: a failed subscription, then one the server does not hold, then a revised value,
// and only when none of these settles it a refusal or the deadline.
Poll on_modify_subscription_done(PendingIntervalChange& p, const std::vector<opc_engine::ConnectionRecord>& records,
                                 const std::deque<opc_engine::EngineErrorRecord>& errors, Instant now,
                                 std::vector<Notice>& notices) {
  const auto* sub = subscription_record(records, p.conn, p.sub);
  // The subscription was removed in the meantime, so there is no interval left to report on.
  if (!sub) return Poll::Done;
  if (sub->state == opc_engine::LifecycleState::Failed) {
    notices.push_back(failure(fmt::format("{} keeps its interval", p.name),
                              fmt::format("The subscription failed: {}",
                                          sub->failure_text.value_or(opc_core::status_code_label(sub->failure_status.code)))));
    return Poll::Done;
  }
  // Kept while the server holds none of it: said so once, and followed until the server answers
  // once it holds the subscription again.
  if (sub->kept && sub->requested_publishing_ms == p.requested_ms) {
    if (!p.kept_told) {
      notices.push_back(Notice{fmt::format("Publishing interval {} kept", format_interval_ms(whole_ms(p.requested_ms))),
                               fmt::format("The server does not hold {} now; it is made with this interval when it does.",
                                           p.name),
                               glyph(0xE038)});
      p.kept_told = true;
    }
    return Poll::Waiting;
  }
  // The record must carry this very request, not just any revised value: if another change has
  // replaced it, the revised interval is not this one's answer.
  if (sub->requested_publishing_ms == p.requested_ms && sub->revised_publishing_ms) {
    const std::string req = format_interval_ms(whole_ms(p.requested_ms));
    const std::string rev = format_interval_ms(whole_ms(*sub->revised_publishing_ms));
    // Differences under half a millisecond count as granted as asked: 1000 requested and 1000.4
    // revised reads as plain success, while 1250 is reported as revised by the server.
    if (std::abs(*sub->revised_publishing_ms - p.requested_ms) < 0.5) {
      notices.push_back(Notice{fmt::format("Publishing interval {}", req), "ModifySubscription", glyph(0xE038)});
    } else {
      notices.push_back(Notice{fmt::format("Publishing interval {}", rev),
                               fmt::format("requested {}, the server revised it to {}", req, rev), glyph(0xE038)});
    }
    return Poll::Done;
  }
  // The refusal is the newest error of this connection and subscription raised since the send;
  // the list is bounded, so its length says nothing.
  const opc_engine::EngineErrorRecord* refusal = nullptr;
  // Walks from the newest error back and stops at the first one older than the send, which relies
  // on the list being in time order. It compares with sent_at, the steady clock's time, while the
  // deadline below uses started, which comes from app.now().
  for (auto it = errors.rbegin(); it != errors.rend() && it->at >= p.sent_at; ++it) {
    if (it->conn == p.conn && it->sub == p.sub) {
      refusal = &*it;
      break;
    }
  }
  if (!refusal) {
    // A kept change that another has since replaced says nothing more: the later one does.
    if (p.kept_told) return Poll::Done;
    if (now - p.started < kAnswerDeadline) return Poll::Waiting;
    notices.push_back(failure(fmt::format("{} keeps its interval", p.name), "The server did not answer in time."));
    return Poll::Done;
  }
  notices.push_back(failure(fmt::format("{} keeps its interval", p.name),
                            fmt::format("ModifySubscription was refused: {}", refusal->error.text())));
  return Poll::Done;
}

// Sorts the handles into added, failed, kept and waiting, then decides on the whole group. One
// item still waiting holds back the notice for all of them, so a command is reported in one piece.
Poll on_add_items_done(PendingItemsAdd& p, const std::vector<opc_engine::ConnectionRecord>& records, Instant now,
                       std::vector<Notice>& notices) {
  const auto* sub = subscription_record(records, p.conn, p.sub);
  // Removed since: nothing more to say of its items.
  if (!sub) return Poll::Done;
  // The engine puts all of one command's items on the record at once: before that none is there,
  // after it one that is not was removed since.
  const bool taken = std::any_of(p.handles.begin(), p.handles.end(),
                                 [&](opc_engine::ItemHandle h) { return sub->find_item(h) != nullptr; });
  std::size_t added = 0, kept = 0, waiting = 0;
  std::vector<std::uint32_t> refused;  // each status once
  std::size_t failed = 0;
  for (const auto handle : p.handles) {
    const auto* item = sub->find_item(handle);
    if (!item) {
      // With 3 handles and none on record, all 3 are waiting. With 2 of them on record, the third
      // counts nowhere, and the notice speaks of 2 of 3 items.
      waiting += taken ? 0 : 1;
    } else if (item->state == opc_engine::LifecycleState::Active && item->server_item_id) {
      ++added;
    } else if (item->state == opc_engine::LifecycleState::Failed) {
      ++failed;
      // Five items refused for the same reason give one entry here, which lets refusal_text add
      // the meaning of the status.
      if (std::find(refused.begin(), refused.end(), item->failure_status.code) == refused.end()) {
        refused.push_back(item->failure_status.code);
      }
    } else if (sub->kept) {
      ++kept;
    } else {
      ++waiting;
    }
  }
  // The full count uses the caller's own wording in p.what; a part of it reads like "2 of 5
  // items".
  const auto subject = [&](std::size_t n) {
    return n == p.handles.size() ? p.what : fmt::format("{} of {} items", n, p.handles.size());
  };
  if (waiting > 0) {
    if (now - p.waiting_since < kAnswerDeadline) return Poll::Waiting;
    notices.push_back(failure(fmt::format("{} not confirmed for {}", p.what, p.name),
                              "The server did not answer in time; the subscription's page shows what it holds."));
    return Poll::Done;
  }
  // Kept until the server holds the subscription again, however long that takes: said once.
  if (kept > 0) {
    // Moves the start of the wait along while the server does not hold the subscription. Once it
    // does, the items get the full deadline from the last such poll instead of timing out at once.
    p.waiting_since = now;
    if (!p.kept_told) {
      notices.push_back(Notice{fmt::format("{} kept for {}", subject(kept), p.name),
                               kept == 1 ? "The server does not hold the subscription now; the item is made with it "
                                           "when it does."
                                         : "The server does not hold the subscription now; they are made with it "
                                           "when it does.",
                               glyph(glyphs::kItemsAdded)});
      p.kept_told = true;
    }
    return Poll::Waiting;
  }
  // With nothing waiting or kept, this is true only for an empty handle list: any item found on
  // the record has been counted in one of the four groups.
  if (added + failed == 0) return Poll::Done;
  const auto added_to = fmt::format("{} added to {}", subject(added), p.name);
  if (failed == 0) {
    notices.push_back(Notice{added_to, p.detail, glyph(glyphs::kItemsAdded)});
  } else if (added == 0) {
    const auto title = fmt::format("{} {} not added to {}", subject(failed), failed == 1 ? "was" : "were", p.name);
    notices.push_back(failure(title, refusal_text(refused)));
  } else {
    const auto rest = count_noun(failed, "item", "items");
    notices.push_back(failure(added_to, fmt::format("{} not added: {}", rest, refusal_text(refused))));
  }
  return Poll::Done;
}

// Gives either a connection or the text that explains why there is none, never both. The fixture
// and engine checks come before app.live is used, so keep them in this order.
EngineConn engine_connection_or_explain(const App& app, std::string_view server) {
  if (app.fixture()) return {std::nullopt, "This run shows the fixture: there is no session to ask."};
  if (!app.engine_running()) return {std::nullopt, "The engine is not running."};
  if (const auto* v = app.live->view(server)) return {v->conn, {}};
  return {std::nullopt, "That server has no connection."};
}

namespace {

// Sends one Read for the Value attribute of every item in the subscription and queues a
// PendingRead that on_read_now_done settles later.
void read_now(App& app, const op::ReadNow& o) {
  auto found = find_subscription(app, o.server, o.sub);
  if (!found) return;
  if (found->sub.items.empty()) {
    app.defer_notice(Notice{"Nothing to read", "The subscription has no items.", glyph(glyphs::kInfo)});
    return;
  }
  // One read at a time for each subscription: a second request is dropped silently while the first
  // is still pending.
  for (const auto& r : app.item_ops.reads) {
    if (r.server == o.server && r.sub == o.sub) return;
  }
  const auto ec = engine_connection_or_explain(app, o.server);
  if (!ec.conn) {
    app.defer_notice(failure("Cannot read", ec.explanation));
    return;
  }
  // The request number taken here is the key under which the answer is looked up, so each read
  // uses up a new one.
  opc_engine::cmd::Read read{*ec.conn, {app.item_ops.next_request++}, {}, {opc_engine::AttributeId::Value}};
  PendingRead pending{o.server, o.sub, {}, app.now(), read.request};
  // Nodes and handles are filled in the same loop and must stay in step, since the answer is
  // matched to the handles by index.
  for (const auto& row : found->sub.items) {
    read.nodes.push_back(row.node);
    pending.handles.push_back(row.handle);
  }
  // The command is moved away here, so pending had to copy the request id before. It is queued
  // only after a successful send; otherwise a failed one would also run into the deadline and be
  // reported twice.
  if (!app.send(std::move(read))) {
    app.defer_notice(failure("Cannot read", "The engine is not running."));
    return;
  }
  app.item_ops.reads.push_back(std::move(pending));
}

// Asks the server for a new publishing interval, unless the record shows that it is already the
// requested one, and queues the change for on_modify_subscription_done.
void set_interval(App& app, const op::SetPublishingInterval& o) {
  const auto ec = engine_connection_or_explain(app, o.server);
  if (!ec.conn) {
    app.defer_notice(failure("Cannot change the interval", ec.explanation));
    return;
  }
  {
    // The lock covers only the look at the record and ends with this block, before the command is
    // sent.
    std::shared_lock lock(app.live->shared->mutex);
    const auto* rec = app.live->shared->find_record(*ec.conn);
    if (!rec) return;
    const auto s = std::find_if(rec->subscriptions.begin(), rec->subscriptions.end(),
                                [&](const opc_engine::SubscriptionRecord& r) { return r.sub == o.sub; });
    // The interval in force is asked for again: nothing to send.
    if (s == rec->subscriptions.end() || s->requested_publishing_ms == static_cast<double>(o.ms)) return;
  }
  // Taken before the send, so that a refusal raised right after it still has a time no earlier
  // than sent_at and is found by the search.
  const auto sent_at = std::chrono::steady_clock::now();
  if (!app.send(opc_engine::cmd::ModifySubscription{*ec.conn, o.sub, static_cast<double>(o.ms)})) return;
  app.item_ops.interval_changes.push_back(PendingIntervalChange{fmt::format("Subscription {}", o.sub.value),
                                                                static_cast<double>(o.ms), sent_at, *ec.conn, o.sub,
                                                                app.now()});
}

// Sends the change and reports only that it was sent. No pending entry is made, so poll_ops does
// not follow it.
void set_queue_size(App& app, const op::SetQueueSize& o) {
  const auto ec = engine_connection_or_explain(app, o.server);
  if (!ec.conn) {
    app.defer_notice(failure("Cannot change the queue size", ec.explanation));
    return;
  }
  opc_engine::cmd::ModifyItems m{*ec.conn, o.sub, {}};
  m.items.push_back(opc_engine::ItemChange{o.item, std::nullopt, o.size});
  if (!app.send(std::move(m))) {
    app.defer_notice(failure("Cannot change the queue size", "The engine is not running."));
    return;
  }
  // The answer shows in the publishing grid's revised queue size.
  app.defer_notice(Notice{fmt::format("Queue size {} sent", o.size),
                          fmt::format("ModifyMonitoredItems \xC2\xB7 item {} of subscription {}", o.item.value, o.sub.value),
                          glyph(glyphs::kQueueSize)});
}

// Copies the callback into a shared object that the CSV job can hold on its own; null when there
// is no callback to run.
Repaint repaint_of(const App& app) {
  if (app.live && app.live->repaint) return std::make_shared<const std::function<void()>>(app.live->repaint);
  return nullptr;
}

// The caller fills in the kind and the data needed later; this adds the running dialog and queues
// the entry, which poll_ops watches for an outcome.
void open_dialog(App& app, PendingDialog d, platform::FileDialogRequest request) {
  auto repaint = app.live && app.live->repaint ? app.live->repaint : std::function<void()>();
  d.dialog = platform::spawn_file_dialog(std::move(request), std::move(repaint), app.item_ops.dialog_runner);
  app.item_ops.dialogs.push_back(std::move(d));
}

// Guards against a second dialog of the same sort. Saving and opening a watch list exclude each
// other, while a CSV export is checked only against itself.
bool dialog_open(const App& app, std::initializer_list<PendingDialog::Kind> kinds) {
  return std::any_of(app.item_ops.dialogs.begin(), app.item_ops.dialogs.end(), [&](const PendingDialog& d) {
    return std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end();
  });
}

// The folder of the most recent watch list, where the panels start.
std::optional<std::string> recent_watch_folder(const App& app) {
  if (app.watch.recent.paths.empty()) return std::nullopt;
  const auto parent = std::filesystem::path(app.watch.recent.paths.front()).parent_path();
  // A bare file name has no parent: "a.yaml" gives no folder, "lists/a.yaml" gives "lists".
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

void export_csv(App& app, const op::ExportCsv& o) {
  if (dialog_open(app, {PendingDialog::Kind::ExportCsv})) return;
  auto found = find_subscription(app, o.server, o.sub);
  if (!found) return;
  // The text is made before the dialog opens, so the file holds the rows as they were when the
  // export was asked for, however long the user takes to choose a path.
  auto csv = items_csv(found->conn, found->sub, o.handles, static_cast<Notation>(app.nav.node_id_mode));
  const std::string name = default_csv_name(found->sub.name);
  PendingDialog d;
  d.kind = PendingDialog::Kind::ExportCsv;
  d.text = std::move(csv.text);
  d.rows = csv.rows;
  open_dialog(app, std::move(d), platform::FileDialogRequest{"Export CSV", name, std::nullopt, {"CSV", {"csv"}}});
}

// Checks everything that could prevent the save before a dialog opens, so the user is not asked
// for a path in vain. The list is built at this point too and travels in the PendingDialog until a
// file is chosen.
void save_watch_list(App& app, const op::SaveWatchList& o) {
  using K = PendingDialog::Kind;
  if (dialog_open(app, {K::SaveWatchList, K::OpenWatchList})) return;
  const auto refuse = [&](std::string detail) { app.notify_failure("Cannot save the watch list", std::move(detail)); };
  const ServerEntry* entry = find_server(app.servers, o.server);
  const bool listed = entry && std::any_of(entry->subscriptions.begin(), entry->subscriptions.end(),
                                           [&](const SubscriptionEntry& e) { return e.sub == o.sub; });
  if (!listed) return refuse("That subscription is gone.");
  if (app.fixture()) return refuse("The fixture has no live subscriptions to save.");
  if (!app.engine_running()) return refuse("the engine is not running");
  if (!app.live || !app.live->view(o.server)) return refuse(fmt::format("no server {}", o.server));
  auto found = find_subscription(app, o.server, o.sub);
  if (!found) return refuse("the subscription is gone");
  auto list = watch::watch_list_to_save(found->conn, found->sub);
  if (!list) return refuse(std::move(list.error()));
  PendingDialog d;
  d.kind = K::SaveWatchList;
  d.server = o.server;
  d.sub = o.sub;
  d.list = std::move(*list);
  open_dialog(app, std::move(d),
              platform::FileDialogRequest{"Save as watch list", watch::default_watch_list_name(found->sub.name),
                                          recent_watch_folder(app), {"Watch list", {"yaml", "yml"}}});
}

void open_watch_list(App& app) {
  using K = PendingDialog::Kind;
  if (dialog_open(app, {K::SaveWatchList, K::OpenWatchList})) return;
  PendingDialog d;
  d.kind = K::OpenWatchList;
  open_dialog(app, std::move(d), platform::FileDialogRequest{"Open watch list", std::nullopt, recent_watch_folder(app),
                                                             {"Watch list", {"yaml", "yml"}}});
}

// A panel that answered: the chosen file goes to its job; a cancel does nothing.
void dialog_answered(App& app, PendingDialog& d, const platform::FileDialogOutcome& outcome) {
  if (std::holds_alternative<platform::file_dialog::Cancelled>(outcome)) return;
  if (const auto* failed = std::get_if<platform::file_dialog::Failed>(&outcome)) {
    app.defer_notice(failure("No file dialog", failed->text));
    return;
  }
  // std::get throws on any other alternative, so the cancelled and failed outcomes have to be
  // dealt with above.
  const std::string& path = std::get<platform::file_dialog::Chosen>(outcome).path;
  // The text or the list is moved out of d into its job, so d must not be used again afterwards.
  switch (d.kind) {
    case PendingDialog::Kind::ExportCsv:
      app.item_ops.csv_jobs.push_back(
          start_items_csv_job(repaint_of(app), with_csv_extension(path), std::move(d.text), d.rows));
      return;
    case PendingDialog::Kind::SaveWatchList:
      watch::start_save(app, watch::watch_save_path(path).string(), d.server, d.sub, std::move(d.list));
      return;
    case PendingDialog::Kind::OpenWatchList: watch::start_open(app, path); return;
  }
}

}  // namespace

// Picks the handler by the operation's type at compile time. The last branch takes every type not
// named before it, so a new operation needs its own branch ahead of export_csv.
void apply_op(App& app, Op& o) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, op::ReadNow>) {
          read_now(app, x);
        } else if constexpr (std::is_same_v<T, op::SetPublishingInterval>) {
          set_interval(app, x);
        } else if constexpr (std::is_same_v<T, op::SetQueueSize>) {
          set_queue_size(app, x);
        } else if constexpr (std::is_same_v<T, op::SaveWatchList>) {
          save_watch_list(app, x);
        } else if constexpr (std::is_same_v<T, op::OpenWatchList>) {
          open_watch_list(app);
        } else {
          export_csv(app, x);
        }
      },
      o);
}

// One pass over all pending work: dialogs, then CSV jobs, then engine answers. Dialogs go first so
// that a CSV job started by a chosen path is already polled in the same pass. While something is
// unfinished, a repaint is requested to bring the next look.
void poll_ops(App& app) {
  auto& ops = app.item_ops;
  std::vector<Notice> notices;
  for (std::size_t i = 0; i < ops.dialogs.size();) {
    auto outcome = ops.dialogs[i].dialog.poll();
    if (!outcome) {
      ++i;
      continue;
    }
    // The entry leaves the list before its answer is handled, so it no longer counts as an open
    // dialog. The index stays put because the next entry moves into this place.
    PendingDialog d = std::move(ops.dialogs[i]);
    ops.dialogs.erase(ops.dialogs.begin() + static_cast<std::ptrdiff_t>(i));
    dialog_answered(app, d, *outcome);
  }
  if (!ops.dialogs.empty()) app.repaint_after(0.1);
  for (auto it = ops.csv_jobs.begin(); it != ops.csv_jobs.end();) {
    auto polled = it->poll();
    // A job without a notice is still running and stays; one with a notice is finished and is
    // erased.
    if (auto n = csv_job_notice(polled)) {
      notices.push_back(std::move(*n));
      it = ops.csv_jobs.erase(it);
    } else {
      ++it;
    }
  }
  if (!ops.csv_jobs.empty()) app.repaint_after(0.1);
  if ((!ops.reads.empty() || !ops.interval_changes.empty() || !ops.item_adds.empty()) && app.live && app.live->shared) {
    std::vector<HeldBatch> batches;
    const auto now = app.now();
    {
      // One shared lock spans all three queues, so they are judged against the same state of the
      // engine. The predicates below also add notices and update entries, not just test them.
      std::shared_lock lock(app.live->shared->mutex);
      const auto& shared = *app.live->shared;
      std::erase_if(ops.reads, [&](const PendingRead& r) {
        return on_read_now_done(r, shared.answers, now, batches, notices) == Poll::Done;
      });
      std::erase_if(ops.interval_changes, [&](PendingIntervalChange& p) {
        return on_modify_subscription_done(p, shared.records, shared.errors, now, notices) == Poll::Done;
      });
      std::erase_if(ops.item_adds, [&](PendingItemsAdd& p) {
        return on_add_items_done(p, shared.records, now, notices) == Poll::Done;
      });
    }
    // The lock is released by now. Each value gets the time of this UI frame and replaces what the
    // page held for that handle; handles not in the batch keep their older value.
    for (auto& b : batches) {
      auto& state = app.subscription_pages.state(tab::Subscription{b.server, b.sub});
      for (auto& [h, v] : b.values) {
        v.received = app.ui_time;
        state.held[h] = std::move(v);
      }
    }
    // Items told kept wait for the record to change, which wakes the window itself.
    const bool answer_due = std::any_of(ops.item_adds.begin(), ops.item_adds.end(),
                                        [](const PendingItemsAdd& p) { return !p.kept_told; });
    if (!ops.reads.empty() || !ops.interval_changes.empty() || answer_due) app.repaint_after(0.25);
  } else if (!app.live) {
    ops.reads.clear();
    ops.interval_changes.clear();
    ops.item_adds.clear();
  }
  // Handed over last, so notices from jobs and answers appear in the order they were found.
  for (auto& n : notices) app.defer_notice(std::move(n));
}

}  // namespace lumvar::app::shell::items

/*
 * Opens, saves and subscribes watch list files. The start functions push a job into
 * app.watch.jobs, and watch_flow polls those jobs and passes each finished one to opened or saved.
 * An opened file is resolved against the target server's namespaces, turned into one subscription
 * command and sent to the engine, while a saved one is resolved again only for its report. Both
 * paths end in the recent lists and in app.watch.sources, which ties a subscription to its file.
 * State shared with the engine is read under app.live->shared->mutex.
 */
#include "lumvar/app/shell/watch/flow.hpp"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/item_meta.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/items/csv.hpp"
#include "lumvar/app/shell/items/rows.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::watch {

namespace {

constexpr char32_t kFileBraces = 0xE36B;

// The server the user is on, also while a page of no server (a watch list) is in front.
const ServerEntry* target_server(const App& app) {
  // A current server that is not ready does not end the search: the first ready entry in list
  // order is taken instead. The result is null only when no entry is ready.
  if (const auto key = app.nav.on_server(); !key.empty()) {
    const ServerEntry* e = find_server(app.servers, key);
    if (e && !e->not_ready) return e;
  }
  for (const auto& e : app.servers.servers) {
    if (!e.not_ready) return &e;
  }
  return nullptr;
}

// Falls back in steps: the fixed name for "sim", then the name of the stored profile with this id,
// then the key itself, so the caller always has something to print.
std::string connection_name(const App& app, const std::string& key) {
  if (key == "sim") return "Bench simulator";
  for (const auto& p : app.store.profiles) {
    if (p.id == key) return p.name;
  }
  return key;
}

// The server's NamespaceArray as the engine last read it; empty when unknown.
std::vector<std::string> namespaces_of(const App& app, const std::string& key) {
  if (!app.engine_running() || !app.live->shared) return {};
  const ConnectionView* v = app.live->view(key);
  if (!v) return {};
  // The record belongs to the shared state, so the namespaces are copied out while the lock is
  // held. The return value is built before the lock is released.
  std::shared_lock lock(app.live->shared->mutex);
  const auto* rec = app.live->shared->find_record(v->conn);
  return rec ? rec->namespaces : std::vector<std::string>{};
}

// The success value of subscribe. An empty sub with items at 0 means that the connection was fine
// but no item resolved, which is not an error: the caller still gets the namespaces to report
// against.
struct Subscribed {
  std::optional<opc_engine::SubId> sub;
  std::uint64_t items = 0;
  std::vector<std::string> namespaces;
};

// Subscribes the list on the connection, or says why it cannot.
std::expected<Subscribed, std::string> subscribe(App& app, const std::string& key, const opc_core::WatchList& list) {
  if (app.fixture()) return std::unexpected(std::string("The fixture has no server to subscribe on."));
  if (!app.engine_running() || !app.live->shared) return std::unexpected(std::string("the engine is not running"));
  const std::string name = connection_name(app, key);
  ConnectionView* view = nullptr;
  for (auto& v : app.live->views) {
    if (v.key == key) view = &v;
  }
  // rec points into the shared state and is read down to the handle scan, so the lock is needed
  // until then. It is in fact held until return, so nothing called below may lock this mutex on
  // the same thread.
  std::shared_lock lock(app.live->shared->mutex);
  if (!view) return std::unexpected(fmt::format("no server {}", key));
  const auto* rec = app.live->shared->find_record(view->conn);
  if (!rec) return std::unexpected(std::string("the connection is gone"));
  if (rec->state != opc_engine::ConnState::Connected) return std::unexpected(fmt::format("{} is not connected", name));
  Subscribed out;
  // The caller builds its report from this same copy, so the report and the subscription rest on
  // one state of the NamespaceArray.
  out.namespaces = rec->namespaces;
  const auto resolved = resolve_watch_items(list, out.namespaces);
  const auto ok = static_cast<std::uint64_t>(std::count_if(resolved.begin(), resolved.end(), [](const auto& r) { return r.has_value(); }));
  // Leaving before next_sub means that a list with nothing resolved takes no id, keeps nothing and
  // sends nothing.
  if (ok == 0) return out;
  const opc_engine::SubId sub = app.live->next_sub();
  // Handles go on from the connection's highest, as an item added to any subscription takes its.
  std::uint32_t last_handle = 0;
  for (const auto& s : rec->subscriptions) {
    for (const auto& item : s.items) last_handle = std::max(last_handle, item.handle.value);
  }
  // built is used up in order: its command is copied into kept first, because the send moves it
  // away. The labels and deadbands are separate members and are still whole when they are moved
  // further down.
  auto built = build_subscription(list, resolved, view->conn, sub, last_handle);
  // The connection keeps it: a later session of it is asked for it again.
  app.live->kept[key].push_back(KeptSubscription{list.name, built.command});
  view->kept_asked.insert(sub.value);
  (void)app.send(opc_engine::Command(std::move(built.command)));
  const SubKey k{key, sub.value};
  view->names[sub.value] = list.name;
  plan_more_items(*view);
  app.watch.labels[k] = std::move(built.labels);
  app.watch.deadbands[k] = std::move(built.deadbands);
  ++app.live->changes;
  out.sub = sub;
  out.items = ok;
  return out;
}

// What the list holds of an item: what was asked for it, so a list opened again asks the same.
opc_core::WatchItem watch_item(const items::ItemRow& row, opc_core::NodeRef node) {
  opc_core::WatchItem item;
  item.node = std::move(node);
  item.label = row.label;
  // Only positive values are written. A sampling of -1.0, which build_subscription sends for an
  // item without one, leaves the field empty, so the reopened list asks for -1.0 again.
  if (row.requested_sampling > 0) item.sampling = row.requested_sampling;
  if (row.requested_queue > 0) item.queue = row.requested_queue;
  return item;
}

void commit_recent(App& app) { app.commit_recent_watch_lists(); }

// The path is stored twice, in app.watch.sources and on the live view of the connection. Without
// live state only the first is written, and a fixture records neither.
void remember_source(App& app, const std::string& key, opc_engine::SubId sub, const std::string& path) {
  if (app.fixture()) return;
  app.watch.sources[SubKey{key, sub.value}] = path;
  if (!app.live) return;
  for (auto& v : app.live->views) {
    if (v.key == key) v.sources[sub.value] = path;
  }
  ++app.live->changes;
}

// Records the file and subscribes its items on `target`, or says why nothing was subscribed.
void subscribe_file(App& app, const std::string& path, OpenedFile file, const ServerEntry* target) {
  const std::string file_name = watch_file_name(path);
  // Copies text and list out of file instead of moving them, since file.list is still needed after
  // some of these calls. Each exit of the function records the file once, with a report only if
  // subscribing got as far as resolving.
  auto record = [&](std::optional<ResolutionReport> report) {
    app.watch.recent.remember(RecentWatchList{path, file.text, file.list, std::move(report)});
  };
  if (!target) {
    record(std::nullopt);
    commit_recent(app);
    app.queue(action::OpenTab{tab::WatchList{path}});
    app.show_notice("Not subscribed", "No server is connected. Connect to one, then open the file again.",
                    glyph(glyphs::kFailure));
    return;
  }
  const std::string key = target->key, display = target->name;
  auto result = subscribe(app, key, file.list);
  if (!result) {
    record(std::nullopt);
    commit_recent(app);
    app.queue(action::OpenTab{tab::WatchList{path}});
    app.notify_failure("Not subscribed", result.error());
    return;
  }
  auto report = resolve_watch_list(file.list, key, display, result->namespaces);
  // These values are read before report is moved into record; afterwards it must not be used.
  const bool unresolved = !report.unresolved.empty();
  const std::size_t count = file.list.items.size();
  const std::size_t unresolved_count = report.unresolved.size();
  record(std::move(report));
  // The watch list tab opens when something needs showing: unresolved items, or no subscription at
  // all, as with an empty list. With 5 items of which 2 fail, both tabs are queued and the notice
  // says that 2 of 5 did not resolve.
  if (unresolved || !result->sub) app.queue(action::OpenTab{tab::WatchList{path}});
  if (result->sub) {
    remember_source(app, key, *result->sub, path);
    app.queue(action::OpenTab{tab::Subscription{key, *result->sub}});
  }
  commit_recent(app);
  if (unresolved) {
    app.show_notice(fmt::format("{} of {} items did not resolve", unresolved_count, count),
                    fmt::format("{} on {}: {} subscribed, see the Watch list tab", file_name, display, result->items),
                    glyph(kFileBraces));
  } else {
    app.show_notice(fmt::format("Opened {}", file_name), fmt::format("{} items on {}", count, display), glyph(kFileBraces));
  }
}

void opened(App& app, const std::string& path, OpenedFile file) {
  subscribe_file(app, path, std::move(file), target_server(app));
}

void saved(App& app, job::Save& s, std::string text) {
  // Stays empty when the server has left the list since the save began; the file is remembered all
  // the same.
  std::optional<ResolutionReport> report;
  if (const ServerEntry* e = find_server(app.servers, s.server)) {
    report = resolve_watch_list(s.list, e->key, e->name, namespaces_of(app, e->key));
  }
  // Counted here because the next statement moves s.list away.
  const std::size_t n = s.list.items.size();
  app.watch.recent.remember(RecentWatchList{s.path, std::move(text), std::move(s.list), std::move(report)});
  remember_source(app, s.server, s.sub, s.path);
  commit_recent(app);
  app.show_notice(fmt::format("Saved {}", watch_file_name(s.path)), fmt::format("{} {}", n, n == 1 ? "item" : "items"),
                  glyph(kFileBraces));
}

}  // namespace

// Keeps paths and entries in step: paths holds each path once, newest first, and entries holds the
// data under the same path. Remembering a known path moves it to the front and replaces its data.
// What drops off the end is erased from both.
void RecentWatchLists::remember(RecentWatchList entry) {
  std::erase(paths, entry.path);
  paths.insert(paths.begin(), entry.path);
  while (paths.size() > kRecentWatchLists) {
    entries.erase(paths.back());
    paths.pop_back();
  }
  // The key is a copy because entry is moved in the same call, and its own path would be moved
  // along with it.
  const std::string key = entry.path;
  entries.insert_or_assign(key, std::move(entry));
}

const RecentWatchList* RecentWatchLists::find(std::string_view path) const {
  auto it = entries.find(std::string(path));
  return it == entries.end() ? nullptr : &it->second;
}

// "/a/b.yaml" gives "b.yaml". A path without a slash, or one that ends in a slash, comes back
// whole, so a non-empty path never gives an empty name.
std::string watch_file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  const std::string last = path.substr(slash + 1);
  return last.empty() ? path : last;
}

// resolved must run parallel to list.items: entry i answers item i. Failed entries are skipped and
// use up no handle. last_handle is the highest handle in use and is advanced in place: starting
// from 7, two resolved items get 8 and 9 and it ends at 9.
BuiltSubscription build_subscription(const opc_core::WatchList& list,
                                     const std::vector<std::expected<opc_core::NodeId, std::string>>& resolved,
                                     opc_engine::ConnId conn, opc_engine::SubId sub, std::uint32_t& last_handle) {
  BuiltSubscription b;
  b.command.conn = conn;
  b.command.sub = sub;
  b.command.publishing_ms = list.publishingInterval;
  for (std::size_t i = 0; i < resolved.size() && i < list.items.size(); ++i) {
    if (!resolved[i]) continue;
    const auto& item = list.items[i];
    opc_engine::ItemRequest r;
    r.node = *resolved[i];
    // In OPC UA a sampling interval of -1 asks for the subscription's publishing interval.
    r.sampling_ms = item.sampling.value_or(-1.0);
    r.queue_size = item.queue.value_or(2);
    r.handle = opc_engine::ItemHandle{++last_handle};
    b.command.items.push_back(r);
    // Labels and deadbands are keyed by the node's text, not by handle. If a node is listed twice,
    // each item gets its own handle, but a later label replaces the earlier one.
    const std::string key = opc_core::fmt_node_id_text(*resolved[i]);
    if (item.label) b.labels[key] = *item.label;
    if (item.deadband.kind != opc_core::Deadband::Kind::None) b.deadbands[key] = {item.deadband.kind, item.deadband.value};
  }
  // Both counts or neither: a missing one takes the usual default beside the given one.
  if (list.keepAliveCount || list.lifetimeCount) {
    // A list with keepAliveCount 20 and no lifetimeCount sends 20 and 100. With neither given,
    // both fields of the command stay untouched.
    b.command.keep_alive_count = list.keepAliveCount.value_or(10);
    b.command.lifetime_count = list.lifetimeCount.value_or(100);
  }
  return b;
}

opc_core::WatchList watch_list_from_subscription(const items::ConnectionInfo& conn, const items::SubscriptionView& sub) {
  opc_core::WatchList l;
  l.name = sub.name;
  l.publishingInterval = sub.requested_publishing;
  // Index 1 of an OPC UA NamespaceArray is the server's own application URI; index 0 is the
  // standard namespace. A shorter array leaves the field unset.
  if (conn.namespaces.size() >= 2) l.applicationUri = conn.namespaces[1];
  for (const auto& row : sub.items) {
    auto ref = opc_core::node_id_to_node_ref(l, conn.namespaces, row.node);
    // Items whose node has no portable reference are dropped here without a message;
    // watch_list_to_save refuses the whole list instead.
    if (!ref) continue;
    l.items.push_back(watch_item(row, std::move(*ref)));
  }
  return l;
}

// Builds the same list as watch_list_from_subscription but stops at the first item that cannot be
// expressed, naming it in the error, so a returned list holds every row of the subscription.
std::expected<opc_core::WatchList, std::string> watch_list_to_save(const items::ConnectionInfo& conn,
                                                                    const items::SubscriptionView& sub) {
  opc_core::WatchList l;
  l.name = sub.name;
  l.publishingInterval = sub.requested_publishing;
  if (conn.namespaces.size() >= 2) l.applicationUri = conn.namespaces[1];
  for (const auto& row : sub.items) {
    auto ref = opc_core::node_id_to_node_ref(l, conn.namespaces, row.node);
    if (!ref) {
      return std::unexpected(fmt::format("{} ({}) cannot be saved: {}", row.display_name,
                                         opc_core::fmt_node_id_text(row.node), ref.error().message()));
    }
    l.items.push_back(watch_item(row, std::move(*ref)));
  }
  // A trial run whose text is thrown away: a list that the writer refuses is reported here, before
  // any save job is started.
  if (auto text = opc_core::write_watch_list_yaml(l); !text) return std::unexpected(text.error().message);
  return l;
}

std::string default_watch_list_name(std::string_view subscription_name) {
  std::string name = items::slug_name(subscription_name);
  // A name that leaves nothing after slugging gives "watch-list.uawatch.yaml" rather than a bare
  // extension.
  if (name.empty()) name = "watch-list";
  return name + ".uawatch.yaml";
}

// Prefers the current server if its tone is 0, otherwise takes the first entry with tone 0, or
// null. This is a different test from target_server, which goes by not_ready.
const ServerEntry* band_target(const ServerList& servers, std::string_view current) {
  if (const ServerEntry* on = current.empty() ? nullptr : find_server(servers, current); on && on->tone == 0) return on;
  for (const auto& e : servers.servers) {
    if (e.tone == 0) return &e;
  }
  return nullptr;
}

// The pointers refer to entries inside servers, so they hold only as long as that list is not
// changed.
std::vector<const ServerEntry*> band_choices(const ServerList& servers) {
  std::vector<const ServerEntry*> out;
  for (const auto& e : servers.servers) {
    if (e.tone == 0) out.push_back(&e);
  }
  return out;
}

void subscribe_watch_list(App& app, const std::string& path, const std::string& server) {
  const RecentWatchList* entry = app.watch.recent.find(path);
  // A remembered file without a parsed list has nothing to subscribe, so the call ends without a
  // notice.
  if (!entry || !entry->list) return;
  // The entry is replaced while subscribing: work on copies.
  OpenedFile file{entry->text, *entry->list};
  // A server named by the band that has meanwhile lost its session is refused by the flow's own
  // checks, in its words; a name no longer listed falls back to the band's target.
  const ServerEntry* target = server.empty() ? nullptr : find_server(app.servers, server);
  if (!target) target = band_target(app.servers, app.nav.on_server());
  subscribe_file(app, path, std::move(file), target);
}

// Polls each job once per call and never waits. Only a pending job advances i; a finished one is
// erased and the next slides into its place. With a finished job before a pending one, index 0 is
// handled twice and the loop ends with i at 1 and one job left.
void watch_flow(App& app) {
  std::size_t i = 0;
  while (i < app.watch.jobs.size()) {
    auto& entry = app.watch.jobs[i];
    if (auto* open = std::get_if<job::Open>(&entry)) {
      auto polled = open->job.poll();
      if (std::holds_alternative<JobPending>(polled)) {
        ++i;
        continue;
      }
      // open points into the vector, so the path is copied before the erase destroys the entry.
      const std::string path = open->path;
      app.watch.jobs.erase(app.watch.jobs.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto* failed = std::get_if<JobFailed>(&polled)) {
        app.notify_failure("Cannot open the watch list", failed->text);
      } else if (auto& r = std::get<1>(polled); !r) {
        app.notify_failure("Cannot open the watch list", r.error());
      } else {
        opened(app, path, std::move(*r));
      }
      continue;
    }
    auto& save = std::get<job::Save>(entry);
    auto polled = save.job.poll();
    if (std::holds_alternative<JobPending>(polled)) {
      ++i;
      continue;
    }
    // Taken out whole before the erase, as saved still needs its list, path, server and
    // subscription id.
    job::Save taken = std::move(save);
    app.watch.jobs.erase(app.watch.jobs.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto* failed = std::get_if<JobFailed>(&polled)) {
      app.notify_failure("The watch list was not saved", failed->text);
    } else if (auto& r = std::get<1>(polled); !r) {
      app.notify_failure("The watch list was not saved", r.error());
    } else {
      saved(app, taken, std::move(*r));
    }
  }
}

namespace {
// The returned pointer is never null, but the function inside is empty when there is no live state
// or no repaint hook. Calling an empty std::function throws, so it has to be tested first.
Repaint repaint_of(App& app) {
  auto fn = app.live && app.live->repaint ? app.live->repaint : std::function<void()>();
  return std::make_shared<const std::function<void()>>(std::move(fn));
}
}  // namespace

void start_open(App& app, std::string path) {
  app.watch.jobs.push_back(job::Open{start_open_job(path, repaint_of(app)), path});
}

void start_save(App& app, std::string path, std::string server, opc_engine::SubId sub, opc_core::WatchList list) {
  // The job is started in its own statement because it reads path and list, which the next one
  // moves into the entry.
  auto j = start_save_job(path, list, repaint_of(app));
  app.watch.jobs.push_back(job::Save{std::move(j), std::move(path), std::move(server), std::move(list), sub});
}

}  // namespace lumvar::app::shell::watch

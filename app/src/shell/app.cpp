/*
 * Holds the state of a desktop shell for OPC UA servers and turns user actions into changes of
 * that state, engine commands and notices. A run is live, with a LivePart that reaches the engine
 * through a send function and a shared block of records, or it is a fixture run filled with canned
 * data. Queued actions go through apply, which edits the state or hands over to a method or page
 * helper. Step methods read the engine's records under a shared lock and keep what they need for
 * afterwards. refresh_server_list folds those records into the server list, from which the command
 * palette is built, and end_of_frame drives polling repaints and the saving of settings.
 */
#include "lumvar/app/shell/app.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/shell/chrome/palette_actions.hpp"
#include "lumvar/app/shell/dialogs/certificate_export.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/fixture_view.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/shell/node/node_actions.hpp"
#include "lumvar/app/shell/node/node_page.hpp"
#include "lumvar/app/shell/recordings/control.hpp"
#include "lumvar/app/shell/server/server_page.hpp"
#include "lumvar/app/shell/watch/jobs.hpp"
#include "lumvar/app/store/bench.hpp"
#include "lumvar/app/store/conversion.hpp"
#include "lumvar/log.hpp"
#include "lumvar/atomic_file.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/sim/options.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell {

// Start state of a fixture run. The keys in expanded carry a prefix, s: for a site row and c: for
// a connection row; the reveal methods insert the same forms, so a key without its prefix would
// match no row they open.
NavState fixture_navigation() {
  NavState n;
  n.selected_server = "wtp";
  n.expanded = {"s:bench", "s:wtp", "s:pkg", "c:wtp"};
  const Tab wanted[] = {tab::Subscription{"wtp", {1}}, tab::Trace{"wtp"}, tab::Subscription{"lab", {1}}};
  // Only tabs not yet in the list are added, the same rule open_tab keeps. The three here differ
  // by server or kind, so all of them are pushed.
  for (const auto& t : wanted) {
    if (std::find(n.tabs.begin(), n.tabs.end(), t) == n.tabs.end()) n.tabs.push_back(t);
  }
  return n;
}

// A live run starts without tabs. The constructor then opens the first subscription the server
// list offers, if there is one already.
NavState live_navigation() {
  NavState n;
  n.selected_server = "sim";
  n.expanded = {"s:bench", "c:sim"};
  return n;
}

namespace {
// Declared ahead because the constructor calls both; their bodies follow it in the same unnamed
// namespace.
void put_fixture_node(node::NodeStore& store);
explore::SpaceState::CacheEntry fixture_space(std::vector<std::string> namespaces);
}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// dark reads the settings member rather than the option, so settings must stay declared before it.
App::App(AppOptions o)
    : settings(std::move(o.settings)),
      saver(std::move(o.settings_path)),
      dark(settings.dark),
      nav(o.live ? live_navigation() : fixture_navigation()),
      servers(std::move(o.servers)),
      live(std::move(o.live)),
      store(std::move(o.store)),
      data_dir(std::move(o.data_dir)),
      ready_file(std::move(o.ready_file)),
      desktop_(o.desktop) {
  palette.hint = "Search nodes, servers, actions";
  palette.default_sections = {"Actions", "Problems", "Servers"};
  palette.inline_detail_sections = {"Actions"};
  // The escaped bytes are the UTF-8 form of the curly quotes around the {} placeholder and of no
  // other character.
  palette.empty_template = "Nothing matches \xE2\x80\x9C{}\xE2\x80\x9D on any server.";
  palette.max_per_section = 6;
  if (live) {
    // The list has to be built first: the next two steps read its sites and its subscriptions, and
    // would find neither before it.
    refresh_server_list();
    for (const auto& site : servers.sites) nav.expanded.insert("s:" + site.id);
    open_first_subscription_tab();
  }
  // The saved recent watch lists, oldest first so the saved order comes back; a file that no
  // longer reads as a watch list leaves the list.
  for (auto it = settings.recent_watch.rbegin(); it != settings.recent_watch.rend(); ++it) {
    auto opened = watch::open_watch_list(*it);
    if (!opened) continue;
    watch.recent.remember(watch::RecentWatchList{*it, std::move(opened->text), std::move(opened->list), std::nullopt});
  }
  // The list was built above at the old change count. Raising the count makes the next
  // refresh_server_list build it again instead of returning early.
  if (live && !watch.recent.paths.empty()) ++live->changes;
  wire.recordings.root = recordings::recordings_root();
  if (!live) {
    // A fixture run lists the canned recordings; the folder's scan is discarded.
    wire.recordings.entries = fixture_recording_entries();
    // The entries were replaced by hand here, so their generation moves on with them.
    ++wire.recordings.entries_generation;
    // Its server page shows the canned Treatment SCADA server.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The canned server information is stamped with the present time in milliseconds, so a fixture
    // run does not show an ever older moment.
    server_pages.infos["wtp"] = server::fixture_server_info(now_ms);
    put_fixture_node(nodes);
    // Its session, NamespaceArray and the browsed path to the canned node, for the server page's
    // session and namespace rows and the node page's three notations.
    const ServerEntry* wtp = find_server(servers, "wtp");
    // A copy of the server's namespaces, or an empty list when the server is not in the list or
    // has none known. A missing entry therefore does not stop the fixture from starting.
    std::vector<std::string> namespaces =
        wtp && wtp->namespaces ? *wtp->namespaces : std::vector<std::string>{};
    // The session is given the names before the next line moves the vector away. In the other
    // order it would be handed a moved-from list. Its start lies 41 minutes back.
    server_pages.fixture_sessions["wtp"] = server::fixture_session(Clock::now() - std::chrono::minutes(41), namespaces);
    nav.space.caches["wtp"] = fixture_space(std::move(namespaces));
  }
  // No recording of this run has started yet: one still "recording" was left so by a run that
  // did not end it. The fixture's canned folder is not ours to change.
  recordings::spawn_recordings_scan(wire.recordings, live ? live->repaint : std::function<void()>{}, !fixture());
  // A fixture run has not gone through set_servers, so this builds its palette entries for the
  // first time. In a live run it rebuilds them only if something in the palette key has changed
  // since, such as the active tab.
  refresh_palette_entries();
}

namespace {

// The fixture's canned node: the speed of pump P-101 on Treatment SCADA, as one Read brings it.
void put_fixture_node(node::NodeStore& store) {
  using opc_engine::AttributeId;
  // fixture_space ends its path in the same namespace index and text. Change one without the other
  // and the node page no longer finds the browsed path to this node.
  const opc_core::NodeId speed{2, std::string("Intake.P101.Speed")};
  // Wraps a scalar as a read result that carries a value alone; status and timestamps are left as
  // a new DataValue has them.
  const auto value = [](opc_core::EngineScalar s) {
    opc_core::DataValue d;
    d.value = opc_core::EngineValue(std::move(s));
    return d;
  };
  const auto at = [](AttributeId id) { return static_cast<std::uint8_t>(id); };
  // One result for each attribute, keyed by its numeric id. ArrayDimensions is left empty on
  // purpose as an attribute that brought no value, among others that did.
  std::vector<node::AttributeResult> results = {
      {at(AttributeId::NodeId), value(speed)},
      {at(AttributeId::NodeClass), value(std::int32_t{2})},
      {at(AttributeId::BrowseName), value(opc_core::QualifiedName{2, "Speed"})},
      {at(AttributeId::DisplayName), value(opc_core::LocalizedText{"en", "Speed"})},
      {at(AttributeId::Description), value(opc_core::LocalizedText{"en", "Shaft speed from the drive."})},
      {at(AttributeId::Value), value(1461.2898)},
      {at(AttributeId::DataType), value(opc_core::NodeId{0, std::uint32_t{11}})},
      {at(AttributeId::ValueRank), value(std::int32_t{-1})},
      {at(AttributeId::ArrayDimensions), {}},
      {at(AttributeId::AccessLevel), value(std::uint8_t{1})},
      {at(AttributeId::UserAccessLevel), value(std::uint8_t{1})},
      {at(AttributeId::MinimumSamplingInterval), value(100.0)},
      {at(AttributeId::Historizing), value(true)},
  };
  store.put("wtp", speed, 2, std::move(results));
}

// The fixture's browsed nodes: the path from the Objects folder down to pump P-101's speed.
explore::SpaceState::CacheEntry fixture_space(std::vector<std::string> namespaces) {
  using opc_engine::NodeClassKind;
  // The tree is keyed by node id and parents name their children by id alone, so a child listed by
  // its parent still needs a put of its own.
  std::unordered_map<opc_core::NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher> tree;
  const auto put = [&](const opc_core::NodeId& id, const std::string& name, NodeClassKind kind,
                       std::vector<opc_core::NodeId> children) {
    // Indexing creates the node or finds the one already there, so a second put for the same id
    // would overwrite the first. children_loaded is set even for the leaf, which marks its empty
    // child list as an answer and not as a gap.
    opc_engine::TreeNode& n = tree[id];
    n.node_id = id;
    n.browse_name = opc_core::QualifiedName{id.namespace_index, name};
    n.display_name = opc_core::LocalizedText{"", name};
    n.node_class = kind;
    n.children = std::move(children);
    n.children_loaded = true;
  };
  const auto plant = [](const char* s) { return opc_core::NodeId{2, std::string(s)}; };
  // The ids repeat the whole path while the names hold just the last part: Objects leads to
  // Intake, then Intake.P101 shown as P101, then Intake.P101.Speed shown as Speed.
  put(explore::kObjectsFolder, "Objects", NodeClassKind::Object, {plant("Intake")});
  put(plant("Intake"), "Intake", NodeClassKind::Object, {plant("Intake.P101")});
  put(plant("Intake.P101"), "P101", NodeClassKind::Object, {plant("Intake.P101.Speed")});
  put(plant("Intake.P101.Speed"), "Speed", NodeClassKind::Variable, {});
  explore::SpaceState::CacheEntry e;
  // The cache is made from the finished tree, so every put must come before this line.
  e.cache = std::make_shared<explore::NodeCache>(explore::node_cache_from_tree(tree, 1));
  e.namespaces = std::move(namespaces);
  return e;
}

// Today's date in UTC as year-month-day with leading zeros, so the fifth of March ends in 03-05.
// The clock is floored to whole days first, which makes the day change at midnight UTC and not at
// local midnight.
std::string utc_today() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

// Carries the publishing switch to the engine's active subscriptions and turns the answers into
// notices. publishing_press gathers the answers to one press of the switch, publishing_sent holds
// the commands still being followed, and stop_requests remembers which subscriptions were asked to
// stop. All three are keyed by connection and subscription id, and the method is meant to be run
// again and again until the answers are in.
void App::publishing_pause_step() {
  // The switch is compared with its value at the previous run of this step, so two presses between
  // two runs cancel out and send nothing.
  const bool changed = previous_publishing != nav.publishing;
  previous_publishing = nav.publishing;
  if (changed) {
    // After a new press the answers to the old direction no longer matter, and each subscription
    // may be asked once more. Keeping the old entries would pair an old command's answer with the
    // new press.
    stop_requests.clear();
    publishing_sent.clear();
    // The fixture's press was told by the action itself.
    if (live) publishing_press = publishing::PublishingPress{nav.publishing, now()};
  }
  if (!engine_running() || !live->shared) {
    // Nothing to ask: told as the press alone.
    if (publishing_press) {
      // With no engine nothing was asked, so the press has no subscriptions to wait for and is
      // dropped whether or not a notice came of it.
      if (auto n = publishing::press_notice(*publishing_press, now())) show_notice(n->title, n->detail, n->glyph);
      publishing_press.reset();
    }
    return;
  }
  // Leaves early while publishing is on and nothing is awaited. During a pause the scan goes on,
  // because a subscription that appears later, or is found publishing again, has to be asked to
  // stop as well.
  if (!changed && nav.publishing && publishing_sent.empty() && !publishing_press) return;
  // Commands and notices are only gathered inside the lock and acted on after it, so the engine's
  // records are held no longer than the scan takes.
  std::vector<opc_engine::Command> commands;
  std::vector<Notice> later_refusals;
  std::set<publishing::Key> seen;
  // One time for the whole batch. It is stored with each send and handed back to
  // publishing_answer, which judges the answer by it.
  const auto sent_at = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(live->shared->mutex);
    for (const auto& r : live->shared->records) {
      // A session that has ended takes no command; the connection's next one is asked anew.
      if (r.state == opc_engine::ConnState::Closed || r.state == opc_engine::ConnState::Failed) continue;
      for (const auto& sub : r.subscriptions) {
        if (sub.state != opc_engine::LifecycleState::Active) continue;
        const publishing::Key key{r.conn.value, sub.sub.value};
        // Marks the subscription as still there and active. The waiting list of the press is cut
        // down to these keys after the scan.
        seen.insert(key);
        if (auto sent = publishing_sent.find(key); sent != publishing_sent.end()) {
          if (const auto answer = publishing::publishing_answer(r, sub, sent->second, live->shared->errors)) {
            using Kind = publishing::PublishingAnswer::Kind;
            // True when the press can no longer speak for this answer: the send was kept earlier,
            // the press is over, or it never waited for this subscription. One created during a
            // pause and asked after the press was reported is such a case, and its refusal gets a
            // notice of its own.
            const bool told_later = sent->second.kept || !publishing_press || !publishing_press->waiting.contains(key);
            if (!told_later) publishing_press->answered(key, *answer);
            // A kept send stays on record, marked so that the press is not told of it twice and
            // the quarter-second polling stops counting it. Its final answer may still arrive
            // later.
            if (answer->kind == Kind::Kept) {
              sent->second.kept = true;
            } else {
              if (answer->kind == Kind::Refused && told_later) {
                later_refusals.push_back(publishing::refusal_notice(subscription_name_of(r.conn, sub.sub),
                                                                    sent->second.enabled, answer->why));
              }
              // Erased last, because the refusal notice above still reads the entry through the
              // same iterator.
              publishing_sent.erase(sent);
            }
          }
        }
        // With publishing on and no new press only answers are collected. Resume commands
        // therefore go out just in the run that sees the switch change.
        if (!changed && nav.publishing) continue;
        // Queues the command and records it as sent. publishing_press may be dereferenced when
        // changed is true: the code gets here only in a live run, and such a run has just created
        // the press at the top of the step.
        const auto ask = [&] {
          commands.push_back(opc_engine::cmd::SetPublishing{r.conn, sub.sub, nav.publishing});
          publishing_sent[key] = {sent_at, nav.publishing};
          if (changed) publishing_press->waiting[key] = subscription_name_of(r.conn, sub.sub);
        };
        if (nav.publishing) {
          if (!sub.publishing_enabled) ask();
        } else if (sub.publishing_enabled) {
          // The insert succeeds once, so a subscription that goes on showing as publishing while
          // its command is under way is not asked again on every run.
          if (stop_requests.insert(key).second) ask();
        } else {
          // Once it is seen stopped the request is forgotten. Should the subscription start
          // publishing again during the same pause, it is asked again.
          stop_requests.erase(key);
        }
      }
    }
  }
  for (auto& c : commands) (void)send(std::move(c));
  if (publishing_press) {
    // Gone or no longer active since: nothing to say of it.
    std::erase_if(publishing_press->waiting, [&](const auto& w) { return !seen.contains(w.first); });
    // The press is kept until press_notice has something to say and is then dropped, so one press
    // gives at most one notice here.
    if (auto n = publishing::press_notice(*publishing_press, now())) {
      show_notice(n->title, n->detail, n->glyph);
      publishing_press.reset();
    }
  }
  // Shown after the notice of the press. There is a single toast and each notice replaces the one
  // before, so the last refusal is what stays on screen.
  for (auto& n : later_refusals) show_notice(n.title, n.detail, n.glyph);
  // A kept send waits for the record to change, which wakes the window itself.
  const bool answer_due = publishing_press || std::any_of(publishing_sent.begin(), publishing_sent.end(),
                                                          [](const auto& s) { return !s.second.kept; });
  // Asks for another frame in a quarter of a second, since an answer that never changes the
  // records would otherwise leave the window asleep.
  if (answer_due) repaint_after(0.25);
}

// Finds the server key through the view that holds the connection. In a fixture run, or for a
// connection without a view, the key stays empty and subscription_name has to name the
// subscription from its id. The key is a view into the list of views and is not kept beyond this
// call.
std::string App::subscription_name_of(opc_engine::ConnId conn, opc_engine::SubId sub) const {
  std::string_view key;
  if (live) {
    for (const auto& v : live->views) {
      if (v.conn == conn) key = v.key;
    }
  }
  return subscription_name(servers, key, sub);
}

// Raises a certificate prompt when none is open and keeps the open one in step with the engine's
// record. There is one prompt at a time, so a second waiting connection gets its turn after the
// first prompt has been closed.
void App::trust_prompt_step() {
  if (!engine_running() || !live->shared) return;
  std::shared_lock lock(live->shared->mutex);
  if (!trust_prompt) {
    trust_prompt = raise_trust_prompt(live->shared->records, prompted_certificates);
    if (trust_prompt) {
      // The prompt starts from a connection id. The view gives the key of the saved connection
      // behind it, which the memo and the credentials shortcut need later.
      for (const auto& v : live->views) {
        if (v.conn == trust_prompt->connection) trust_prompt->profile_id = v.key;
      }
      // A connection made as a test is found by its id in test_connections. The profile noted
      // there replaces the one taken from the view.
      if (auto t = test_connections.find(trust_prompt->connection.value); t != test_connections.end()) {
        trust_prompt->is_test = true;
        trust_prompt->profile_id = t->second;
      }
    }
  }
  if (!trust_prompt) return;
  // The record may be gone when the connection was forgotten in the meantime. A missing record
  // never counts as a written certificate below.
  const auto* record = live->shared->find_record(trust_prompt->connection);
  take_refused_decision(*trust_prompt, record, live->shared->errors);
  refresh_status_lines(*trust_prompt, record);
  // The engine leaves the waiting state only once the certificate is written.
  const bool written = trust_prompt->trust_mode == TrustMode::Permanent && record &&
                       record->state != opc_engine::ConnState::AwaitingTrust;
  // record_trust_memo saves the workspace, which is file work, so the lock on the engine's records
  // is let go before it.
  lock.unlock();
  if (written && trust_prompt->memo_pending) record_trust_memo(*trust_prompt);
  // After a decision the step asks for a frame every quarter of a second until the prompt is
  // finished, so that refusals and status lines show up without any input from the user.
  if (trust_prompt->trust_mode != TrustMode::None && !trust_prompt->finished) repaint_after(0.25);
}

// Notes on the saved connection which certificate was accepted and on what day. The pending flag
// is cleared before anything else, so a failed save is reported once and not tried again on every
// frame.
void App::record_trust_memo(TrustPrompt& p) {
  p.memo_pending = false;
  if (!p.profile_id) return;
  for (auto& profile : store.profiles) {
    if (profile.id != *p.profile_id) continue;
    profile.last_trusted_thumbprint = p.thumbprint;
    // The today function, when one is set, takes the place of the clock; without it the UTC date
    // is used.
    profile.last_trusted_on = today ? today() : utc_today();
    // The engine trusts the certificate either way; only the memo would be lost.
    if (auto saved = store.save(); !saved) notify_failure("The workspace was not saved", saved.error());
  }
}

// Carries out the button pressed in the certificate prompt. The two trust choices leave the prompt
// open and wait for the engine, which trust_prompt_step then follows; the other choices close it.
// p refers into trust_prompt, so it must not be used after a reset.
void App::apply_trust_choice(TrustChoice choice) {
  if (!trust_prompt) return;
  TrustPrompt& p = *trust_prompt;
  switch (choice) {
    case TrustChoice::TrustPermanently:
    case TrustChoice::TrustForSession: {
      if (!engine_running()) return;  // the prompt stays
      const bool permanent = choice == TrustChoice::TrustPermanently;
      (void)send(opc_engine::cmd::TrustCertificate{p.connection, permanent});
      // The whole decision is set anew, with a refusal from an earlier attempt cleared, so that a
      // second try starts without leftovers of the first.
      p.trust_mode = permanent ? TrustMode::Permanent : TrustMode::Session;
      p.finished = false;
      p.decided_at = now();
      p.refusal.reset();
      // For a test the accepted thumbprint is also kept under the connection id, and only for the
      // permanent choice.
      if (permanent && p.is_test) test_trust[p.connection.value] = p.thumbprint;
      // The memo waits for the engine: a certificate it could not write is not trusted.
      p.memo_pending = permanent && p.profile_id.has_value();
      return;
    }
    case TrustChoice::Reject:
      if (engine_running()) {
        // A test is ended with a plain disconnect and no rejection is sent, so the certificate is
        // not put among the rejected ones because of a trial.
        if (p.is_test) {
          (void)send(opc_engine::cmd::Disconnect{p.connection});
          show_notice("Test stopped", "The certificate was not trusted; nothing was written", glyph(0xE200));
        } else {
          (void)send(opc_engine::cmd::RejectCertificate{p.connection});
          show_notice("Certificate rejected", "Kept in pki/rejected; no session opened", glyph(0xE200));
        }
      }
      trust_prompt.reset();
      return;
    case TrustChoice::Close:
      // A test cannot go on without the answer it waits for, and nothing would ask again: a
      // review closed before a decision stops the test, as Reject does. A connection keeps
      // waiting instead; its Review badge opens the review again.
      if (p.is_test && p.trust_mode == TrustMode::None && engine_running()) {
        (void)send(opc_engine::cmd::Disconnect{p.connection});
        show_notice("Test stopped", "The certificate was not trusted; nothing was written", glyph(0xE200));
      }
      trust_prompt.reset();
      return;
    case TrustChoice::FixCredentials:
      // Opens the same dialog section that a missing password opens. The action takes its own copy
      // of the profile id before the reset destroys the prompt that p refers to.
      if (p.profile_id) queue(action::EditConnection{*p.profile_id, 2});
      trust_prompt.reset();
      return;
  }
}

// The name of the saved connection, or the key itself when none is saved under it. The bench
// connection without a profile is therefore shown as sim.
std::string App::display_name(const std::string& key) const {
  for (const auto& p : store.profiles) {
    if (p.id == key) return p.name;
  }
  return key;
}

namespace {

// What the server list shows of the engine's records, folded into one number. Values are not in
// it: a new value alone leaves the list, and the palette entries made from it, as they are. Item
// names and nodes are compared with the ones seen last rather than hashed on every revision.
std::uint64_t shown_fingerprint(LivePart& live, const opc_engine::EngineShared& shared) {
  // Only connections that have a view are folded in, the same ones refresh_server_list copies.
  // Whatever the list starts to show has to be added here too, or a change of it alone will not
  // cause a rebuild.
  std::uint64_t h = 1469598103934665603ull;
  // Exclusive or followed by a multiplication makes the result depend on the order, so the same
  // two numbers swapped between fields give another result. The product wraps around, which is
  // defined for unsigned numbers.
  const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  const auto text = [&mix](std::string_view t) { mix(std::hash<std::string_view>{}(t)); };
  // Takes the bit pattern of the double, so no rounding hides a small change.
  const auto real = [&mix](double d) { mix(std::bit_cast<std::uint64_t>(d)); };
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& v : live.views) {
    mix(v.conn.value);
    const auto* r = shared.find_record(v.conn);
    // Whether there is a record is mixed in even when there is none, so a record that appears or
    // goes changes the number.
    mix(r ? 1 : 0);
    if (!r) continue;
    mix(static_cast<std::uint64_t>(r->state));
    mix(r->status);
    mix(static_cast<std::uint64_t>(r->mode));
    mix(static_cast<std::uint64_t>(r->policy));
    mix(r->namespaces.size());
    // Presence goes in ahead of the value, which tells a reading that is absent from one that is
    // zero. The optional fields below follow the same pattern.
    mix(r->last_read_ms.has_value());
    if (r->last_read_ms) real(*r->last_read_ms);
    mix(r->user.has_value());
    if (r->user) text(*r->user);
    mix(r->event_subscriptions.size());
    mix(r->conditions.unacked());
    text(r->endpoint_url);
    // The count goes in before the texts, so the end of this list cannot be mistaken for the start
    // of what follows it.
    mix(r->adjustments.size());
    for (const auto& a : r->adjustments) text(a);
    mix(r->subscriptions.size());
    for (const auto& sub : r->subscriptions) {
      mix(sub.sub.value);
      real(sub.requested_publishing_ms);
      mix(sub.revised_publishing_ms.has_value());
      if (sub.revised_publishing_ms) real(*sub.revised_publishing_ms);
      mix(sub.items.size());
      const std::pair key{r->conn.value, sub.sub.value};
      seen.insert(key);
      auto& known = live.shown_items[key];
      if (known.size() != sub.items.size()) {
        known.resize(sub.items.size());
        // shown_names is a counter that stands in for the names. When one of three items is
        // renamed it goes from, say, 7 to 8, and since it is mixed in at the end the whole number
        // changes without any name being hashed.
        ++live.shown_names;
      }
      for (std::size_t i = 0; i < sub.items.size(); ++i) {
        const auto& item = sub.items[i];
        auto& k = known[i];
        // The handle is compared as well, so an item replaced by another with the same name and
        // node is still noticed.
        if (k.handle != item.handle || k.name != item.display_name || !(k.node == item.node)) {
          k = LivePart::ShownItem{item.handle, item.display_name, item.node};
          ++live.shown_names;
        }
        // The status of the last value counts although the value does not: an item that turns bad
        // changes the list, a new reading does not. No status is folded in as 0.
        mix(item.last_value.status ? item.last_value.status->code : 0);
      }
    }
  }
  // Drops what was remembered for subscriptions that are gone. Without it the map would grow with
  // every reconnect, and a later subscription under the same ids would be compared with items it
  // never had.
  std::erase_if(live.shown_items, [&](const auto& e) { return !seen.contains(e.first); });
  mix(live.shown_names);
  mix(shared.own_certificate.has_value());
  if (shared.own_certificate) text(shared.own_certificate->thumbprint);
  return h;
}

}  // namespace

// Rebuilds the server list when something it shows has changed. The first gate compares the
// engine's revision and the shell's own change count; the second compares the fingerprint. Code
// that alters views, profiles or other input on the shell's side has to raise live->changes, or
// the rebuild is skipped.
void App::refresh_server_list() {
  if (!live) return;
  std::uint64_t revision = 0;
  std::uint64_t shown = 0;
  std::vector<opc_engine::ConnectionRecord> records;
  std::vector<std::size_t> unacked;  // by record
  std::optional<opc_engine::CertificateSummary> own;
  if (live->shared) {
    std::shared_lock lock(live->shared->mutex);
    revision = live->shared->revision;
    if (live->built && live->built->first == revision && live->built->second == live->changes) return;
    shown = shown_fingerprint(*live, *live->shared);
    // A new value moves the revision, say from 40 to 41, but leaves the fingerprint alone. The
    // list is kept and 41 is noted, so the next call leaves at the cheap first gate. The key must
    // be formed here exactly as in the set_servers call at the end.
    if (live->built && live->built->second == live->changes && servers.change_key == shown * 1000003 + live->changes) {
      live->built->first = revision;
      return;
    }
    for (const auto& v : live->views) {
      if (const auto* r = live->shared->find_record(v.conn)) {
        // Copied field by field, because a whole record would take every stored value and timeline
        // along while the lock is held.
        opc_engine::ConnectionRecord copy;
        copy.conn = r->conn;
        copy.state = r->state;
        copy.endpoint_url = r->endpoint_url;
        copy.policy = r->policy;
        copy.mode = r->mode;
        copy.user = r->user;
        copy.namespaces = r->namespaces;
        copy.trust_review = r->trust_review;
        copy.explanation = r->explanation;
        copy.last_error = r->last_error;
        copy.adjustments = r->adjustments;
        copy.last_read_ms = r->last_read_ms;
        copy.status = r->status;
        copy.event_subscriptions = r->event_subscriptions;
        copy.since = r->since;
        // The rows count the conditions not acknowledged; nothing else of them is read, and
        // the stand-ins that carry the count are made once the lock is let go.
        unacked.push_back(r->conditions.unacked());
        // What the list shows of the subscriptions; their values and timelines stay behind.
        for (const auto& sub : r->subscriptions) {
          // Each subscription and item starts empty and gets the listed fields only. A field that
          // the list is to show has to be copied here as well, or it will read as its default.
          auto& s = copy.subscriptions.emplace_back();
          s.sub = sub.sub;
          s.requested_publishing_ms = sub.requested_publishing_ms;
          s.revised_publishing_ms = sub.revised_publishing_ms;
          for (const auto& item : sub.items) {
            auto& i = s.items.emplace_back();
            i.handle = item.handle;
            i.node = item.node;
            i.display_name = item.display_name;
            i.last_value.status = item.last_value.status;
            i.last_value.source_timestamp = item.last_value.source_timestamp;
            i.last_value.server_timestamp = item.last_value.server_timestamp;
            i.sampling_ms = item.sampling_ms;
            i.revised = item.revised;
          }
        }
        // Pushed once for each count added to unacked, so the same index means the same connection
        // in both vectors.
        records.push_back(std::move(copy));
      }
    }
    own = live->shared->own_certificate;
  } else if (live->built && live->built->second == live->changes) {
    // Without an engine block there is no revision to compare, so the shell's change count alone
    // decides.
    return;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].conditions.set_limit(std::max<std::size_t>(unacked[i], 1));
    for (std::size_t n = 0; n < unacked[i]; ++n) {
      opc_engine::ConditionRecord stand_in;
      stand_in.condition_id = opc_core::NodeId{0, static_cast<std::uint32_t>(n)};
      stand_in.acked = opc_engine::TriState::False;
      records[i].conditions.put(std::move(stand_in));
    }
  }
  // Records what this list was built from, which the two gates compare at the next call. The
  // revision is the one read under the lock, so an engine change made since then is still seen as
  // new.
  live->built = std::pair{revision, live->changes};
  std::vector<ConnectionView> views = live->views;
  set_servers(
      live_server_list(live->model_cache, store, views, records, own, shown * 1000003 + live->changes, live->kept));
}

// Takes the answers of the secret store for connections that wait on a password or passphrase. A
// ready profile goes to the engine, a missing secret opens the edit dialog, and any other answer
// becomes a notice.
void App::collect_pending_connects() {
  if (!engine_running()) return;
  std::vector<PendingConnect> waiting;
  for (auto& p : live->pending) {
    auto answer = p.reply.try_take();
    // No answer yet and the task still running: the entry goes back to wait. A task that ended
    // without an answer falls through and is treated as a failure.
    if (!answer && !p.reply.closed_without_answer()) {
      waiting.push_back(std::move(p));
      continue;
    }
    ++live->changes;
    if (answer) {
      if (auto* profile = std::get_if<opc_engine::ConnectionProfile>(&*answer)) {
        (void)send(opc_engine::cmd::Connect{p.conn, std::move(*profile)});
        // The view was added when the secret was asked for and stays, since the engine now opens
        // the session under the same connection id.
        continue;
      }
    }
    // No session will come of this attempt, so the view that was put up in advance is taken away
    // again.
    std::erase_if(live->views, [&](const ConnectionView& v) { return v.conn == p.conn; });
    if (answer && std::holds_alternative<store::SecretMissing>(*answer)) {
      edit_connection(p.key, 2, fmt::format("Enter the password for {}. It is not saved on this computer.",
                                            display_name(p.key)));
      continue;
    }
    // A profile and a missing secret have both been dealt with above, so an answer that reaches
    // this point is the text of the failure.
    const std::string why =
        answer ? std::get<std::string>(*answer) : std::string(kBackgroundWorkFailed);
    live->notices.push_back(
        {"Could not connect", fmt::format("{}: {}", display_name(p.key), why), glyph(glyphs::kCannotOpen)});
  }
  // Replaced only after the loop, which walks the old list and moves entries out of it.
  live->pending = std::move(waiting);
}

// Takes the result of the bench simulator's start, once. On success the simulator is attached to
// the engine before the overview connects to it; on failure the reason stays in bench.error.
void App::collect_bench_start() {
  if (!engine_running() || !live->bench.start) return;
  auto& bench = live->bench;
  auto report = bench.start->try_take();
  if (!report && !bench.start->closed_without_answer()) return;
  // Dropping the reply makes later calls return at the first test, so the start is reported a
  // single time.
  bench.start.reset();
  if (!report) {
    bench.error = store::bench_start_failure("the simulator's start-up task ended");
  } else if (!*report) {
    bench.error = store::bench_start_failure(report->error());
  } else {
    bench.control = (*report)->control;
    bench.context = (*report)->context;
    bench.endpoint = (*report)->url;
  }
  if (bench.control) {
    (void)send(opc_engine::cmd::AttachSimulator{opc_engine::SimControl{bench.endpoint.value_or(""), bench.control}});
    bench.attached = bench.control;
  }
  ++live->changes;
  if (bench.endpoint) (void)open_bench_overview();
}

// Connects to the bench simulator under the key sim. Nothing is returned when the connection was
// opened or is already there, otherwise the reason why it could not be.
std::optional<std::string> App::open_bench_overview() {
  if (!engine_running()) return std::string("The engine is not running.");
  if (const auto* v = live->view("sim")) {
    // Counts as over unless a record says otherwise, so a view without a record is opened again.
    // connect_server decides the other way and leaves such a view alone.
    bool over = true;
    if (live->shared) {
      std::shared_lock lock(live->shared->mutex);
      const auto* r = live->shared->find_record(v->conn);
      over = !r || r->state == opc_engine::ConnState::Failed || r->state == opc_engine::ConnState::Closed;
    }
    if (!over) return std::nullopt;
  }
  if (!live->bench.endpoint) return std::string("The bench simulator is not up.");
  // A view whose session failed or closed keeps its ConnId for the new session.
  opc_engine::ConnId conn;
  if (const auto* v = live->view("sim")) {
    // The id is copied and the session's subscriptions are kept before the erase, because v points
    // into the list that the erase changes.
    conn = v->conn;
    keep_what_the_session_held(*live, *v);
    std::erase_if(live->views, [](const ConnectionView& view) { return view.key == "sim"; });
  } else {
    conn = live->next_conn();
  }
  auto profile = store::bench_connection_profile(*live->bench.endpoint, live->bench.secure, live->bench.operator_password);
  (void)send(opc_engine::cmd::Connect{conn, std::move(profile)});
  ConnectionView view{"sim", conn};
  view.guard = live->bench.guard;
  // These watch lists are only planned here. subscribe_planned turns them into subscriptions when
  // the engine reports the session as connected.
  view.planned = store::bench_overview_watch_lists();
  live->views.push_back(std::move(view));
  ++live->changes;
  return std::nullopt;
}

// Brings the engine's latest records into each view. One time is used for all of them, and a view
// that reports a change raises the change count, which makes refresh_server_list look again.
void App::merge_engine_state() {
  if (!engine_running() || !live->shared) return;
  const auto t = now();
  std::shared_lock lock(live->shared->mutex);
  for (auto& v : live->views) {
    if (merge_engine_snapshots(v, *live, *live->shared, t)) ++live->changes;
  }
}

// Creates the subscriptions a freshly connected session should hold: the planned watch lists and
// those kept from an earlier session. Views that are ready are picked under the lock and the
// commands go out after it.
void App::subscribe_planned() {
  if (!engine_running() || !live->shared) return;
  // True when a subscription was kept for this server and this view has not asked for it yet.
  // kept_asked belongs to the view, so a new view asks for all of them again.
  const auto unasked = [&](const ConnectionView& v) {
    const auto kept = live->kept.find(v.key);
    if (kept == live->kept.end()) return false;
    return std::any_of(kept->second.begin(), kept->second.end(),
                       [&](const KeptSubscription& k) { return !v.kept_asked.contains(k.request.sub.value); });
  };
  // Pointers into live->views. They hold because nothing below adds or removes a view; a change
  // that does must gather keys instead.
  std::vector<ConnectionView*> ready;
  {
    std::shared_lock lock(live->shared->mutex);
    for (auto& v : live->views) {
      if ((v.planned_sent || v.planned.empty()) && !unasked(v)) continue;
      const auto* r = live->shared->find_record(v.conn);
      if (r && r->state == opc_engine::ConnState::Connected) ready.push_back(&v);
    }
  }
  for (auto* v : ready) {
    ++live->changes;
    // The planned subscriptions first, then what the user subscribed on the connection before: a
    // new session holds them, and the explorer lists them, in the order the first one did.
    if (!v->planned_sent && !v->planned.empty()) {
      // Set before the sends, so that later runs do not create the same subscriptions again while
      // the engine is still working on them.
      v->planned_sent = true;
      // Both counters start at 1. The handle runs on across the lists: lists of three and two
      // items become subscriptions 1 and 2 with handles 1 to 3 and 4 to 5, so no handle repeats
      // within the connection.
      std::uint32_t sub = 0, handle = 0;
      for (const auto& list : v->planned) {
        opc_engine::cmd::CreateSubscription c;
        c.conn = v->conn;
        c.sub = opc_engine::SubId{++sub};
        c.publishing_ms = list.publishing_ms;
        for (const auto& item : list.items) {
          opc_engine::ItemRequest request;
          request.handle = opc_engine::ItemHandle{++handle};
          request.node = opc_core::NodeId{2, item.tag};
          request.display_name = item.display_name;
          // A negative sampling interval means the item follows its list. In a list published
          // every 500 ms an item with -1 is sampled every 500 ms, while 0 is passed on as 0.
          request.sampling_ms = item.sampling_ms < 0 ? list.publishing_ms : item.sampling_ms;
          request.queue_size = item.queue_size;
          c.items.push_back(std::move(request));
        }
        (void)send(std::move(c));
      }
    }
    for (auto& c : kept_to_ask(*live, *v)) {
      // Carries over which watch list the subscription came from. It has to be done before the
      // send below moves the command and its id away.
      if (auto source = watch.sources.find({v->key, c.sub.value}); source != watch.sources.end()) {
        v->sources[c.sub.value] = source->second;
      }
      (void)send(std::move(c));
    }
  }
}

// Opens the edit dialog at the given section, with an optional message that says why. Fixture runs
// and keys without a saved profile get a notice instead, so the overlay is only ever set for a
// connection that can be saved.
void App::edit_connection(const std::string& key, std::uint8_t section, std::optional<std::string> message) {
  if (fixture()) {
    show_notice("Connections are not saved in a fixture run", "Start without OPC_LUMVAR_FIXTURE to edit one.",
                glyph(glyphs::kInfo));
    return;
  }
  const bool saved = std::any_of(store.profiles.begin(), store.profiles.end(), [&](const auto& p) { return p.id == key; });
  if (!saved) {
    show_notice("That connection is not saved", "The bench simulator is built in and cannot be edited.",
                glyph(glyphs::kInfo));
    return;
  }
  overlay = overlay::EditConnection{key, section, std::move(message)};
}

// Opens a connection by its key. The cases are told apart in turn: the built-in bench, a password
// known to be missing, a reason why nothing can start, an attempt already under way, an open
// session, and last a new session with or without a secret to fetch.
void App::connect_server(const std::string& key) {
  if (fixture()) return;
  // A profile saved under the id sim takes precedence. The bench is used only when there is none.
  if (key == "sim" && std::none_of(store.profiles.begin(), store.profiles.end(), [](const auto& p) { return p.id == "sim"; })) {
    nav.expanded.insert("c:sim");
    if (auto failure = open_bench_overview()) show_notice("Could not connect", *failure, glyph(glyphs::kCannotOpen));
    return;
  }
  const store::Profile* profile = nullptr;
  for (const auto& p : store.profiles) {
    // Points into store.profiles, so the profile list must not change before the last use below.
    if (p.id == key) profile = &p;
  }
  // The password is known to be absent, so the user is asked at once and no connection attempt is
  // made.
  if (profile && profile->password_missing && std::holds_alternative<store::login::UserName>(profile->login)) {
    edit_connection(key, 2,
                    fmt::format("Enter the password for {}. It did not come with the imported file: passwords stay "
                                "on the computer that saved them.",
                                profile->name));
    return;
  }
  std::optional<std::string> failure;
  if (!engine_running()) {
    // Only the first reason that applies is told, with the engine ahead of the others. Past this
    // chain the engine runs, and both the profile and the secret store exist, which the code below
    // relies on.
    failure = "The engine is not running.";
  } else if (!profile) {
    failure = key == "sim" ? "The bench simulator is not up." : "That connection is not saved.";
  } else if (!live->secrets) {
    failure = "The secret store is not available.";
  }
  if (failure) {
    show_notice("Could not connect", *failure, glyph(glyphs::kCannotOpen));
    return;
  }
  nav.expanded.insert("c:" + key);
  const bool pending = std::any_of(live->pending.begin(), live->pending.end(), [&](const auto& p) { return p.key == key; });
  // A second press while the secret is still being fetched must not start another attempt for the
  // same key.
  if (pending) return;
  if (const auto* v = live->view(key)) {
    // An open or opening connection stays as it is; a failed or closed one is opened afresh.
    bool over = false;
    if (live->shared) {
      std::shared_lock lock(live->shared->mutex);
      const auto* r = live->shared->find_record(v->conn);
      // No record means that the engine has not taken up the connect command yet. Such a
      // connection counts as opening and is left alone.
      over = r && (r->state == opc_engine::ConnState::Failed || r->state == opc_engine::ConnState::Closed);
    }
    if (!over) return;
    // Done while the view still exists, as subscribe_planned later asks the new session for what
    // is kept here.
    keep_what_the_session_held(*live, *v);
    // The new session takes a ConnId of its own; the ended one's record goes with its view.
    const auto ended = v->conn;
    // v points into this list and is not valid after the erase, hence the copy of its id for the
    // command that follows.
    std::erase_if(live->views, [&](const ConnectionView& view) { return view.key == key; });
    (void)send(opc_engine::cmd::ForgetConnection{ended});
  }
  const auto conn = live->next_conn();
  if (std::holds_alternative<store::login::Anonymous>(profile->login)) {
    // No secret to read: the engine gets the connection at once.
    auto ready = store::to_connection_profile(*profile, "", "");
    // The view is added only after the profile has been converted, so a failure here leaves no row
    // for a session that was never asked for.
    if (!ready) {
      show_notice("Could not connect", ready.error(), glyph(glyphs::kCannotOpen));
      return;
    }
    live->views.push_back({key, conn});
    ++live->changes;
    (void)send(opc_engine::cmd::Connect{conn, std::move(*ready)});
    return;
  }
  // A login by certificate needs the passphrase of its key; of the logins left at this point, any
  // other needs a password.
  const auto kind = std::holds_alternative<store::login::Certificate>(profile->login) ? store::SecretKind::KeyPassphrase
                                                                                      : store::SecretKind::Password;
  // Calling an empty std::function throws, so a function that does nothing takes its place when no
  // repaint was set.
  auto repaint = live->repaint ? live->repaint : [] {};
  // The pending entry and the view share one connection id. collect_pending_connects uses it to
  // connect when the secret arrives, or to take the view away when it does not.
  live->pending.push_back({key, conn, store::post_connect(*live->secrets, *profile, kind, std::move(repaint))});
  live->views.push_back({key, conn});
  ++live->changes;
}

// Drops an attempt that still waits for its secret, then asks the engine to close the session.
// Without the first step a late answer would open the connection after all. The view itself stays
// in the list.
void App::disconnect_server(const std::string& key) {
  if (!live) return;
  std::erase_if(live->pending, [&](const PendingConnect& p) { return p.key == key; });
  if (const auto* v = live->view(key)) (void)send(opc_engine::cmd::Disconnect{v->conn});
}

// Saves a copy of a connection under a new id. The secret is not copied, and neither is the memo
// about the certificate, so the copy starts without either.
void App::duplicate_connection(const std::string& key) {
  if (fixture()) return;
  auto it = std::find_if(store.profiles.begin(), store.profiles.end(), [&](const auto& p) { return p.id == key; });
  if (it == store.profiles.end()) return;
  store::Profile copy = *it;
  copy.name = fmt::format("{} copy", it->name);
  copy.id = store::unique_profile_id(store.profiles, copy.name);
  // With a user name login the copy is marked as lacking its password, which makes connect_server
  // ask for it before it tries.
  copy.password_missing = std::holds_alternative<store::login::UserName>(copy.login);
  copy.last_trusted_thumbprint.reset();
  copy.last_trusted_on.reset();
  // Kept aside because the profile is moved into the store by the next line.
  const std::string id = copy.id, name = copy.name;
  if (auto saved = store.upsert_profile(std::move(copy), {}); !saved) {
    show_notice("Could not duplicate", saved.error(), glyph(glyphs::kCannotOpen));
    return;
  }
  // live is there to dereference, since a fixture run has left at the top.
  ++live->changes;
  show_notice("Connection duplicated", name, glyph(glyphs::kCopied));
  // Queued and not called directly, so the row is revealed when the queue is next applied.
  queue(action::RevealConnection{id});
}

// Removes a connection with its session, kept subscriptions, secret, profile and tabs. A fixture
// run only loses the tabs, as the rest belongs to the live part.
void App::delete_connection(const std::string& key) {
  std::optional<std::string> save_failure;
  // Named as the explorer listed it, before the row goes.
  const ServerEntry* row = find_server(servers, key);
  const std::string name = row ? row->name : key;
  if (live) {
    // Drops a waiting attempt and closes the session first. The forget command below needs the id
    // from the view, so the view may only go after both.
    disconnect_server(key);
    if (const auto* v = live->view(key)) (void)send(opc_engine::cmd::ForgetConnection{v->conn});
    std::erase_if(live->views, [&](const ConnectionView& v) { return v.key == key; });
    live->kept.erase(key);
    ++live->changes;
    if (live->secrets) (void)store::post_forget(*live->secrets, key);
    const auto before = store.profiles.size();
    std::erase_if(store.profiles, [&](const store::Profile& p) { return p.id == key; });
    // The workspace is written only if a profile was really removed. The bench has none unless one
    // was saved under its id.
    if (store.profiles.size() != before) {
      if (auto saved = store.save(); !saved) save_failure = saved.error();
    }
  }
  std::erase_if(nav.tabs, [&](const Tab& t) { return tab_server(t) == std::optional<std::string_view>(key); });
  // Keeps the active index inside the shortened list: index 4 with three tabs left becomes 2, and
  // an empty list gives 0. Subtracting one from an empty list's size would wrap around.
  nav.active = nav.tabs.empty() ? 0 : std::min(nav.active, nav.tabs.size() - 1);
  show_notice("Connection deleted", name, glyph(glyphs::kDeleted));
  // The deletion holds only for this run unless the workspace is written: say so.
  if (save_failure) notify_failure("The workspace was not saved", *save_failure);
}

// Removes a site and moves its connections to Unsorted, counting them for the notice. The
// connections themselves are kept.
void App::delete_site(const std::string& site) {
  if (!live) return;
  std::size_t moved = 0;
  // Unsorted is where the connections of other sites end up, so the removal is skipped for it, in
  // whatever case it is written.
  if (!store::equal_ignoring_ascii_case(site, "Unsorted")) {
    for (auto& p : store.profiles) {
      if (p.site == site) {
        p.site = "Unsorted";
        ++moved;
      }
    }
    std::erase(store.sites, site);
    // Unsorted is added only when something moved there, so deleting an empty site does not create
    // another.
    if (moved) store.add_site("Unsorted");
    ++live->changes;
    if (auto saved = store.save(); !saved) {
      notify_failure("The workspace was not saved", saved.error());
      return;
    }
  }
  show_notice(fmt::format("Site {} deleted", site),
              moved == 0 ? std::string("It was empty")
                         : fmt::format("{} {} moved to Unsorted", moved, moved == 1 ? "connection" : "connections"),
              glyph(glyphs::kDeleted));
}

// Opens the rows that lead to a connection. The list is refreshed first so that a connection saved
// a moment ago is already in it.
void App::reveal_connection(const std::string& key) {
  refresh_server_list();
  if (const auto* s = find_server(servers, key)) {
    if (s->site < servers.sites.size()) nav.expanded.insert("s:" + servers.sites[s->site].id);
    nav.expanded.insert("c:" + key);
    return;
  }
  // When the list has no row for the key, the site's key is worked out from the saved profile, so
  // that the right rows are open once the row appears.
  for (const auto& p : store.profiles) {
    if (p.id != key) continue;
    nav.expanded.insert("s:" + store::site_slug(p.site));
    nav.expanded.insert("c:" + key);
  }
}

// Hands a command to the engine. True means that the engine accepted it, not that it has been
// carried out; the outcome shows later in the engine's records. Without a running engine the
// command is dropped and false returned.
bool App::send(opc_engine::Command c) {
  if (!engine_running()) return false;
  return !live->send(std::move(c)).has_value();
}

void App::apply_actions() {
  // The queue is swapped out before the walk. An action that queues another adds it to the emptied
  // member, where it waits for the next call and does not disturb this loop.
  std::vector<UiAction> taken;
  taken.swap(actions);
  for (auto& a : taken) apply(a);
}

void App::show_notice(std::string title, std::string detail, std::string glyph_text) {
  const auto& pal = dark ? ui_kit::Palette::DARK : ui_kit::Palette::LIGHT;
  // There is one toast. Starting from a fresh state clears whatever the previous notice had set,
  // including its colour and timing.
  toast = ToastState{};
  toast.phase = ToastState::Phase::Shown;
  toast.title = std::move(title);
  toast.detail = std::move(detail);
  toast.glyph = std::move(glyph_text);
  toast.colour = pal.text_muted;
  toast.shown_at = ui_time;
  // Asks for a frame at once, so that a notice raised outside of input handling does not wait for
  // the next event.
  if (desktop_) desktop_->repaint_after(0);
}

void App::notify_failure(std::string title, std::string detail) {
  show_notice(std::move(title), std::move(detail), glyph(glyphs::kFailure));
}

void App::show_outcome_notice(std::string title, std::string detail, std::string glyph_text, bool warning) {
  // Comes before the colours are set, because show_notice resets the toast and gives it the muted
  // colour.
  show_notice(std::move(title), std::move(detail), std::move(glyph_text));
  if (warning) {
    toast.colour = dark ? ui_kit::Color32::rgb(226, 180, 92) : ui_kit::Color32::rgb(163, 107, 0);
  } else {
    toast.colour = dark ? ui_kit::Color32::rgb(95, 184, 101) : ui_kit::Color32::rgb(63, 143, 70);
  }
}

// Shows the notices gathered during the frame, the shell's own first and the live part's after
// them. Each replaces the one before, so the last in this order remains. Both lists are emptied,
// so nothing is shown twice.
void App::show_queued_notices() {
  std::vector<Notice> taken;
  taken.swap(notices);
  if (live) {
    for (auto& n : live->notices) taken.push_back(std::move(n));
    live->notices.clear();
  }
  for (auto& n : taken) show_notice(std::move(n.title), std::move(n.detail), std::move(n.glyph));
}

// The one place here that replaces the server list. The palette entries are made from it, so they
// are refreshed along with it.
void App::set_servers(ServerList list) {
  servers = std::move(list);
  refresh_palette_entries();
}

// Rebuilds the command palette's entries when anything they depend on has changed. The key text
// joins all those inputs; an entry that starts to depend on something else needs it added to the
// key, or it will go stale.
void App::refresh_palette_entries() {
  std::string active_server;
  if (const Tab* t = nav.active_tab()) {
    // A tab may belong to a server that is no longer in the list. It then counts as no active
    // server, and the recording entry looks for another one.
    if (auto key = tab_server(*t); key && find_server(servers, *key)) active_server = std::string(*key);
  }
  const bool recording = wire.recordings.active.has_value();
  std::uint64_t trees = 0;
  // The sum moves when a browsed tree grows or is browsed again on another connection, which is
  // enough to notice the change without comparing trees.
  for (const auto& [k, c] : nav.space.caches) trees += c.revision + c.conn;
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}", servers.change_key, dark, nav.publishing, active_server, trees,
                                recording);
  if (palette_key_ == key) return;
  palette_key_ = std::move(key);

  chrome::PaletteInputs in{&servers, nav.publishing, dark, nullptr};
  // Gives the browsed nodes of a server, or null when it has not been browsed.
  in.nodes = [this](std::string_view key) -> const explore::NodeCache* {
    const auto it = nav.space.caches.find(key);
    return it == nav.space.caches.end() ? nullptr : it->second.cache.get();
  };
  chrome::PaletteContent content = chrome::command_palette_actions(in);
  std::vector<ui_kit::PaletteItem> items = std::move(content.items);
  std::vector<UiAction> acts = std::move(content.actions);
  // Items and actions are parallel lists: the entry at an index runs the action at the same index.
  // Adding through this one function keeps them in step.
  auto add = [&](ui_kit::PaletteItem item, UiAction a) {
    items.push_back(std::move(item));
    acts.push_back(std::move(a));
  };
  {
    // The server a recording would start on: the active tab's, else the first connected one.
    const ServerEntry* target = active_server.empty() ? nullptr : find_server(servers, active_server);
    // An active server that is not ready is passed over for the first ready one. If none is ready,
    // no recording entry is offered, though a running recording can still be stopped.
    if (!target || target->not_ready) {
      target = nullptr;
      for (const auto& s : servers.servers) {
        if (!s.not_ready) {
          target = &s;
          break;
        }
      }
    }
    if (recording) {
      add(ui_kit::PaletteItem::make("Actions", glyph(0xE345), "Stop recording", "Save the running recording"),
          action::ToggleRecording{});
    } else if (target) {
      add(ui_kit::PaletteItem::make("Actions", glyph(0xE345), fmt::format("Record {}", target->name),
                                    "Every notification and service call of this session"),
          action::ToggleServerRecording{target->key});
    }
  }
  add(ui_kit::PaletteItem::make("Actions", glyph(0xE24A), "Import / export connections\xE2\x80\xA6",
                                "Move saved connections through a file"),
      action::ImportExport{});
  add(ui_kit::PaletteItem::make("Actions", glyph(0xE0D9), "New site\xE2\x80\xA6", "Group connections in the explorer"),
      action::NewSite{});
  for (const auto& s : servers.servers) {
    add(ui_kit::PaletteItem::make("Pages", glyph(0xE1F5), "History of " + s.name, "HistoryRead, raw or processed"),
        action::OpenTab{tab::History{s.key}});
    add(ui_kit::PaletteItem::make("Pages", glyph(0xE059), "Alarms & events of " + s.name, "Conditions and the event log"),
        action::OpenTab{tab::Alarms{s.key}});
    auto item = ui_kit::PaletteItem::make("Servers", glyph(0xE24A), "Trace " + s.name, "Every message of this session");
    item.search_only = true;
    add(std::move(item), action::OpenTab{tab::Trace{s.key}});
  }
  // Both lists are replaced together, so no chosen entry can meet an action from the earlier set.
  palette.items = std::move(items);
  palette_actions = std::move(acts);
  // The browsed nodes the query finds come after these, found again for the new entries.
  nav.space.palette.base = palette.items.size();
  nav.space.palette.query.reset();
}

// Loads what a tab shows. The OpenTab action calls it before open_tab, even when the tab is open
// already. Kinds of tab not named here have nothing to load at this point.
void App::first_load(const Tab& t) {
  if (const auto* s = std::get_if<tab::Server>(&t)) {
    // The page's own read is the one whose values it shows: one read of the server per open.
    server::apply_read_server_info(*this, action::ReadServerInfo{s->server, false});
  } else if (const auto* n = std::get_if<tab::Node>(&t)) {
    node::apply_read_node(*this, action::ReadNode{n->server, n->node_text, false});
  } else if (const auto* w = std::get_if<tab::WatchList>(&t)) {
    // A list remembered earlier is not read from disk again, so the page shows it as it was when
    // it was opened.
    if (watch.recent.find(w->path)) return;
    // A file that does not read is not reported: the page shows it is not loaded.
    auto opened = watch::open_watch_list(w->path);
    if (!opened) return;
    watch.recent.remember(watch::RecentWatchList{w->path, std::move(opened->text), std::move(opened->list), std::nullopt});
    commit_recent_watch_lists();
  }
}

// Copies the recent paths into the settings and marks them to be saved. The change count is raised
// as well, so a live run builds its server list again.
void App::commit_recent_watch_lists() {
  if (live) ++live->changes;
  settings.recent_watch = watch.recent.paths;
  mark_settings_changed();
}

// Opens one subscription tab by itself, at most once per run. The flag is set only on success, so
// it may be called repeatedly until a subscription turns up, and a tab the user has closed since
// does not come back.
void App::open_first_subscription_tab() {
  if (!live || first_subscription_opened) return;
  for (const auto& s : servers.servers) {
    for (const auto& e : s.subscriptions) {
      if (e.skip) continue;
      open_tab(tab::Subscription{s.key, e.sub});
      first_subscription_opened = true;
      return;
    }
  }
}

// Activates an equal tab if there is one and adds the tab otherwise, so the list holds no two
// equal tabs.
void App::open_tab(Tab t) {
  auto it = std::find(nav.tabs.begin(), nav.tabs.end(), t);
  if (it != nav.tabs.end()) {
    nav.active = static_cast<std::size_t>(it - nav.tabs.begin());
  } else {
    nav.tabs.push_back(std::move(t));
    nav.active = nav.tabs.size() - 1;
  }
  reveal_active_server();
}

// The server of the active tab. For a tab without a server, or no tab at all, it is the last
// server that was active. The result is a view into the tabs or into current_server, so it must
// not outlive a change of either.
std::string_view NavState::on_server() const {
  if (const Tab* t = active_tab()) {
    if (const auto key = tab_server(*t)) return *key;
  }
  return current_server;
}

void App::reveal_active_server() {
  const Tab* t = nav.active_tab();
  if (!t) return;
  const auto key = tab_server(*t);
  if (!key) return;
  // Remembered before the lookup, so that on_server still answers for a server missing from the
  // list.
  nav.current_server = std::string(*key);
  const ServerEntry* s = find_server(servers, *key);
  if (!s) return;
  if (s->site < servers.sites.size()) nav.expanded.insert("s:" + servers.sites[s->site].id);
  nav.expanded.insert("c:" + s->key);
}

// Flips the switch and keeps the span of the pause: pausing starts a new one with an open end,
// resuming closes it. No command is sent from here.
void App::toggle_publishing() {
  nav.publishing = !nav.publishing;
  if (nav.publishing) {
    if (publishing_pause) publishing_pause->to = now();
  } else {
    publishing_pause = publishing::Pause{now(), std::nullopt};
  }
  // A live run tells the press once the engine reports what became of it (publishing_pause_step).
  if (live) return;
  if (nav.publishing) {
    show_notice("Publishing resumed", "The fixture has no session", glyph(glyphs::kResumed));
  } else {
    show_notice("Publishing paused (display only)", "The fixture has no session to ask", glyph(glyphs::kPaused));
  }
}

extern const std::string_view kLicenceNoticesDocument;

namespace {

// Gives the full name for the two identifiers it knows and returns any other unchanged, so a newly
// added licence shows up under its identifier.
std::string_view licence_name(std::string_view spdx) {
  if (spdx == "OFL-1.1") return "SIL Open Font License 1.1";
  if (spdx == "ISC") return "ISC License";
  return spdx;
}

// The first copyright statement of a licence text, without the copyright file's field name.
std::string copyright_of(std::string_view text) {
  // The search minds the case, so a line in capitals is not found. A text without the word gives
  // an empty cell in the table.
  const auto at = text.find("Copyright");
  if (at == std::string_view::npos) return "";
  std::string_view line = text.substr(at);
  line = line.substr(0, line.find('\n'));
  std::string out(line);
  if (out.starts_with("Copyright:")) out = "Copyright " + out.substr(out.find_first_not_of(' ', 10));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
  // Trailing blanks and the carriage return of a Windows line end are gone by now; either would
  // end up inside the table cell.
  return out;
}

}  // namespace

// The path of a font's licence text below the data folder: a component "Some Font" gives
// licenses/Some-Font.txt. The table links to it and open_licence_notices writes to it, so both
// must get it from here.
std::string font_licence_file(std::string_view component) {
  std::string name(component);
  std::replace(name.begin(), name.end(), ' ', '-');
  return "licenses/" + name + ".txt";
}

std::string licence_notices_text() {
  // The fonts and icons are compiled into the kit, which carries their notices; their texts go
  // beside the document, where the table's links lead.
  std::string fonts = "| What | Copyright | Licence | Text |\n|---|---|---|---|\n";
  for (const auto& l : ui_kit::font_licences()) {
    // The link leads to the whole relative path while its text is what follows the slash, the bare
    // file name.
    const std::string file = font_licence_file(l.component);
    fonts += fmt::format("| {} | {} | {} | [{}]({}) |\n", l.component, copyright_of(l.text), licence_name(l.licence),
                         file.substr(file.find('/') + 1), file);
  }
  fonts += "\nThe icon font serves the symbols; the text fonts fall back on each other for glyphs one lacks.";
  std::string out(kLicenceNoticesDocument);
  // The marker is seven characters long, which is the length replaced. Only its first occurrence
  // is filled in, and a document without it is returned as it is.
  if (const auto at = out.find("@FONTS@"); at != std::string::npos) out.replace(at, 7, fonts);
  return out;
}

namespace {

// Writes the file unless it already holds exactly these bytes.
std::optional<std::string> write_unless_same(const std::filesystem::path& path, std::string_view text) {
  // A file that cannot be read counts as different and is written. No result means success, in
  // both the untouched and the written case.
  if (const auto current = platform::read_file(path); current && *current == text) return std::nullopt;
  if (auto written = lumvar::replace_file(path, text, lumvar::FileAccess::Shared); !written) {
    return fmt::format("{} could not be written: {}", path.string(), written.error().message());
  }
  return std::nullopt;
}

}  // namespace

// Writes the licence texts and the notices into the data folder and opens the notices. The first
// failure ends it with a notice, so the document is not opened while a text it links to could not
// be written.
void App::open_licence_notices() {
  auto fail = [this](std::string why) { notify_failure("The licences could not be opened", std::move(why)); };
  if (!data_dir) return fail("no data folder on this system");
  // The folder has to exist before the font texts are written into it.
  if (auto made = lumvar::make_private_folders(*data_dir / "licenses"); !made) return fail(made.error().message());
  for (const auto& l : ui_kit::font_licences()) {
    if (auto err = write_unless_same(*data_dir / font_licence_file(l.component), l.text)) return fail(*err);
  }
  const auto path = *data_dir / "THIRD_PARTY_NOTICES.txt";
  if (auto err = write_unless_same(path, licence_notices_text())) return fail(*err);
  // Without a desktop the files are still written; there is just nothing to open them with.
  if (!desktop_) return;
  // The file is written even when nothing can show it: the notice says where, so the user can open it.
  if (auto err = desktop_->open_path(path)) fail(fmt::format("{}; the notices were written to {}", *err, path.string()));
}

// Shows a path in the system's file manager: a file is revealed in its folder, a folder is opened,
// and for a path that is gone the nearest folder above that still exists is opened. The checks use
// an error code, so a path that cannot be examined does not throw.
void App::reveal_path(const std::filesystem::path& p) {
  auto fail = [this](std::string why) { notify_failure("The folder could not be shown", std::move(why)); };
  if (!desktop_) return;
  std::error_code ec;
  std::optional<std::string> err;
  if (std::filesystem::is_regular_file(p, ec)) {
    err = desktop_->reveal_file(p);
  } else if (std::filesystem::is_directory(p, ec)) {
    err = desktop_->open_path(p);
  } else {
    std::optional<std::filesystem::path> folder;
    // For /a/b/c.dat with b deleted, /a/b is tried and then /a, which is opened.
    for (auto up = p.parent_path(); !up.empty(); up = up.parent_path()) {
      if (std::filesystem::is_directory(up, ec)) {
        folder = up;
        break;
      }
      // The parent of a root is the root itself, so without this the loop would never end when the
      // root is no folder.
      if (up == up.parent_path()) break;
    }
    if (!folder) return fail("no such folder");
    err = desktop_->open_path(*folder);
  }
  if (err) fail(*err);
}

// Runs one action. The visitor receives it as non-const so that branches can move its contents
// out, which means an applied action is spent and must not be applied again. A return inside a
// branch leaves the visitor only.
void App::apply(UiAction& a) {
  std::visit(
      [this](auto& act) {
        using T = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<T, action::OpenTab>) {
          // Loading comes first because it reads the tab, which the next line moves away.
          first_load(act.tab);
          open_tab(std::move(act.tab));
        } else if constexpr (std::is_same_v<T, action::OpenInChunkDecoder>) {
          decoder::load_text(wire.decoder, act.hex, decoder::kTyped);
          open_tab(tab::Decoder{});
        } else if constexpr (std::is_same_v<T, action::ToggleRecording>) {
          start_recording(*this, std::nullopt);
        } else if constexpr (std::is_same_v<T, action::ToggleServerRecording>) {
          start_recording(*this, act.server);
        } else if constexpr (std::is_same_v<T, action::SelectTab>) {
          // The index was chosen when the action was queued and the tabs may have changed since,
          // so it is checked here and in the branches that close tabs.
          if (act.index < nav.tabs.size()) {
            nav.active = static_cast<std::size_t>(act.index);
            reveal_active_server();
          }
        } else if constexpr (std::is_same_v<T, action::CloseTab>) {
          if (act.index < nav.tabs.size()) {
            nav.tabs.erase(nav.tabs.begin() + static_cast<std::ptrdiff_t>(act.index));
            // Keeps the same tab active where possible. With A, B and C open and C active, closing
            // A moves the index from 2 to 1, still C. Closing C also gives 1, now B. Closing B
            // while it is active leaves 1, where C has moved in.
            if ((act.index < nav.active || nav.active >= nav.tabs.size()) && nav.active > 0) --nav.active;
          }
        } else if constexpr (std::is_same_v<T, action::CloseOtherTabs>) {
          if (act.index < nav.tabs.size()) {
            // Copied out first, because replacing the list destroys the tab it comes from.
            Tab keep = nav.tabs[act.index];
            nav.tabs.assign(1, std::move(keep));
            nav.active = 0;
          }
        } else if constexpr (std::is_same_v<T, action::CloseAllTabs>) {
          nav.tabs.clear();
          nav.active = 0;
        } else if constexpr (std::is_same_v<T, action::ToggleExpanded>) {
          // The erase reports how many keys it removed. Zero means the row was closed, so the key
          // is inserted to open it.
          if (!nav.expanded.erase(act.key)) nav.expanded.insert(act.key);
        } else if constexpr (std::is_same_v<T, action::ToggleSideSection>) {
          const auto section = static_cast<SideSection>(act.section);
          // Choosing the section that is already showing closes the side panel; choosing another
          // switches to it and opens the panel.
          if (nav.side_section == section && nav.side_open) {
            nav.side_open = false;
          } else {
            nav.side_section = section;
            nav.side_open = true;
          }
        } else if constexpr (std::is_same_v<T, action::OpenPalette>) {
          palette.open_palette();
        } else if constexpr (std::is_same_v<T, action::ToggleTheme>) {
          dark = !dark;
          settings.dark = dark;
          if (desktop_) desktop_->set_dark(dark);
          mark_settings_changed();
        } else if constexpr (std::is_same_v<T, action::TogglePublishing>) {
          toggle_publishing();
        } else if constexpr (std::is_same_v<T, action::ItemsOp>) {
          items::apply_op(*this, act.op);
        } else if constexpr (std::is_same_v<T, action::SetNodeIdMode>) {
          nav.node_id_mode = act.mode;
        } else if constexpr (std::is_same_v<T, action::CopyText>) {
          if (desktop_) desktop_->set_clipboard(act.text);
          show_notice(fmt::format("{} copied", act.what), act.text, glyph(glyphs::kCopied));
        } else if constexpr (std::is_same_v<T, action::ShowAbout>) {
          overlay = overlay::About{};
        } else if constexpr (std::is_same_v<T, action::OpenLicenceNotices>) {
          open_licence_notices();
        } else if constexpr (std::is_same_v<T, action::OpenWebsite>) {
          if (!desktop_) return;
          if (auto err = desktop_->open_path(std::string(kWebsiteUrl))) notify_failure("The website could not be opened", *err);
        } else if constexpr (std::is_same_v<T, action::RevealPath>) {
          reveal_path(act.path);
        } else if constexpr (std::is_same_v<T, action::SetNavText>) {
          nav.nav_text = std::move(act.text);
        } else if constexpr (std::is_same_v<T, action::NewConnection>) {
          overlay = overlay::NewConnection{std::move(act.site)};
        } else if constexpr (std::is_same_v<T, action::SwitchSimFault>) {
          (void)send(opc_engine::cmd::SetSimFault{static_cast<opc_engine::SimFault>(act.fault), act.enabled});
        } else if constexpr (std::is_same_v<T, action::EditConnection>) {
          edit_connection(act.server, act.section, std::nullopt);
        } else if constexpr (std::is_same_v<T, action::ConnectServer>) {
          connect_server(act.server);
        } else if constexpr (std::is_same_v<T, action::DisconnectServer>) {
          disconnect_server(act.server);
        } else if constexpr (std::is_same_v<T, action::DuplicateConnection>) {
          duplicate_connection(act.server);
        } else if constexpr (std::is_same_v<T, action::AskDeleteConnection>) {
          const std::string name = live ? display_name(act.server) : act.server;
          std::string body =
              "The connection and its saved password are removed from this computer. The server and its "
              "certificates are not touched.";
          // The deletion ends the connection's recording: said before, not only in the notice after.
          if (const auto& rec = wire.recordings.active; rec && rec->key == act.server && !rec->stopping) {
            body += fmt::format(" The recording of it ({}) ends now and is saved.", rec->name);
          }
          // Nothing is deleted yet. The prompt carries the deletion as an action of its own, to be
          // run when the user confirms.
          overlay = overlay::ConfirmPrompt{fmt::format("Delete {}?", name), std::move(body), "Delete connection",
                                           action::DeleteConnection{act.server}};
        } else if constexpr (std::is_same_v<T, action::DeleteConnection>) {
          delete_connection(act.server);
        } else if constexpr (std::is_same_v<T, action::RevealConnection>) {
          reveal_connection(act.server);
        } else if constexpr (std::is_same_v<T, action::DeleteSite>) {
          delete_site(act.site);
        } else if constexpr (std::is_same_v<T, action::ShowAddressSpace> || std::is_same_v<T, action::ToggleNode> ||
                             std::is_same_v<T, action::SetSpaceSearch> || std::is_same_v<T, action::BrowseServer>) {
          explore::apply_space_action(*this, act);
        } else if constexpr (std::is_same_v<T, action::ReadNode>) {
          node::apply_read_node(*this, act);
        } else if constexpr (std::is_same_v<T, action::ReviewCertificate>) {
          review_certificate(act.server);
        } else if constexpr (std::is_same_v<T, action::ReadServerInfo>) {
          server::apply_read_server_info(*this, act);
        } else if constexpr (std::is_same_v<T, action::RefreshServer>) {
          server::apply_read_server_info(*this, action::ReadServerInfo{act.server, act.force});
        } else if constexpr (std::is_same_v<T, action::NewSite>) {
          dialogs::open_site_prompt(*this, std::nullopt);
        } else if constexpr (std::is_same_v<T, action::RenameSite>) {
          dialogs::open_site_prompt(*this, act.site);
        } else if constexpr (std::is_same_v<T, action::OpenAddItems>) {
          dialogs::open_add_items(*this, act.server, act.sub);
        } else if constexpr (std::is_same_v<T, action::ImportExport>) {
          dialogs::open_transfer(*this);
        } else if constexpr (std::is_same_v<T, action::SubscribeWatchList>) {
          watch::subscribe_watch_list(*this, act.path, act.server);
        } else if constexpr (std::is_same_v<T, action::AddNodeToSubscription>) {
          node::apply_add_node(*this, act);
        } else if constexpr (std::is_same_v<T, action::OpenHistory>) {
          // The page is prepared before its tab is opened, so that it first appears with what the
          // action asked for.
          node::prepare_history_page(*this, act);
          open_tab(tab::History{act.server});
        } else if constexpr (std::is_same_v<T, action::ExportOwnCertificate>) {
          overlay = overlay::CertificateExport{std::make_shared<dialogs::CertificateExportDialog>()};
        }
      },
      a);
}

// Brings a server's certificate back for a decision. One that is waiting now has its prompt raised
// again; one rejected earlier has the rejection forgotten and the connection opened anew; anything
// else gives a notice.
void App::review_certificate(const std::string& key) {
  const ConnectionView* v = fixture() ? nullptr : live->view(key);
  bool waiting = false;
  std::optional<std::string> rejected;
  if (v && live->shared) {
    std::shared_lock lock(live->shared->mutex);
    if (const auto* r = live->shared->find_record(v->conn)) {
      waiting = r->state == opc_engine::ConnState::AwaitingTrust && r->trust_review;
      // Only a failure caused by an earlier rejection qualifies, and only with a known thumbprint,
      // since that is what the engine is asked to forget. The text is copied because the record
      // may not be read once the lock is gone.
      if (r->state == opc_engine::ConnState::Failed && r->explanation &&
          r->explanation->kind == opc_engine::FailureKind::RejectedEarlier && r->accepted_certificate &&
          !r->accepted_certificate->thumbprint.empty()) {
        rejected = r->accepted_certificate->thumbprint;
      }
    }
  }
  // Forgetting that it was shown raises the prompt again: on the next frame for a certificate
  // waiting now; after the new connect for a rejected one, which on a connection that keeps its
  // ConnId (the bench's) meets a certificate this connection was already asked about.
  const auto forget_prompted = [&] {
    std::erase_if(prompted_certificates, [&](const auto& p) { return p.first == v->conn.value; });
  };
  // waiting and rejected are set only where a view was found, so forget_prompted may use v in both
  // of these paths.
  if (waiting) {
    forget_prompted();
    // A prompt already open for this connection is dropped, so that a fresh one is raised without
    // an earlier decision in it.
    if (trust_prompt && trust_prompt->connection == v->conn) trust_prompt.reset();
    return;
  }
  if (!rejected) {
    show_notice("Nothing to review", "The server has no certificate waiting for a decision.", glyph(0xE0F9));
    return;
  }
  // A rejection stands until it is forgotten: every connect would fail at once. Forgetting it
  // and connecting again brings the certificate back to the review.
  if (!send(opc_engine::cmd::ForgetRejected{*rejected})) {
    notify_failure("Could not review the certificate", "The engine is not running.");
    return;
  }
  // Must come before connect_server, which may erase the view that v points to.
  forget_prompted();
  connect_server(key);
}

// Writes a small marker file that tells a waiting process the application has drawn. A failure is
// logged and nothing more.
void write_ready_file(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "ready";
  // Closed before the check, because buffered bytes may only fail to be written at this point.
  out.close();
  if (!out) {
    LUMVAR_WARN("opc_lumvar::smoke", fmt::format("the ready file was not written: {}", std::strerror(errno)),
                lumvar::log::field("path", path.string()));
  }
}

void App::end_of_frame(std::optional<float> side_width, std::optional<float> inspector_width) {
  // A flow that waits polls by asking for frames, and takes what it waited for after it has
  // drawn: the frame in which it stops asking drew the old state, so one more comes.
  if (repaint_asked_before_ && !repaint_asked_ && desktop_) desktop_->repaint_after(0);
  // Moves this frame's request into the memory of the previous one and clears it for the next. If
  // frame 5 asked and frame 6 did not, the test above asks for frame 7, and frame 7 asks for no
  // more.
  repaint_asked_before_ = std::exchange(repaint_asked_, false);
  constexpr float eps = 1.1920929e-7f;
  bool changed = false;
  // A panel that was not drawn passes no width and keeps its saved one. Differences up to eps
  // count as none, so rounding alone does not cause a save.
  if (inspector_width && std::fabs(*inspector_width - settings.inspector_width) > eps) {
    settings.inspector_width = *inspector_width;
    changed = true;
  }
  if (side_width && std::fabs(*side_width - settings.side_width) > eps) {
    settings.side_width = *side_width;
    changed = true;
  }
  if (changed) mark_settings_changed();
  // The saver decides when to write. If it wants to be called again later it returns the time
  // left, and a frame is asked for then, as an idle window would not call it.
  if (auto again = saver.tick(settings, now()); again && desktop_) {
    desktop_->repaint_after(std::chrono::duration<double>(*again).count());
  }
  if (ready_file) {
    const auto path = std::move(*ready_file);
    // Taking the path out does not empty the optional, so it is reset by hand. That makes the file
    // appear once, at the end of the first frame.
    ready_file.reset();
    write_ready_file(path);
  }
}

// Turns the result of the start-up into the live part of the options. It moves the bench and the
// store out of started, so the order of these steps matters.
void take_live_start(AppOptions& options, store::LiveStart& started, std::function<void()> repaint) {
  LivePart live;
  live.repaint = std::move(repaint);
  if (started.engine) {
    live.shared = started.engine->shared();
    // The functions keep a plain pointer to the engine that started holds. The engine must stay
    // where it is and outlive the application's last send and its stop on exit.
    live.send = [h = &*started.engine](opc_engine::Command c) { return h->send(std::move(c)); };
    live.stop_engine = [h = &*started.engine] { (void)h->stop(); };
  }
  if (started.bench) {
    // The report is fetched before the next line moves the bench away.
    live.bench.start = started.bench->start_report();
    live.bench.thread = std::move(started.bench);
  }
  live.bench.secure = started.bench_security;
  live.bench.operator_password = opc_engine::sim::operator_password_from_env();
  live.bench.guard = store::bench_guard_from_env();
  if (started.start_failure && started.engine) {
    // With the engine up, the failure is the simulator's.
    live.bench.error = *started.start_failure;
    live.notices.push_back({"The bench simulator", *started.start_failure, glyph(glyphs::kFailure)});
  } else if (started.start_failure) {
    live.notices.push_back({"The engine did not start", *started.start_failure, glyph(glyphs::kFailure)});
  }
  if (started.store.notice) {
    live.notices.push_back({"The workspace", *started.store.notice, glyph(glyphs::kInfo)});
  }
  // Taken while the store is still in started; after the move below there would be nothing
  // dependable to read.
  live.secrets = started.store.secrets;
  options.store = std::move(started.store);
  options.live = std::move(live);
}

// Keeps the height the user gave the inspector, or none. An equal value returns early, so calling
// this on every frame does not set off a save each time.
void App::keep_inspector_height(std::optional<float> height) {
  if (height == settings.inspector_height) return;
  settings.inspector_height = height;
  mark_settings_changed();
}

void App::on_exit() {
  // The saver normally waits for its tick, and there will be no further frame. Without the flush
  // the last changes would be lost.
  saver.flush(settings);
  // Secrets queued for saving are written before the process ends, within three seconds.
  if (live && live->secrets) (void)store::flush_and_wait(*live->secrets, std::chrono::seconds(3));
  // The sessions close while their servers still answer: the built-in simulator stops only with
  // the application, after this. The other way round every session to it would see its server
  // go, log it and start to connect again.
  if (live && live->stop_engine) live->stop_engine();
}

}  // namespace lumvar::app::shell

/*
 * Drives the shell's connection actions without a user interface: each test queues actions, runs
 * apply_actions and inspects the app state and the commands caught by a CommandSink. A connect may
 * take two stages. apply_actions adds a view and a pending entry while the secrets are read, and
 * collect_pending_connects later turns the answer into a Connect command or a notice. An app made
 * without a sink is a fixture run, in which connecting and editing behave differently. The last
 * test drives publishing_pause_step, which compares the shared engine records with the pause
 * switch.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lumvar/app/shell/glyph.hpp"
#include "shell_fakes.hpp"

namespace shell = lumvar::app::shell;
namespace action = shell::action;
namespace tab = shell::tab;
namespace cmd = opc_engine::cmd;

namespace {

// Frames until the pending connects are answered (bounded).
void settle_connects(shell::App& app) {
  // At most 500 rounds of 2 ms, so about a second of waiting. A reply that never comes therefore
  // ends in a failed assertion of the caller and not in a hanging test.
  for (int i = 0; i < 500 && !app.live->pending.empty(); ++i) {
    app.collect_pending_connects();
    // The list is checked again before sleeping, so the round that collects the last answer
    // returns at once.
    if (!app.live->pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// Follows one login from the queued action to the engine command, then checks that repeating the
// action is harmless and that an anonymous login skips the waiting stage.
TEST(ShellConnections, ConnectSendsConnectOnceTheSecretsAreRead) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  // A user-name login waits for its password from the secret worker.
  ASSERT_TRUE(app->live->secrets->store_secret("lab", {lumvar::app::store::SecretChange::set(
                                                          lumvar::app::store::SecretKind::Password, "pw")}));
  app->queue(action::ConnectServer{"lab"});
  app->queue(action::ConnectServer{"lab"});  // already pending: nothing more
  app->apply_actions();
  ASSERT_EQ(app->live->pending.size(), 1u);
  // The view exists before the password has been read. Its connection id is already fixed and has
  // to reappear in the Connect command below.
  ASSERT_EQ(app->live->views.size(), 1u);
  EXPECT_TRUE(app->nav.expanded.contains("c:lab"));
  settle_connects(*app);
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto* connect = std::get_if<cmd::Connect>(&sink->sent[0]);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->conn, app->live->views[0].conn);
  EXPECT_EQ(std::get<opc_engine::identity::UserName>(connect->profile.identity).password, "pw");
  // The id is copied out because connect points into sink->sent, which grows with the commands
  // that follow.
  const auto lab_conn = connect->conn;
  // An open or opening connection is not opened twice.
  app->queue(action::ConnectServer{"lab"});
  app->apply_actions();
  // The repeated connect must leave both traces untouched: no new pending entry and no second
  // command.
  EXPECT_TRUE(app->live->pending.empty());
  EXPECT_EQ(sink->sent.size(), 1u);

  app->queue(action::DisconnectServer{"lab"});
  app->apply_actions();
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(std::get<cmd::Disconnect>(sink->sent[1]).conn, lab_conn);

  // An anonymous login has no secret to wait for.
  app->queue(action::ConnectServer{"wtp"});
  app->apply_actions();
  // The command is there straight after apply_actions, without settle_connects, since nothing had
  // to be read first.
  ASSERT_EQ(sink->sent.size(), 3u);
  EXPECT_EQ(std::get<cmd::Connect>(sink->sent[2]).profile.endpoint_url, "opc.tcp://127.0.0.1:4840");
  EXPECT_NE(std::get<cmd::Connect>(sink->sent[2]).conn, lab_conn);
}

// A connect that cannot start has to tell the user why in a toast and leave nothing pending. The
// fixture app comes first: there the same action stays silent.
TEST(ShellConnections, ConnectRefusalsAreNotices) {
  shell::FakeDesktop d;
  auto fixture = shell::make_app(d);
  fixture->queue(action::ConnectServer{"wtp"});
  fixture->apply_actions();
  EXPECT_EQ(fixture->toast.phase, shell::ToastState::Phase::None);

  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  // "nowhere" is an unknown key, while "sim" is known but not running, so each gets its own reason
  // under the same title.
  const std::pair<const char*, const char*> cases[] = {{"nowhere", "That connection is not saved."},
                                                       {"sim", "The bench simulator is not up."}};
  for (const auto& [key, why] : cases) {
    app->queue(action::ConnectServer{key});
    app->apply_actions();
    EXPECT_EQ(app->toast.title, "Could not connect");
    EXPECT_EQ(app->toast.detail, why);
    EXPECT_EQ(app->toast.glyph, shell::glyph(shell::glyphs::kCannotOpen));
  }
  // "wtp" connects without trouble in the test above, so the missing send function is the only
  // reason left for this refusal.
  app->live->send = nullptr;  // the engine has gone
  app->queue(action::ConnectServer{"wtp"});
  app->apply_actions();
  EXPECT_EQ(app->toast.detail, "The engine is not running.");
  EXPECT_TRUE(app->live->pending.empty());
}

TEST(ShellConnections, AnImportedLoginWithoutItsPasswordOpensTheEditDialog) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  // Profile 1 is "lab". The flag alone diverts the connect to the dialog, before any secret is
  // requested.
  app->store.profiles[1].password_missing = true;
  app->queue(action::ConnectServer{"lab"});
  app->apply_actions();
  const auto* edit = std::get_if<shell::overlay::EditConnection>(&app->overlay);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->server, "lab");
  // Section 2 is also where the placeholder's "Fix credentials" button leads.
  EXPECT_EQ(edit->section, 2);
  EXPECT_EQ(edit->message, "Enter the password for Lab bench PLC. It did not come with the imported file: passwords "
                           "stay on the computer that saved them.");
  EXPECT_TRUE(app->live->pending.empty());
}

// The view is added when the connect starts, so a failed read has to take it away again; otherwise
// a connection that never opened would stay listed. The failure arrives after apply_actions has
// returned and is reported through live->notices.
TEST(ShellConnections, AFailedSecretReadRemovesTheViewAndNamesTheConnection) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink, /*secrets_fail=*/true);
  app->queue(action::ConnectServer{"lab"});
  app->apply_actions();
  settle_connects(*app);
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_TRUE(app->live->views.empty());
  ASSERT_EQ(app->live->notices.size(), 1u);
  EXPECT_EQ(app->live->notices[0].title, "Could not connect");
  // Only the prefix is compared, because the text after it comes from the secret store.
  EXPECT_TRUE(app->live->notices[0].detail.starts_with("Lab bench PLC: ")) << app->live->notices[0].detail;

  // A job that ends without answering, for a key no saved connection has.
  shell::PendingConnect orphan{"gone", {77}, {}};
  { auto dropped = orphan.reply.sender(); }
  // The view gets the same id, 77, as the pending entry, so its removal can be observed. The only
  // sender has been destroyed without sending, which must count as a failure and not as an answer
  // still to come. With no saved name available, the notice falls back to the key.
  app->live->views.push_back({"gone", {77}});
  app->live->pending.push_back(std::move(orphan));
  app->collect_pending_connects();
  EXPECT_EQ(app->live->notices.back().detail, "gone: The background work failed");
  EXPECT_TRUE(app->live->views.empty());
}

TEST(ShellConnections, OnlyAnsweredConnectsLeaveTheList) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  shell::PendingConnect first{"wtp", {1}, {}}, second{"lab", {2}, {}};
  // Holding this sender keeps the first request open. Without it the request would count as ended,
  // as in the orphan case of the test above, and would leave the list too.
  auto keep_open = first.reply.sender();
  opc_engine::ConnectionProfile profile;
  profile.endpoint_url = "opc.tcp://127.0.0.1:4841";
  // The temporary sender is gone after this statement, so an answer already sent must outlive its
  // sender.
  second.reply.sender().send(profile);
  app->live->pending.push_back(std::move(first));
  app->live->pending.push_back(std::move(second));
  app->collect_pending_connects();
  // The answered entry is the second one. Removing it must neither wait for the entry in front nor
  // take that entry along.
  ASSERT_EQ(app->live->pending.size(), 1u);
  EXPECT_EQ(app->live->pending[0].key, "wtp");
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(std::get<cmd::Connect>(sink->sent[0]).conn, opc_engine::ConnId{2});
}

TEST(ShellConnections, DuplicatesGetTheirOwnIdsAndAreRevealedOneFrameLater) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  // Starts with everything collapsed, so an expanded node found later can only come from the
  // reveal.
  app->nav.expanded.clear();
  app->queue(action::DuplicateConnection{"lab"});
  app->queue(action::DuplicateConnection{"lab"});
  app->apply_actions();
  // Two saved profiles plus two copies. Both copies may share a name because the id is what tells
  // them apart.
  ASSERT_EQ(app->store.profiles.size(), 4u);
  EXPECT_EQ(app->store.profiles[2].name, "Lab bench PLC copy");
  EXPECT_EQ(app->store.profiles[3].name, "Lab bench PLC copy");
  EXPECT_NE(app->store.profiles[2].id, app->store.profiles[3].id);
  EXPECT_TRUE(app->store.profiles[2].password_missing);  // secrets are not copied
  EXPECT_EQ(app->toast.title, "Connection duplicated");
  EXPECT_FALSE(app->nav.expanded.contains("c:" + app->store.profiles[2].id));
  // Each duplication queues a follow-up action while the list is being applied. Those two wait for
  // the next apply_actions, which is why the new node is still collapsed above.
  ASSERT_EQ(app->actions.size(), 2u);
  app->apply_actions();
  EXPECT_TRUE(app->nav.expanded.contains("c:" + app->store.profiles[3].id));
  // The site around the connection is expanded as well; its node key is in lower case although the
  // site is called "Packaging".
  EXPECT_TRUE(app->nav.expanded.contains("s:packaging"));
  EXPECT_EQ(app->servers.servers.size(), 4u);
}

// Asking only opens the prompt. The deletion travels inside on_confirm and takes effect once that
// action is queued and applied.
TEST(ShellConnections, DeletingAConnectionAsksFirstAndClosesItsTabs) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  app->queue(action::AskDeleteConnection{"lab"});
  app->apply_actions();
  auto* ask = std::get_if<shell::overlay::ConfirmPrompt>(&app->overlay);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title, "Delete Lab bench PLC?");
  EXPECT_EQ(ask->button, "Delete connection");
  ASSERT_TRUE(std::holds_alternative<action::DeleteConnection>(ask->on_confirm));

  // Two of the three tabs belong to "lab", one on each side of the decoder, and the active one is
  // among them. After the removal index 2 would point past the single remaining tab, so active has
  // to move to 0.
  app->nav.tabs = {tab::Server{"lab"}, tab::Decoder{}, tab::Trace{"lab"}};
  app->nav.active = 2;
  app->queue(ask->on_confirm);
  app->apply_actions();
  EXPECT_EQ(app->nav.tabs, std::vector<shell::Tab>{tab::Decoder{}});
  EXPECT_EQ(app->nav.active, 0u);
  EXPECT_EQ(app->store.profiles.size(), 1u);
  EXPECT_EQ(app->toast.title, "Connection deleted");
  // By now the profile has left the store, so its name has to be read before it is erased.
  EXPECT_EQ(app->toast.detail, "Lab bench PLC") << "the name the user gave it, not its id";
}

TEST(ShellConnections, AWorkspaceThatCannotBeSavedIsReported) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  // On Linux no folder can be created under /proc, not even by root, so saving fails whoever runs
  // the test.
  app->store.path = "/proc/lumvar-no-such-folder/workspace.json";
  app->queue(action::DeleteConnection{"lab"});
  app->apply_actions();
  // The save failure takes the place of the "Connection deleted" toast, so the user is not told of
  // a success that would be gone after a restart.
  EXPECT_EQ(app->toast.title, "The workspace was not saved");
  app->queue(action::DeleteSite{"Water treatment"});
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "The workspace was not saved");
}

// Deleting a site never deletes connections: its profile is moved, and "Unsorted" is added to the
// site list to receive it.
TEST(ShellConnections, DeletingASiteMovesItsConnectionsToUnsorted) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  app->queue(action::DeleteSite{"Packaging"});
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "Site Packaging deleted");
  EXPECT_EQ(app->toast.detail, "1 connection moved to Unsorted");
  EXPECT_EQ(app->store.profiles[1].site, "Unsorted");
  EXPECT_EQ(app->store.sites, (std::vector<std::string>{"Water treatment", "Unsorted"}));
  // Asking to delete "unsorted", in lower case, moves nothing: the toast counts no connection and
  // the profile keeps its site.
  app->queue(action::DeleteSite{"unsorted"});
  app->apply_actions();
  EXPECT_EQ(app->toast.detail, "It was empty");
  EXPECT_EQ(app->store.profiles[1].site, "Unsorted");
}

// Three outcomes of one action: a fixture run refuses even the saved "wtp", a normal run refuses
// "sim" because it has no saved profile, and a saved connection opens the dialog at the requested
// section.
TEST(ShellConnections, EditingNeedsASavedConnection) {
  shell::FakeDesktop d;
  auto fixture = shell::make_app(d);
  fixture->queue(action::EditConnection{"wtp", 0});
  fixture->apply_actions();
  EXPECT_EQ(fixture->toast.title, "Connections are not saved in a fixture run");
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  app->queue(action::EditConnection{"sim", 0});
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "That connection is not saved");
  app->queue(action::EditConnection{"wtp", 4});
  app->apply_actions();
  ASSERT_TRUE(std::holds_alternative<shell::overlay::EditConnection>(app->overlay));
  EXPECT_EQ(std::get<shell::overlay::EditConnection>(app->overlay).section, 4);
}

// Publishing commands are answered later, so the records may lag behind what was asked. The step
// has to remember which subscriptions it already asked, or it would repeat the command in every
// frame.
TEST(ShellConnections, PausedPublishingStopsEachActiveSubscriptionOnce) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  auto set_subs = [&](std::vector<std::pair<std::uint32_t, bool>> subs) {  // (sub, publishing enabled)
    // The records are shared state guarded by this mutex, so they are replaced under the lock, as
    // one whole list.
    std::unique_lock lock(app->live->shared->mutex);
    opc_engine::ConnectionRecord r;
    r.conn = {3};
    for (auto [id, enabled] : subs) {
      opc_engine::SubscriptionRecord s;
      s.sub = {id};
      s.state = opc_engine::LifecycleState::Active;
      s.publishing_enabled = enabled;
      r.subscriptions.push_back(std::move(s));
    }
    // Its state is left at the default. The id 99 appears in none of the expected lists below, so
    // any command for it fails the test.
    opc_engine::SubscriptionRecord pending;
    pending.sub = {99};
    r.subscriptions.push_back(std::move(pending));  // not active yet: left alone
    app->live->shared->records = {std::move(r)};
  };
  // Returns the publishing commands sent since the last call and empties the sink, so each check
  // sees one step only. Resumes are returned too, with true as the second value.
  auto stops = [&] {
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (const auto& c : sink->sent) {
      if (const auto* p = std::get_if<cmd::SetPublishing>(&c)) out.emplace_back(p->sub.value, p->enabled);
    }
    sink->sent.clear();
    return out;
  };
  set_subs({{1, true}, {2, true}});
  app->publishing_pause_step();
  EXPECT_TRUE(stops().empty());
  app->nav.publishing = false;
  app->publishing_pause_step();
  EXPECT_EQ(stops(), (std::vector<std::pair<std::uint32_t, bool>>{{1, false}, {2, false}}));
  app->publishing_pause_step();  // still reported enabled: not asked again
  EXPECT_TRUE(stops().empty());
  // Subscriptions 1 and 2 are now reported disabled, which confirms the earlier request; only 3
  // still needs a command.
  set_subs({{1, false}, {2, false}, {3, true}});  // a new one became active during the pause
  app->publishing_pause_step();
  EXPECT_EQ(stops(), (std::vector<std::pair<std::uint32_t, bool>>{{3, false}}));
  // The difference from the repeated step above is the disabled report in between. Once 1 has been
  // seen disabled, a later enabled report is a new event and not a late answer.
  set_subs({{1, true}, {2, false}, {3, false}});  // enabled again after it was disabled: asked again
  app->publishing_pause_step();
  EXPECT_EQ(stops(), (std::vector<std::pair<std::uint32_t, bool>>{{1, false}}));
  set_subs({{1, false}, {2, false}, {3, false}});
  app->nav.publishing = true;
  app->publishing_pause_step();
  // All three are resumed, including 3, which joined during the pause.
  EXPECT_EQ(stops(), (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, true}, {3, true}}));
  app->publishing_pause_step();  // resumed once, in the frame the pause ended
  EXPECT_TRUE(stops().empty());
}

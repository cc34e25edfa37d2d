// The connection dialog's steps against an App whose engine is a command sink: endpoint query,
// test session, save, with the engine's answers and records written by hand.
#include <gtest/gtest.h>

#include "lumvar/app/shell/dialogs/connection_dialog.hpp"
#include "lumvar/app/shell/dialogs/endpoints.hpp"
#include "shell_fakes.hpp"

namespace shell = lumvar::app::shell;
namespace d = lumvar::app::shell::dialogs;
namespace cmd = opc_engine::cmd;
using opc_engine::ConnState;

namespace {

// Each test calls connection_dialog_step by hand and plays the engine itself: commands the App
// sends pile up in sink->sent, and replies are written into app->live->shared for the next step to
// find. Nothing moves between steps unless the test does it, so the order of answer, clock change
// and step is part of what is tested.
struct Live : ::testing::Test {
  shell::FakeDesktop desktop;
  std::shared_ptr<shell::CommandSink> sink = std::make_shared<shell::CommandSink>();
  std::unique_ptr<shell::App> app = shell::make_app(desktop, sink);
  // One hour past the epoch, so the current time differs from a default-constructed time_point.
  d::Clock::time_point clock = d::Clock::time_point{} + std::chrono::hours(1);

  void SetUp() override {
    // The lambda reads the member on each call, so adding to clock moves the App's time at once.
    // It captures this, which is fine because the App is a member of the same fixture.
    app->now = [this] { return clock; };
    app->today = [] { return std::string("2026-12-14"); };
  }

  // The form gets just a name and an address. The endpoint check is left on; a test that wants no
  // query first sets skip_endpoint_check itself.
  d::ConnectionDialog new_dialog(std::string url = "opc.tcp://srv:4840") {
    auto dlg = d::new_connection_dialog_state(std::nullopt);
    dlg.form.name = "Press line";
    dlg.form.url = std::move(url);
    return dlg;
  }
  // Sets the button and runs one step, as a frame with a click would. The result is true while the
  // dialog stays open and false once it is done and may close.
  bool press(d::ConnectionDialog& dlg, d::PendingButton b) {
    dlg.pending_button = b;
    return d::connection_dialog_step(dlg, *app);
  }
  // Returns copies of the recorded commands of one type in the order they were sent, so back() is
  // the latest one and the result does not change when the sink grows.
  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& c : sink->sent) {
      if (const auto* v = std::get_if<T>(&c)) out.push_back(*v);
    }
    return out;
  }
  // The request id must be the one from the recorded GetEndpoints command, because the dialog
  // looks for the answer to its own request.
  void answer_endpoints(opc_engine::RequestId request, std::vector<opc_engine::EndpointOffer> offers,
                        std::string url = "opc.tcp://srv:4840") {
    opc_engine::EndpointsAnswer a;
    a.url = std::move(url);
    a.endpoints = std::move(offers);
    app->live->shared->store_answer(request, {0}, opc_engine::answer::Endpoints{a});
  }
  // Creates the record on the first call for a connection and overwrites it on later ones. Leaving
  // out the failure clears an earlier one. Policy and mode are fixed here, and the success text of
  // a finished test is compared with them.
  void set_state(opc_engine::ConnId conn, ConnState state, std::optional<opc_engine::ConnectFailure> why = {}) {
    // The lock covers both the lookup and the writes, and the record pointer is not kept after it
    // is released.
    std::unique_lock lock(app->live->shared->mutex);
    auto* r = app->live->shared->find_record(conn);
    if (!r) {
      app->live->shared->records.emplace_back();
      r = &app->live->shared->records.back();
      r->conn = conn;
    }
    r->state = state;
    r->policy = opc_engine::SecurityPolicyChoice::Basic256Sha256;
    r->mode = opc_engine::SecurityModeChoice::SignAndEncrypt;
    r->explanation = why;
  }
};

// The first number of a token pair is the login kind: an offer with {1, 255} makes the dialog
// switch to login_kind 1.
opc_engine::EndpointOffer offer(opc_engine::SecurityPolicyChoice p, opc_engine::SecurityModeChoice m,
                                std::vector<std::pair<std::uint8_t, std::uint8_t>> tokens = {{0, 255}}) {
  opc_engine::EndpointOffer o;
  o.endpoint_url = "opc.tcp://srv:4840";
  o.policy = p;
  o.mode = m;
  o.user_tokens = std::move(tokens);
  return o;
}

using P = opc_engine::SecurityPolicyChoice;
using M = opc_engine::SecurityModeChoice;

}  // namespace

TEST_F(Live, GetEndpointsChecksTheAddressFirstThenPreselects) {
  auto dlg = new_dialog("opc.tcp://:4840");
  // A leftover issue from an earlier press. The size of 1 below shows that a new check replaces
  // the list and does not add to it.
  dlg.issues.push_back({d::FormField::Url, "old"});
  EXPECT_TRUE(press(dlg, d::PendingButton::GetEndpoints));
  ASSERT_EQ(dlg.issues.size(), 1u);
  EXPECT_EQ(dlg.issues[0].message, "The address has no host.");
  EXPECT_EQ(dlg.tab, d::DialogTab::Endpoint);
  EXPECT_TRUE(sink->sent.empty());

  // The spaces are trimmed before the address is sent, as the recorded command shows.
  dlg.form.url = " opc.tcp://srv:4840 ";
  press(dlg, d::PendingButton::GetEndpoints);
  const auto asked = sent<cmd::GetEndpoints>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].url, "opc.tcp://srv:4840");
  EXPECT_EQ(dlg.test_status, d::TestStatus::working("Asking srv:4840 for its endpoints\xE2\x80\xA6"));
  EXPECT_TRUE(d::connection_dialog_step(dlg, *app));  // no answer yet
  EXPECT_TRUE(dlg.endpoints_request);

  // The second offer wins although None comes first, so index 1 is selected. Its single token is
  // of kind 1, which moves the form's login kind there too.
  answer_endpoints(asked[0].request, {offer(P::None, M::None), offer(P::Basic256Sha256, M::SignAndEncrypt, {{1, 255}})});
  d::connection_dialog_step(dlg, *app);
  EXPECT_FALSE(dlg.endpoints_request);
  EXPECT_EQ(dlg.form.selected_endpoint, 1u);
  EXPECT_EQ(dlg.form.login_kind, 1);
  EXPECT_EQ(dlg.test_status, d::TestStatus::done("2 endpoints", "preselected Basic256Sha256 \xC2\xB7 Sign & Encrypt", true));
}

// Walks one test through its whole life: endpoint query, TestConnect, a wait for the trust
// decision, activation, Disconnect, and the closed session that brings the phase back to Idle.
TEST_F(Live, TestWaitsForEndpointsThenOpensAndClosesASession) {
  auto dlg = new_dialog();
  press(dlg, d::PendingButton::Test);
  auto asked = sent<cmd::GetEndpoints>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(dlg.test_status, d::TestStatus::working("Getting endpoints\xE2\x80\xA6"));
  // A second press while the answer is awaited only keeps the purpose.
  press(dlg, d::PendingButton::Test);
  EXPECT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(dlg.endpoints_purpose, d::EndpointsPurpose::Test);

  answer_endpoints(asked[0].request, {offer(P::Basic256Sha256, M::SignAndEncrypt)});
  d::connection_dialog_step(dlg, *app);  // takes the answer and asks for the test
  d::connection_dialog_step(dlg, *app);  // runs it
  const auto tests = sent<cmd::TestConnect>();
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(dlg.phase, d::TestPhase::Connecting);
  EXPECT_TRUE(app->test_connections.contains(tests[0].conn.value));

  clock += std::chrono::milliseconds(10);
  set_state(tests[0].conn, ConnState::AwaitingTrust);
  d::connection_dialog_step(dlg, *app);
  clock += std::chrono::seconds(100);  // the user's decision does not count against the limit
  d::connection_dialog_step(dlg, *app);
  EXPECT_EQ(dlg.test_status, d::TestStatus::working("Waiting for your decision on the server's certificate\xE2\x80\xA6"));
  EXPECT_EQ(dlg.phase, d::TestPhase::Connecting);

  set_state(tests[0].conn, ConnState::Connecting);  // trusted
  // This step sees the decision while the clock stands still, so the pause ends here. The 42 ms
  // added afterwards count again: 10 + 42 = 52, with the 100 s left out.
  d::connection_dialog_step(dlg, *app);
  set_state(tests[0].conn, ConnState::Connected);
  clock += std::chrono::milliseconds(42);
  d::connection_dialog_step(dlg, *app);
  // Nor does it count in the time the server took: 10 ms before the question, 42 ms after.
  EXPECT_EQ(dlg.test_activated_ms, 52u);
  // An activated session does not end the test. The dialog sends Disconnect and stays in Closing
  // until the record reads Closed.
  EXPECT_EQ(dlg.phase, d::TestPhase::Closing);
  ASSERT_EQ(sent<cmd::Disconnect>().size(), 1u);
  set_state(tests[0].conn, ConnState::Closed);
  d::connection_dialog_step(dlg, *app);
  EXPECT_EQ(dlg.phase, d::TestPhase::Idle);
  EXPECT_EQ(dlg.test_status->title, fmt::format("Session activated in {} ms", dlg.test_activated_ms));
  // The mode is spelled SignAndEncrypt here, while endpoint labels say Sign & Encrypt.
  EXPECT_EQ(dlg.test_status->detail, "Basic256Sha256 \xC2\xB7 SignAndEncrypt \xC2\xB7 session closed");
  EXPECT_TRUE(dlg.test_status->ok);
}

// Among these kinds, a refused login alone leads to the Identity tab, and a server that does not
// trust the client alone sets server_untrusted. All cases share one App, so each takes the
// connection of the latest TestConnect.
TEST_F(Live, FailedTestsByKind) {
  struct Case {
    opc_engine::FailureKind kind;
    const char* title;
    d::DialogTab tab;
    bool untrusted;
  };
  const Case cases[] = {
      {opc_engine::FailureKind::LoginRefused, "Login refused", d::DialogTab::Identity, false},
      {opc_engine::FailureKind::NotTrustedByServer, "Not trusted by the server", d::DialogTab::General, true},
      {opc_engine::FailureKind::Unreachable, "Unreachable", d::DialogTab::General, false},
      {opc_engine::FailureKind::PasswordUnencrypted, "Not sent: a password in clear text", d::DialogTab::General,
       false},
  };
  for (const auto& c : cases) {
    auto dlg = new_dialog();
    // With the check skipped, the press sends TestConnect in the same step; otherwise GetEndpoints
    // would go out first and back() below would find no test command.
    dlg.skip_endpoint_check = true;
    press(dlg, d::PendingButton::Test);
    const auto conn = sent<cmd::TestConnect>().back().conn;
    set_state(conn, ConnState::Failed, opc_engine::ConnectFailure{c.kind, "why", 0});
    d::connection_dialog_step(dlg, *app);
    EXPECT_EQ(dlg.phase, d::TestPhase::Idle);
    ASSERT_TRUE(dlg.test_status);
    EXPECT_EQ(dlg.test_status->title, c.title);
    EXPECT_FALSE(dlg.test_status->ok);
    EXPECT_EQ(dlg.tab, c.tab) << c.title;
    EXPECT_EQ(dlg.server_untrusted, c.untrusted) << c.title;
  }
}

// A rejected policy is explained by comparing the form with the server's list. The skipped check
// means no list is held when the failure arrives, so the dialog has to fetch one afterwards.
TEST_F(Live, SecurityNotOfferedIsExplainedFromTheServersList) {
  auto dlg = new_dialog();
  dlg.skip_endpoint_check = true;
  dlg.form.policy = "Aes256_Sha256_RsaPss";
  press(dlg, d::PendingButton::Test);
  const auto conn = sent<cmd::TestConnect>().back().conn;
  set_state(conn, ConnState::Failed, opc_engine::ConnectFailure{opc_engine::FailureKind::PolicyRejected, "", 0});
  d::connection_dialog_step(dlg, *app);
  // No list for this address yet: it is asked for, and explained when it arrives.
  const auto asked = sent<cmd::GetEndpoints>();
  ASSERT_EQ(asked.size(), 1u);
  answer_endpoints(asked[0].request, {offer(P::Basic256Sha256, M::Sign)});
  d::connection_dialog_step(dlg, *app);
  ASSERT_TRUE(dlg.endpoint_notice);
  EXPECT_EQ(dlg.endpoint_notice->message, "The server only offers Basic256Sha256 \xC2\xB7 Sign.");
  EXPECT_EQ(dlg.endpoint_notice->action, "Use Basic256Sha256 \xC2\xB7 Sign");
  // Copies the offered policy and mode into the form (Sign is 1) and removes the notice. It starts
  // no new test; the status asks the user to press the button.
  press(dlg, d::PendingButton::UseOffered);
  EXPECT_EQ(dlg.form.policy, "Basic256Sha256");
  EXPECT_EQ(dlg.form.mode, 1);
  EXPECT_FALSE(dlg.endpoint_notice);
  EXPECT_EQ(dlg.test_status, d::TestStatus::done("Using Basic256Sha256 \xC2\xB7 Sign", "press Test connection to try it", true));
}

TEST_F(Live, LostAnswersEndInFailuresAndNeverBlockSaveOrTest) {
  auto dlg = new_dialog();
  press(dlg, d::PendingButton::Save);
  ASSERT_EQ(sent<cmd::GetEndpoints>().size(), 1u);
  // Moves time by exactly the limit, so an elapsed time equal to the limit already counts as
  // expired.
  clock += d::kEndpointsAnswerLimit;
  // The lost answer fails the check; the save goes ahead once without it, and the dialog closes.
  EXPECT_FALSE(d::connection_dialog_step(dlg, *app));
  // The App starts with two profiles, so the third is the new one. Its id is made from the name:
  // "Press line" becomes "press-line".
  ASSERT_EQ(app->store.profiles.size(), 3u);
  EXPECT_EQ(app->store.profiles.back().id, "press-line");
  EXPECT_EQ(app->toast.title, "Connection saved");
  EXPECT_EQ(app->toast.detail, "Press line \xC2\xB7 Unsorted \xC2\xB7 endpoints not checked");

  auto test = new_dialog();
  test.skip_endpoint_check = true;
  press(test, d::PendingButton::Test);
  const auto conn = sent<cmd::TestConnect>().back().conn;
  clock += d::kTestLimit;
  d::connection_dialog_step(test, *app);  // no record ever appeared
  EXPECT_EQ(test.phase, d::TestPhase::Idle);
  EXPECT_FALSE(test.test_status->ok);
  // Giving up still sends Disconnect for the connection, although no record of it was seen, so an
  // engine that was merely slow does not keep the session.
  EXPECT_EQ(sent<cmd::Disconnect>().back().conn, conn);
  test.skip_endpoint_check = true;
  EXPECT_TRUE(press(test, d::PendingButton::Test));  // and a new test can start
  EXPECT_EQ(sent<cmd::TestConnect>().size(), 2u);
}

// No password is typed here: the refusal follows from the user-name login and policy None. With no
// endpoint list to consult, the form's own policy decides.
TEST_F(Live, SaveAndConnectRefusesAClearTextPassword) {
  auto dlg = new_dialog();
  dlg.skip_endpoint_check = true;
  dlg.form.policy = "None";
  dlg.form.mode = 1;
  dlg.form.login_kind = 1;
  dlg.form.user = "op";
  EXPECT_TRUE(press(dlg, d::PendingButton::SaveAndConnect));
  EXPECT_EQ(dlg.tab, d::DialogTab::Identity);
  EXPECT_EQ(dlg.test_status->title, "Not sent: a password in clear text");
  EXPECT_TRUE(dlg.test_status->detail.starts_with("the password would travel in clear text."));
  // The two profiles are those the App started with, so the refusal came before the save.
  EXPECT_EQ(app->store.profiles.size(), 2u);
}

TEST_F(Live, SaveAndConnectLeavesACouldNotConnectOnScreen) {
  auto dlg = new_dialog();
  dlg.skip_endpoint_check = true;
  sink->engine_gone = true;
  app->live->send = nullptr;  // the engine stopped after the dialog opened
  // The save itself succeeds and closes the dialog. The toast is read after apply_actions, when
  // the connect failure has to be what the user sees, not the message about the save.
  EXPECT_FALSE(press(dlg, d::PendingButton::SaveAndConnect));
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "Could not connect");
}

// Both passes use the same App, so the names differ and the persist commands are counted relative
// to the pass. The sequence is fixed: a review in the record, the prompt, the choice, the accepted
// certificate, a dialog step, then Save.
TEST_F(Live, OnlyAPermanentTrustDuringTheTestIsKeptBySave) {
  for (const bool permanent : {false, true}) {
    auto dlg = new_dialog();
    dlg.form.name = permanent ? "Permanent" : "Session";
    dlg.skip_endpoint_check = true;
    press(dlg, d::PendingButton::Test);
    const auto conn = sent<cmd::TestConnect>().back().conn;
    set_state(conn, ConnState::AwaitingTrust);
    {
      std::unique_lock lock(app->live->shared->mutex);
      auto* r = app->live->shared->find_record(conn);
      r->trust_review = opc_engine::TrustReview{};
      r->trust_review->certificate.thumbprint = "AABB";
    }
    app->trust_prompt_step();
    ASSERT_TRUE(app->trust_prompt);
    EXPECT_TRUE(app->trust_prompt->is_test);
    app->apply_trust_choice(permanent ? shell::TrustChoice::TrustPermanently : shell::TrustChoice::TrustForSession);
    // Cleared by hand so that the next pass can show that a new prompt was made, not find the old
    // one.
    app->trust_prompt.reset();
    {
      std::unique_lock lock(app->live->shared->mutex);
      auto* r = app->live->shared->find_record(conn);
      // Plays the engine after the choice: the connection goes on, and the accepted certificate is
      // the one that was reviewed.
      r->state = ConnState::Connecting;
      r->accepted_certificate = r->trust_review->certificate;
    }
    // Lets the dialog pick up the accepted certificate before Save is pressed, while the test is
    // still connecting.
    d::connection_dialog_step(dlg, *app);
    // Counted after the choice and just before Save, so the one extra command for a permanent
    // trust is tied to the save and not to the prompt.
    const auto persisted_before = sent<cmd::PersistTestTrust>().size();
    dlg.skip_endpoint_check = true;
    EXPECT_FALSE(press(dlg, d::PendingButton::Save));
    const auto& saved = app->store.profiles.back();
    EXPECT_EQ(saved.last_trusted_thumbprint.has_value(), permanent);
    EXPECT_EQ(sent<cmd::PersistTestTrust>().size(), persisted_before + (permanent ? 1 : 0));
    if (permanent) EXPECT_EQ(saved.last_trusted_on, "2026-12-14");
  }
}

// An App made without a sink has no engine. Asking and testing end at once with a "No engine"
// status, Save keeps the dialog open with an error, and Cancel still closes it.
TEST(DialogsConnectionFixture, NothingIsSentOrSaved) {
  shell::FakeDesktop desktop;
  auto app = shell::make_app(desktop);
  auto dlg = d::new_connection_dialog_state("Line 3");
  dlg.form.name = "PLC";
  dlg.form.url = "opc.tcp://plc:4840";
  dlg.pending_button = d::PendingButton::GetEndpoints;
  d::connection_dialog_step(dlg, *app);
  EXPECT_EQ(dlg.test_status, d::TestStatus::done("No engine", "this run has no engine to ask (OPC_LUMVAR_FIXTURE)", false));
  dlg.pending_button = d::PendingButton::Test;
  d::connection_dialog_step(dlg, *app);
  EXPECT_EQ(dlg.test_status->title, "No engine");
  dlg.pending_button = d::PendingButton::Save;
  EXPECT_TRUE(d::connection_dialog_step(dlg, *app));
  EXPECT_EQ(dlg.save_error, "This run shows the fixture (OPC_LUMVAR_FIXTURE): connections are not saved.");
  dlg.pending_button = d::PendingButton::Cancel;
  EXPECT_FALSE(d::connection_dialog_step(dlg, *app));
}

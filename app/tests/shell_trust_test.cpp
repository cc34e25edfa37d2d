/*
 * Checks how a server certificate is put to the user and how the decision travels to the engine
 * and back. The tests write connection records into the app's shared state, call
 * `trust_prompt_step` to raise or refresh the prompt, apply a choice, and read the commands
 * collected by a sink in place of the engine. No engine answers those commands, so each test plays
 * its part by replacing the records or pushing an error and stepping again. The first tests call
 * the prompt helpers directly, without an app.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/trust.hpp"
#include "shell_fakes.hpp"
#include "opc_core/status.hpp"
#include "opc_engine/pki.hpp"
#include "store_temp_folder.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace shell = lumvar::app::shell;
namespace cmd = opc_engine::cmd;
using opc_engine::ConnState;

namespace {

// A connection halted at the trust decision. The thumbprint is given as bare hex, as the engine's
// records hold it; the prompt shows it with colons, "AABB" as "AA:BB".
opc_engine::ConnectionRecord waiting(std::uint32_t conn, std::string thumb_hex) {
  opc_engine::ConnectionRecord r;
  r.conn = {conn};
  r.name = fmt::format("Server {}", conn);
  r.endpoint_url = "opc.tcp://127.0.0.1:4840";
  r.state = ConnState::AwaitingTrust;
  opc_engine::TrustReview review;
  review.certificate.thumbprint = std::move(thumb_hex);
  review.certificate.subject = "CN=plant, O=Example";
  review.checks = {{"Valid now", 0}, {"Host matches", 1}};
  r.trust_review = review;
  return r;
}

// Puts records into the live App's engine state.
void set_records(shell::App& app, std::vector<opc_engine::ConnectionRecord> records) {
  // The records are shared state behind this mutex, so the list and its revision change under one
  // lock. The new list replaces the old one whole: a connection left out of it is gone.
  std::unique_lock lock(app.live->shared->mutex);
  app.live->shared->records = std::move(records);
  ++app.live->shared->revision;
}

}  // namespace

TEST(ShellTrust, EachWaitingCertificateIsPromptedOnceInRecordOrder) {
  // The memory of what was prompted lives with the caller and has to be passed to each call, or
  // the same certificate would come up again.
  shell::PromptedCertificates prompted;
  const std::vector<opc_engine::ConnectionRecord> records = {waiting(1, "AABB"), waiting(2, "CCDD")};
  // A call yields at most one prompt, so two waiting certificates take two calls, and the third
  // finds nothing new.
  auto first = shell::raise_trust_prompt(records, prompted);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connection.value, 1u);
  EXPECT_EQ(first->thumbprint, "AA:BB");
  auto second = shell::raise_trust_prompt(records, prompted);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connection.value, 2u);
  EXPECT_FALSE(shell::raise_trust_prompt(records, prompted));
  // A new certificate on the same connection is prompted again.
  EXPECT_TRUE(shell::raise_trust_prompt({waiting(1, "EEFF")}, prompted));
}

TEST(ShellTrust, StatusLinesFollowTheConnection) {
  shell::TrustPrompt p;
  p.trust_mode = shell::TrustMode::Session;
  // A null record means the connection is not there to follow yet, which reads as still
  // connecting. In these lines kind 0 marks a step under way, 1 one that is done and 2 a failure.
  shell::refresh_status_lines(p, nullptr);
  EXPECT_EQ(p.status_lines, (std::vector<shell::StatusLine>{
                                {"Trusted until OPC Lumvar quits; nothing written to disk", 1},
                                {"Connecting\xE2\x80\xA6", 0}}));
  opc_engine::ConnectionRecord r;
  r.state = ConnState::Connected;
  r.policy = opc_engine::SecurityPolicyChoice::Basic256Sha256;
  r.mode = opc_engine::SecurityModeChoice::SignAndEncrypt;
  r.revised_session_timeout = 150000;  // 2.5 min: the tie goes to the even 2
  shell::refresh_status_lines(p, &r);
  EXPECT_EQ(p.status_lines[1].text,
            "Session open \xC2\xB7 `Basic256Sha256` \xC2\xB7 `SignAndEncrypt` \xC2\xB7 revised timeout 2 min");
  // For an ordinary connection an open session ends the review's work. The same record below
  // leaves a test unfinished, as its session still has to close.
  EXPECT_TRUE(p.finished);

  shell::TrustPrompt test;
  test.is_test = true;
  test.trust_mode = shell::TrustMode::Session;
  shell::refresh_status_lines(test, &r);
  EXPECT_EQ(test.status_lines.back(), (shell::StatusLine{"Closing the test session\xE2\x80\xA6", 0}));
  EXPECT_FALSE(test.finished);
  // Only the state changes, so the timeout negotiated earlier is still in the record. That is why
  // the session line remains between the trust line and the closing one.
  r.state = ConnState::Closed;
  shell::refresh_status_lines(test, &r);
  EXPECT_EQ(test.status_lines.back(), (shell::StatusLine{"Test session closed", 1}));
  EXPECT_TRUE(test.finished);
  // What the closed test negotiated stays in view.
  ASSERT_EQ(test.status_lines.size(), 3u);
  EXPECT_TRUE(test.status_lines[1].text.starts_with("Session open")) << test.status_lines[1].text;
  // A test closed before its session opened has nothing to show of it.
  r.revised_session_timeout.reset();
  shell::refresh_status_lines(test, &r);
  EXPECT_EQ(test.status_lines.size(), 2u);
}

TEST(ShellTrust, FailureAfterTheTrustSaysWhetherTheCertificateIsFine) {
  shell::TrustPrompt p;
  p.trust_mode = shell::TrustMode::Session;
  opc_engine::ConnectionRecord r;
  r.state = ConnState::Failed;
  r.status = opc_engine::status::BadIdentityTokenInvalid;
  // A refused login comes after the certificate was accepted, so the text can say that the
  // certificate is no longer the problem.
  r.explanation = opc_engine::ConnectFailure{opc_engine::FailureKind::LoginRefused, "", 0};
  shell::refresh_status_lines(p, &r);
  // The label is taken from the library, so the test checks how the line is put together and not
  // the label's wording.
  const std::string refused = opc_core::status_code_label(opc_engine::status::BadIdentityTokenInvalid);
  EXPECT_TRUE(p.status_lines.back().text.starts_with("ActivateSession \xE2\x86\x92 `" + refused + "` `0x80200000`. "))
      << p.status_lines.back().text;
  EXPECT_TRUE(p.status_lines.back().text.ends_with(" The certificate is fine now."));
  EXPECT_TRUE(p.certificate_fine);
  // Without an explanation the line falls back to the bare status, and nothing vouches for the
  // certificate. The prompt is reused, so `certificate_fine` has to be cleared again from the case
  // before.
  r.explanation.reset();
  r.status = opc_engine::status::BadTimeout;
  shell::refresh_status_lines(p, &r);
  const std::string timeout = opc_core::status_code_label(opc_engine::status::BadTimeout);
  EXPECT_EQ(p.status_lines.back().text,
            fmt::format("`{}` `0x800A0000`. The connection failed with {}.", timeout, timeout));
  EXPECT_EQ(p.status_lines.back().kind, 2);
  EXPECT_FALSE(p.certificate_fine);
}

TEST(ShellTrust, PermanentTrustNamesTheFileTheEngineWrites) {
  tarnwick_crypto::X509Data data;
  // The name has spaces at its ends, path separators and a control character, none of which may
  // steer where the file lands. The hex escape ends before "name" because `n` is not a hex digit;
  // a name starting with a to f would be swallowed into it.
  data.common_name = " ../../etc/evil\x01name ";
  data.key_size = 2048;
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  ASSERT_TRUE(made) << made.error();
  const auto der = made->certificate.to_der();
  auto summary = opc_engine::pki::parse_certificate_summary(der);
  ASSERT_TRUE(summary) << summary.error();
  // The file name depends on the certificate's bytes, so the summary is given them here. The last
  // case of this test leaves them out and gets the thumbprint alone.
  summary->der.assign(der.begin(), der.end());
  const std::string file = shell::trusted_certificate_file(*summary);
  EXPECT_EQ(file.find('/'), std::string::npos) << file;
  EXPECT_EQ(file.find('\x01'), std::string::npos) << file;
  // The name shown is the name of the file the engine's trust leaves in the folder.
  lumvar::app::testing::TempFolder root;
  // The engine's own function does the writing, so the comparison below ties the name shown to the
  // name on disk.
  ASSERT_TRUE(opc_engine::pki::trust_certificate(root.path(), *summary));
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(root / "trusted" / "certs")) {
    written.push_back(e.path().filename().string());
  }
  // Comparing whole lists also proves that exactly one file was written.
  EXPECT_EQ(written, std::vector<std::string>{file});
  // Without the certificate's bytes the thumbprint alone names it.
  opc_engine::CertificateSummary unreadable;
  unreadable.thumbprint = "0011";
  EXPECT_EQ(shell::trusted_certificate_file(unreadable), "0011.der");
}

// A test session's decision is kept only for that test (a permanent one until the dialog saves),
// so its first line must not claim what a connection's decision does.
TEST(ShellTrust, TheFirstLineSaysHowLongTheTrustHolds) {
  struct Case {
    shell::TrustMode mode;
    bool is_test;
    const char* line;
  };
  const Case cases[] = {
      {shell::TrustMode::Session, false, "Trusted until OPC Lumvar quits; nothing written to disk"},
      {shell::TrustMode::Session, true, "Trusted for this test only; nothing written to disk"},
      {shell::TrustMode::Permanent, false, "Saved to `pki/trusted/certs/00AA.der`"},
      {shell::TrustMode::Permanent, true, "Written to `pki/trusted/certs/00AA.der` when the connection is saved"},
  };
  for (const auto& c : cases) {
    shell::TrustPrompt p;
    // Only the thumbprint is set, with no certificate bytes, which makes the file name plainly
    // `00AA.der`.
    p.review.certificate.thumbprint = "00AA";
    p.trust_mode = c.mode;
    p.is_test = c.is_test;
    shell::refresh_status_lines(p, nullptr);
    ASSERT_FALSE(p.status_lines.empty());
    // Kind 1 in all four cases: the decision itself counts as done, even where the file is written
    // only later.
    EXPECT_EQ(p.status_lines.front(), (shell::StatusLine{c.line, 1})) << c.is_test;
  }
}

TEST(ShellTrust, DecisionsReachTheEngineAndThePermanentOneIsRemembered) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  // A fixed date keeps the remembered day independent of when the test runs.
  app->today = [] { return std::string("2026-12-14"); };
  // The view ties profile "wtp" to connection 5. The prompt finds its profile through it, and the
  // memo below is stored in that profile.
  app->live->views.push_back({"wtp", {5}});
  set_records(*app, {waiting(5, "AABB")});
  app->trust_prompt_step();
  ASSERT_TRUE(app->trust_prompt);
  EXPECT_EQ(app->trust_prompt->profile_id, "wtp");
  app->apply_trust_choice(shell::TrustChoice::TrustPermanently);
  // The count is checked first because the next lines index into the list.
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(std::get<cmd::TrustCertificate>(sink->sent[0]).conn.value, 5u);
  EXPECT_TRUE(std::get<cmd::TrustCertificate>(sink->sent[0]).permanent);
  ASSERT_TRUE(app->trust_prompt);  // it stays and follows the connection
  // The choice alone writes no status lines; they come with the next step, which reads the
  // connection's record.
  EXPECT_EQ(app->trust_prompt->status_lines.size(), 0u);
  // The profile's memo waits until the engine has written the certificate.
  app->trust_prompt_step();
  EXPECT_EQ(app->store.profiles[0].last_trusted_thumbprint, std::nullopt);
  // Leaving AwaitingTrust with the review gone is the engine's sign that it accepted the decision.
  // The step after it stores the thumbprint, with colons, and the date.
  auto connecting = waiting(5, "AABB");
  connecting.state = ConnState::Connecting;
  connecting.trust_review.reset();
  set_records(*app, {connecting});
  app->trust_prompt_step();
  EXPECT_EQ(app->store.profiles[0].last_trusted_thumbprint, "AA:BB");
  EXPECT_EQ(app->store.profiles[0].last_trusted_on, "2026-12-14");
  EXPECT_EQ(app->trust_prompt->status_lines.back().text, "Connecting\xE2\x80\xA6");
  // While the connection is under way the step asks for another repaint in a quarter of a second,
  // so the lines keep following without user input.
  EXPECT_EQ(d.repaints.back(), 0.25);
  app->apply_trust_choice(shell::TrustChoice::Close);
  EXPECT_FALSE(app->trust_prompt);
  // Closed: the same certificate is not prompted again.
  app->trust_prompt_step();
  EXPECT_FALSE(app->trust_prompt);

  // Connection 6 has no view, so this also covers a prompt without a profile. The certificate of
  // connection 5 stays quiet, as it was prompted before.
  set_records(*app, {connecting, waiting(6, "CCDD")});
  app->trust_prompt_step();
  ASSERT_TRUE(app->trust_prompt);
  app->apply_trust_choice(shell::TrustChoice::Reject);
  EXPECT_EQ(std::get<cmd::RejectCertificate>(sink->sent.back()).conn.value, 6u);
  EXPECT_EQ(app->toast.title, "Certificate rejected");
  EXPECT_FALSE(app->trust_prompt);
}

// Closing a test's review before deciding would leave the test waiting for an answer nobody is
// asked for: it stops the test. A connection's review, or one already decided, only closes.
TEST(ShellTrust, ClosingATestsReviewUndecidedStopsTheTest) {
  struct Case {
    bool is_test;
    bool decided;
    bool stops;
  };
  // The three cases differ in who asked and whether an answer was given; only an undecided test
  // has something to stop.
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    shell::FakeDesktop d;
    auto sink = std::make_shared<shell::CommandSink>();
    auto app = shell::make_app(d, sink);
    // An entry under the connection's id is what marks it as a test, and it must be there before
    // the step that raises the prompt.
    if (c.is_test) app->test_connections[7] = std::nullopt;
    set_records(*app, {waiting(7, "AABB")});
    app->trust_prompt_step();
    ASSERT_TRUE(app->trust_prompt);
    EXPECT_EQ(app->trust_prompt->is_test, c.is_test);
    if (c.decided) app->apply_trust_choice(shell::TrustChoice::TrustForSession);
    // Counted after the decision, so the trust command sent by a decided case is not taken for one
    // sent by closing.
    const auto before = sink->sent.size();
    app->apply_trust_choice(shell::TrustChoice::Close);
    EXPECT_FALSE(app->trust_prompt);
    if (c.stops) {
      // The size is checked before `back()` is read, so a missing command ends the test instead of
      // reading an empty list.
      ASSERT_EQ(sink->sent.size(), before + 1);
      EXPECT_EQ(std::get<cmd::Disconnect>(sink->sent.back()).conn.value, 7u);
      EXPECT_EQ(app->toast.title, "Test stopped");
    } else {
      EXPECT_EQ(sink->sent.size(), before) << c.is_test << c.decided;
    }
  }
}

// The engine keeps the decision pending when it cannot write the certificate: the review must
// not go on claiming "Saved to", and asks again with the reason.
TEST(ShellTrust, ADecisionTheEngineRefusesIsAskedAgain) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  set_records(*app, {waiting(5, "AABB")});
  // An error from before the decision is not its answer.
  app->live->shared->push_error(opc_engine::ConnId{5}, opc_engine::StackError::of("an older error"));
  app->trust_prompt_step();
  ASSERT_TRUE(app->trust_prompt);
  app->apply_trust_choice(shell::TrustChoice::TrustPermanently);
  app->trust_prompt_step();
  EXPECT_EQ(app->trust_prompt->trust_mode, shell::TrustMode::Permanent);
  EXPECT_TRUE(app->trust_prompt->status_lines.front().text.starts_with("Saved to"));

  // Another connection's error is not its answer either.
  app->live->shared->push_error(opc_engine::ConnId{6}, opc_engine::StackError::of("not this one"));
  app->live->shared->push_error(opc_engine::ConnId{5}, opc_engine::StackError::of(
                                                           "the certificate was not saved to the trusted folder: full"));
  app->trust_prompt_step();
  // Mode None puts the prompt back to undecided. The reason replaces the earlier lines entirely,
  // so "Saved to" is gone.
  EXPECT_EQ(app->trust_prompt->trust_mode, shell::TrustMode::None);
  EXPECT_EQ(app->trust_prompt->status_lines,
            (std::vector<shell::StatusLine>{{"the certificate was not saved to the trusted folder: full", 2}}));
  // The buttons are back: a trust for this session writes nothing and goes ahead.
  app->apply_trust_choice(shell::TrustChoice::TrustForSession);
  app->trust_prompt_step();
  EXPECT_EQ(app->trust_prompt->trust_mode, shell::TrustMode::Session);
  EXPECT_EQ(app->trust_prompt->status_lines.front().text, "Trusted until OPC Lumvar quits; nothing written to disk");
}

TEST(ShellTrust, WithoutTheEngineTrustIsIgnoredAndRejectOnlyCloses) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  set_records(*app, {waiting(5, "AABB")});
  app->trust_prompt_step();
  ASSERT_TRUE(app->trust_prompt);
  // Without a way to send, no command can reach the engine. The prompt is raised beforehand, since
  // the choices are what is under test.
  app->live->send = nullptr;
  app->apply_trust_choice(shell::TrustChoice::TrustForSession);
  ASSERT_TRUE(app->trust_prompt);
  // The mode stays None, so the prompt does not claim a trust that nobody was told of.
  EXPECT_EQ(app->trust_prompt->trust_mode, shell::TrustMode::None);
  // Rejecting still has to close the prompt, or the user could not get rid of it. No toast
  // appears, because no certificate was in fact rejected.
  app->apply_trust_choice(shell::TrustChoice::Reject);
  EXPECT_FALSE(app->trust_prompt);
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_EQ(app->toast.phase, shell::ToastState::Phase::None);
}

TEST(ShellTrust, AFailedSaveOfThePermanentTrustIsShown) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  // Folders cannot be created under `/proc`, so the save fails whatever rights the test runs with.
  app->store.path = "/proc/lumvar-no-such-folder/workspace.json";
  app->live->views.push_back({"wtp", {5}});
  set_records(*app, {waiting(5, "AABB")});
  app->trust_prompt_step();
  app->apply_trust_choice(shell::TrustChoice::TrustPermanently);
  // The memo is stored once the connection has moved on from waiting, and that is the moment the
  // save is tried and its failure shown.
  auto connected = waiting(5, "AABB");
  connected.state = ConnState::Connected;
  set_records(*app, {connected});
  app->trust_prompt_step();
  EXPECT_EQ(app->toast.title, "The workspace was not saved");
}

// A refused permanent trust leaves the profile as it was.
TEST(ShellTrust, TrustPermanentlyIsRememberedOnlyOnceWritten) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  app->live->views.push_back({"wtp", {5}});
  set_records(*app, {waiting(5, "AABB")});
  app->trust_prompt_step();
  app->apply_trust_choice(shell::TrustChoice::TrustPermanently);
  // The record is left in AwaitingTrust, as the engine keeps the decision pending when it cannot
  // write the file.
  app->live->shared->push_error(opc_engine::ConnId{5}, opc_engine::StackError::of(
                                                           "the certificate was not saved to the trusted folder: full"));
  app->trust_prompt_step();
  // The first step takes in the refusal and the second runs with the prompt undecided again. The
  // memo must stay empty after both, so a refused decision cannot be remembered late.
  app->trust_prompt_step();
  EXPECT_EQ(app->store.profiles[0].last_trusted_thumbprint, std::nullopt);
}

namespace {

// A connection that failed because its certificate had been rejected before. There is no review in
// this state, so the thumbprint is found in `accepted_certificate`, and the empty one passed to
// `waiting` goes away with the review.
opc_engine::ConnectionRecord rejected_earlier(std::uint32_t conn, std::string thumb_hex) {
  auto r = waiting(conn, "");
  r.state = ConnState::Failed;
  r.trust_review.reset();
  r.explanation = opc_engine::ConnectFailure{opc_engine::FailureKind::RejectedEarlier, {}, 0};
  opc_engine::CertificateSummary c;
  c.thumbprint = std::move(thumb_hex);
  r.accepted_certificate = c;
  return r;
}

}  // namespace

// The fixture has no certificate waiting: the review says so as for any server without one.
TEST(ShellTrust, ReviewInTheFixtureHasNothingToReview) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  // Actions take effect only when the queue is applied, so both calls are needed before the toast
  // can be read.
  app->queue(shell::action::ReviewCertificate{"wtp"});
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "Nothing to review");
  EXPECT_EQ(app->toast.detail, "The server has no certificate waiting for a decision.");
}

// A rejected certificate is reviewed again from the program: the rejection is forgotten, the
// connection opens afresh (the ended session's record forgotten too) and its certificate comes
// back to the review, where it can be trusted.
TEST(ShellTrust, ReviewAfterRejectionForgetsItConnectsAgainAndAsks) {
  shell::FakeDesktop d;
  auto sink = std::make_shared<shell::CommandSink>();
  auto app = shell::make_app(d, sink);
  app->live->views.push_back({"wtp", {5}});
  set_records(*app, {rejected_earlier(5, "AABB")});
  app->queue(shell::action::ReviewCertificate{"wtp"});
  app->apply_actions();
  // The order matters as much as the count: the rejection has to be forgotten before the new
  // connection starts, or it would meet the same refusal again.
  ASSERT_EQ(sink->sent.size(), 3u);
  EXPECT_EQ(std::get<cmd::ForgetRejected>(sink->sent[0]).thumbprint_sha1, "AABB");
  EXPECT_EQ(std::get<cmd::ForgetConnection>(sink->sent[1]).conn.value, 5u);
  // The app picks the new connection id itself, so the test reads it from the command and uses it
  // from here on.
  const auto again = std::get<cmd::Connect>(sink->sent[2]).conn;
  EXPECT_NE(again.value, 5u);
  ASSERT_NE(app->live->view("wtp"), nullptr);
  // The profile's view must move to the new id, or the prompt raised later would not find its
  // profile.
  EXPECT_EQ(app->live->view("wtp")->conn, again);

  // The ended record is still listed beside the new one and carries the same thumbprint. Only the
  // waiting connection may raise the prompt.
  set_records(*app, {rejected_earlier(5, "AABB"), waiting(again.value, "AABB")});
  app->trust_prompt_step();
  ASSERT_TRUE(app->trust_prompt);
  EXPECT_EQ(app->trust_prompt->connection, again);
  EXPECT_EQ(app->trust_prompt->profile_id, "wtp");
  app->apply_trust_choice(shell::TrustChoice::TrustForSession);
  EXPECT_EQ(std::get<cmd::TrustCertificate>(sink->sent.back()).conn, again);
}

// Nothing waits: a connection that is open, failed for another reason, or not known at all.
TEST(ShellTrust, ReviewAfterRejectionWithNothingWaitingSaysSo) {
  auto open = waiting(5, "AABB");
  // Both the state and the review are changed, so the record looks like a connection that is past
  // its decision.
  open.state = ConnState::Connected;
  open.trust_review.reset();
  auto refused = rejected_earlier(5, "AABB");
  // The record keeps its failed state and its certificate; only the kind of failure differs. So
  // the kind decides whether there is a rejection to forget.
  refused.explanation->kind = opc_engine::FailureKind::LoginRefused;
  for (const auto& records : {std::vector{open}, std::vector{refused}, std::vector<opc_engine::ConnectionRecord>{}}) {
    shell::FakeDesktop d;
    auto sink = std::make_shared<shell::CommandSink>();
    auto app = shell::make_app(d, sink);
    // The empty list stands for a profile that was never connected, so it gets no view either.
    if (!records.empty()) app->live->views.push_back({"wtp", {5}});
    set_records(*app, records);
    app->queue(shell::action::ReviewCertificate{"wtp"});
    app->apply_actions();
    // No command may go out, as forgetting or reconnecting here would disturb a connection that
    // nobody asked to change.
    EXPECT_TRUE(sink->sent.empty());
    EXPECT_EQ(app->toast.title, "Nothing to review");
    EXPECT_EQ(app->toast.detail, "The server has no certificate waiting for a decision.");
  }
}

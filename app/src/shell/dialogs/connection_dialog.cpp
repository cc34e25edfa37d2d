/*
 * Drives the connection dialog from frame to frame: it checks the form, asks a server for its
 * endpoints, runs a test connection and saves the profile with its secrets. Nothing here waits for
 * an answer; requests leave a marker in ConnectionDialog, and connection_dialog_step polls them on
 * later calls. Buttons arrive as pending_button, and an endpoints answer can set that field again
 * to resume the test or save that asked for it. Engine answers and records are read under the lock
 * of app.live->shared, then handled after it is released.
 */
#include "lumvar/app/shell/dialogs/connection_dialog.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/endpoints.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/store/conversion.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

constexpr char32_t kDone = 0xE226;
constexpr char32_t kWarning = 0xE084;
constexpr std::string_view kCleartextTitle = "Not sent: a password in clear text";

bool has_engine(const App& app) { return app.live.has_value() && app.engine_running(); }

// app.today, when set, replaces the clock. Otherwise the date is taken in UTC, not in local time.
std::string today_text(const App& app) {
  if (app.today) return app.today();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Gives back a callable function even without a live session, so background work can call it
// without a check.
store::Repaint repaint_of(const App& app) {
  if (app.live && app.live->repaint) return app.live->repaint;
  return [] {};
}

void show_cleartext_refusal(ConnectionDialog& d, const std::string& message) {
  std::string_view detail = message;
  // The title already says "Not sent", so the same 10 characters are cut from the front of the
  // detail.
  if (detail.starts_with("Not sent: ")) detail.remove_prefix(10);
  d.test_status = TestStatus::done(std::string(kCleartextTitle), std::string(detail), false);
  d.tab = DialogTab::Identity;
}

// The state of the secret of a profile: 0 absent, 1 saved, 2 not known.
int secret_state(const App& app, const std::string& id, store::SecretKind kind) {
  // Without a secret store the answer is "not known" rather than "absent", so callers do not take
  // a missing store as proof that nothing is saved.
  if (!app.live || !app.live->secrets) return 2;
  return app.live->secrets->secret_state(id, kind);
}

void use_offered(ConnectionDialog& d, App& app) {
  // A list fetched for another URL is of no use here. The Refresh answer picks the preferred
  // endpoint itself, so this function need not run again.
  if (!endpoints_match_url(d.form)) {
    request_endpoints(d, app, EndpointsPurpose::Refresh);
    return;
  }
  d.endpoint_notice.reset();
  const auto best = preferred_endpoint(d.form.endpoints->endpoints);
  if (best) {
    select_endpoint(d.form, *best);
    d.test_status = TestStatus::done(fmt::format("Using {}", endpoint_label(d.form.endpoints->endpoints[*best])),
                                     "press Test connection to try it", true);
  } else {
    d.test_status = TestStatus::done("The server lists no endpoint", "press Test connection to try it", true);
  }
}

// The test button's work: checks, the endpoint question, the refusal, then the test or the read
// of the saved secret it needs.
void test_connection(ConnectionDialog& d, App& app) {
  // One test at a time, counting the wait for a saved secret as part of it.
  if (d.secret_read || d.phase != TestPhase::Idle) return;
  if (check_form(d)) return;
  // True means an endpoints request is under way. Its answer presses Test again through
  // pending_button, and this function then starts from the top.
  if (fetch_endpoints_first(d, app, EndpointsPurpose::Test)) return;
  // fetch_endpoints_first also returns false when request_endpoints turned the URL down, so the
  // form is checked again before going on.
  if (check_form(d)) return;
  if (auto refusal = cleartext_password_refusal(d.form)) {
    show_cleartext_refusal(d, *refusal);
    return;
  }
  const std::optional<std::string> id =
      d.form.editing ? std::optional<std::string>(d.form.editing->id) : std::nullopt;
  store::Profile profile = form_to_profile(d.form, id.value_or("test"));
  // An empty field on an edited profile may stand for a secret that is already saved. Login kind 1
  // uses the password and kind 2 the key passphrase, so just the one in use is looked up.
  const bool needs_password = d.form.login_kind == 1 && d.form.password.empty();
  const bool needs_passphrase = d.form.login_kind == 2 && d.form.key_passphrase.empty();
  if (has_engine(app) && id && app.live->secrets && (needs_password || needs_passphrase)) {
    store::DialogSecrets held{d.form.password, d.form.key_passphrase};
    d.secret_read = store::post_dialog_secrets(*app.live->secrets, *id, held, needs_password, needs_passphrase,
                                               repaint_of(app));
    // The profile is kept as it was when Test was pressed. poll_replies starts the test from this
    // copy, so edits made during the read do not mix into it.
    d.test_profile = std::move(profile);
    d.test_profile_id = id;
    d.server_untrusted = false;
    d.test_status = TestStatus::working("Reading the saved password\xE2\x80\xA6");
    return;
  }
  start_test(d, app, profile, d.form.password, d.form.key_passphrase, id);
}

// Saves in two ways. New secrets go to the store first and the profile follows when the store has
// answered; without new secrets the profile is saved at once and close_requested is set. Returning
// early leaves the dialog open.
void save(ConnectionDialog& d, App& app, bool connect) {
  if (d.save_job) return;
  if (check_form(d)) return;
  d.save_error.reset();
  if (fetch_endpoints_first(d, app, connect ? EndpointsPurpose::SaveAndConnect : EndpointsPurpose::Save)) return;
  if (check_form(d)) return;
  // The refusal guards sending the password. A save without connecting sends nothing to the
  // server, so it is let through.
  if (connect) {
    if (auto refusal = cleartext_password_refusal(d.form)) {
      show_cleartext_refusal(d, *refusal);
      return;
    }
  }
  if (!app.live) {
    d.save_error = "This run shows the fixture (OPC_LUMVAR_FIXTURE): connections are not saved.";
    return;
  }
  SaveContext ctx;
  ctx.connect = connect;
  // Trust given during a test is carried over just when that test went to the URL now in the form;
  // otherwise one server's certificate would be recorded for another.
  if (d.last_test_url && *d.last_test_url == trim(d.form.url)) ctx.trusted_thumbprint = d.test_trusted_thumbprint;
  // An edited profile keeps its id, which its saved secrets are filed under. A new one gets an id
  // derived from its name that is not in use yet.
  const std::string id =
      d.form.editing ? d.form.editing->id : store::unique_profile_id(app.store.profiles, trim(d.form.name));
  ctx.profile = form_to_profile(d.form, id);
  if (ctx.trusted_thumbprint) {
    ctx.profile.last_trusted_thumbprint = ctx.trusted_thumbprint;
    ctx.profile.last_trusted_on = today_text(app);
  }
  using store::SecretChange;
  using store::SecretKind;
  // An unknown state (2) also leads to a removal; it is skipped only when the secret is known to
  // be absent.
  auto remove = [&](SecretKind kind) {
    if (secret_state(app, id, kind) != 0) ctx.secrets.push_back(SecretChange::remove(kind));
  };
  // Switching the login kind removes the secrets the new kind does not use. With kind 1 a typed
  // password is set and the passphrase removed; an empty password adds no change, so the saved one
  // stays.
  switch (d.form.login_kind) {
    case 0:
      remove(SecretKind::Password);
      remove(SecretKind::KeyPassphrase);
      break;
    case 1:
      if (!d.form.password.empty()) ctx.secrets.push_back(SecretChange::set(SecretKind::Password, d.form.password));
      remove(SecretKind::KeyPassphrase);
      break;
    default:
      if (!d.form.key_passphrase.empty()) {
        ctx.secrets.push_back(SecretChange::set(SecretKind::KeyPassphrase, d.form.key_passphrase));
      }
      remove(SecretKind::Password);
      break;
  }
  // A change that carries text stores a secret, while a removal has none.
  const bool stores_any = std::any_of(ctx.secrets.begin(), ctx.secrets.end(), [](const auto& c) { return c.text; });
  // Storing a secret can fail in a way the user must hear of, so the profile waits for the reply.
  // connection_dialog_step calls finish_save with this context when it arrives.
  if (stores_any && app.live->secrets) {
    d.save_job = store::post_save(*app.live->secrets, id, ctx.secrets, repaint_of(app));
    d.save_context = std::move(ctx);
    d.test_status = TestStatus::working("Saving\xE2\x80\xA6");
    return;
  }
  // What is left here is removals, which are posted without waiting for a reply.
  if (!ctx.secrets.empty() && app.live->secrets) store::post_save_silently(*app.live->secrets, id, ctx.secrets);
  if (finish_save(d, app, ctx)) d.close_requested = true;
}

// Takes the endpoints answer when it has arrived, or gives up on it after its time limit.
void take_endpoints_answer(ConnectionDialog& d, App& app) {
  if (!d.endpoints_request) return;
  std::optional<opc_engine::EngineAnswer> answer;
  if (has_engine(app) && app.live->shared) {
    // An exclusive lock, since the answer is taken out of the shared map. Erasing it keeps
    // answered requests from piling up there.
    std::unique_lock lock(app.live->shared->mutex);
    auto& answers = app.live->shared->answers;
    if (auto it = answers.find(*d.endpoints_request); it != answers.end()) {
      answer = std::move(it->second.answer);
      answers.erase(it);
    }
  }
  std::optional<std::pair<std::string, std::string>> failure;  // label, message
  if (!answer) {
    // Before the deadline a missing answer just means waiting on; after it, the request is treated
    // as unreachable.
    if (app.now() < d.endpoints_deadline) return;
    failure = {"Unreachable", fmt::format("The server did not answer within {} s.", kEndpointsAnswerLimit.count())};
  } else if (const auto* f = std::get_if<opc_engine::answer::Failed>(&*answer)) {
    failure = {"Connection failed", f->error.text()};
  } else if (const auto* f = std::get_if<opc_engine::answer::EndpointsFailed>(&*answer)) {
    failure = {std::string(failure_label(store::failure_kind_of(f->failure.kind))),
               opc_engine::explain_connection_failure(f->failure)};
  } else if (!std::holds_alternative<opc_engine::answer::Endpoints>(*answer)) {
    failure = {"Connection failed", "The engine answered with something else than endpoints."};
  }
  // The request is cleared before the answer is acted on. clear_test_outcome does nothing while a
  // request is open, and a button pressed again would find it and wait once more.
  const EndpointsPurpose purpose = d.endpoints_purpose;
  d.endpoints_request.reset();
  d.endpoints_purpose = EndpointsPurpose::Show;
  if (failure) {
    d.test_status = TestStatus::done(failure->first, failure->second, false);
    // A save may go on without the endpoints, but a test that asked for them ends here with the
    // failure shown.
    if (purpose == EndpointsPurpose::Save || purpose == EndpointsPurpose::SaveAndConnect) {
      // The save goes ahead once without the check, and its notice says so.
      d.skip_endpoint_check = true;
      d.endpoints_unchecked = true;
      d.pending_button = purpose == EndpointsPurpose::Save ? PendingButton::Save : PendingButton::SaveAndConnect;
    }
    return;
  }
  EndpointsInfo info = endpoints_info(std::get<opc_engine::answer::Endpoints>(*answer).answer);
  // Compared before info is moved into the form. The user may have edited the URL while the
  // question was out.
  const bool same_url = info.asked_url == trim(d.form.url);
  d.form.endpoints = std::move(info);
  d.form.selected_endpoint.reset();
  const auto& list = d.form.endpoints->endpoints;
  // A new connection, or a plain request for endpoints, takes the preferred entry. For an edited
  // profile that is being tested, saved or explained, the entry with its own policy and mode is
  // looked for instead, so its security settings are not changed unasked. If none matches, no
  // endpoint is selected.
  if (purpose == EndpointsPurpose::Show || purpose == EndpointsPurpose::Refresh || !d.form.editing) {
    if (auto best = preferred_endpoint(list)) select_endpoint(d.form, *best);
  } else {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].policy == d.form.policy && list[i].mode == d.form.mode) {
        select_endpoint(d.form, i);
        break;
      }
    }
  }
  // Old results go first, because this also wipes test_status, which is set just below.
  clear_test_outcome(d);
  std::string detail;
  if (const EndpointOption* e = d.form.chosen_endpoint()) {
    detail = fmt::format("preselected {} \xC2\xB7 {}", e->policy, mode_label(e->mode));
  }
  d.test_status = TestStatus::done(fmt::format("{} {}", list.size(), list.size() == 1 ? "endpoint" : "endpoints"),
                                   std::move(detail), true);
  if (purpose == EndpointsPurpose::Explain) {
    apply_endpoint_mismatch(d);
    return;
  }
  // With a changed URL the answer belongs to another server, so the button is not pressed again
  // and the user has to do it.
  if (!same_url) return;
  // The step that called this function reads pending_button further on, so the button's work
  // resumes in the same call.
  if (purpose == EndpointsPurpose::Test) d.pending_button = PendingButton::Test;
  if (purpose == EndpointsPurpose::Save) d.pending_button = PendingButton::Save;
  if (purpose == EndpointsPurpose::SaveAndConnect) d.pending_button = PendingButton::SaveAndConnect;
}

std::string negotiated(const opc_engine::ConnectionRecord& r) {
  static constexpr std::string_view modes[] = {"None", "Sign", "SignAndEncrypt"};
  const auto m = static_cast<std::size_t>(r.mode);
  // A mode value outside the table is shown as "None" instead of reading past its end.
  return fmt::format("{} \xC2\xB7 {}", policy_short_name(r.policy), m < 3 ? modes[m] : "None");
}

// Returns the test to Idle and sorts the failure. A policy refusal is explained from the endpoint
// list, which is fetched first if it belongs to another URL; a refused login opens the Identity
// tab. Other kinds show their label and message.
void end_test_failed(ConnectionDialog& d, App& app, std::optional<store::ConnectionFailure> failure) {
  d.phase = TestPhase::Idle;
  if (!failure) {
    d.test_status = TestStatus::done("Connection failed", "", false);
    return;
  }
  d.server_untrusted = failure->kind == store::FailureKind::NotTrustedByServer;
  if (failure->kind == store::FailureKind::PolicyRefused) {
    if (endpoints_match_url(d.form)) {
      apply_endpoint_mismatch(d);
    } else {
      request_endpoints(d, app, EndpointsPurpose::Explain);
    }
    return;
  }
  d.test_status = TestStatus::done(std::string(failure_label(failure->kind)), failure->message, false);
  if (failure->kind == store::FailureKind::LoginRefused) d.tab = DialogTab::Identity;
}

// Follows the test connection's record: trust wait, activation, close, failure.
void follow_test(ConnectionDialog& d, App& app) {
  // Advances the test by one step per call: Connecting until the session is up, Closing until the
  // engine reports it closed, then Idle. Success is announced at the end of Closing, so a good
  // result also means the test session is gone.
  if (d.phase == TestPhase::Idle || !has_engine(app) || !app.live->shared) return;
  std::optional<opc_engine::ConnState> state;
  std::optional<store::ConnectionFailure> failure;
  std::string security;
  {
    // State, failure and security text are copied out together, so the rest works on one
    // consistent view without the lock.
    std::shared_lock lock(app.live->shared->mutex);
    if (const auto* r = app.live->shared->find_record(d.test_conn)) {
      state = r->state;
      failure = store::connection_failure(*r);
      security = negotiated(*r);
      if (r->accepted_certificate && d.phase == TestPhase::Connecting) {
        // Only a permanent trust given during the test is kept for the save; a trust for this
        // session stays a trust for this session.
        d.test_trusted_thumbprint.reset();
        if (auto t = app.test_trust.find(d.test_conn.value); t != app.test_trust.end()) {
          d.test_trusted_thumbprint = t->second;
        }
      }
    }
  }
  const auto now = app.now();
  // The engine may not have a record for a new connection yet. That is normal until the deadline
  // passes.
  if (!state) {
    if (now >= d.test_deadline) {
      (void)app.send(opc_engine::cmd::Disconnect{d.test_conn});
      end_test_failed(d, app, store::ConnectionFailure{
          fmt::format("The engine did not report the test within {} s.", kTestLimit.count()), std::nullopt,
          store::FailureKind::Other});
    }
    return;
  }
  using S = opc_engine::ConnState;
  if (*state == S::AwaitingTrust) {
    // Set on the first pass alone, so it marks the start of the whole wait.
    if (!d.trust_wait_since) d.trust_wait_since = now;
    d.test_deadline = now + kTestLimit;  // the user's decision does not count against the test
    d.test_status = TestStatus::working("Waiting for your decision on the server's certificate\xE2\x80\xA6");
    return;
  }
  // Moves the start forward by the time spent on the decision. Started at 10 s, waiting from 12 to
  // 20 s and connected at 21 s: the start becomes 18 s and the test reports 3000 ms.
  if (auto since = std::exchange(d.trust_wait_since, std::nullopt)) d.test_started += now - *since;
  if (*state == S::Failed) {
    end_test_failed(d, app, failure);
    return;
  }
  if (d.phase == TestPhase::Connecting) {
    // The time is measured now, before closing, so it covers the activation alone. Closing then
    // gets a full time limit of its own.
    if (*state == S::Connected) {
      d.test_activated_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - d.test_started).count());
      (void)app.send(opc_engine::cmd::Disconnect{d.test_conn});
      d.phase = TestPhase::Closing;
      d.test_deadline = now + kTestLimit;
      d.test_status = TestStatus::working("Closing the test session\xE2\x80\xA6");
      return;
    }
    // Closed before a session was up is reported as the user declining the certificate; a
    // connection error arrives as Failed and was handled above.
    if (*state == S::Closed) {
      d.phase = TestPhase::Idle;
      d.test_status = TestStatus::done(
          "Test stopped", "the certificate was not trusted; nothing was written \xC2\xB7 session closed", false);
      return;
    }
  } else if (*state == S::Closed) {
    d.phase = TestPhase::Idle;
    d.test_status = TestStatus::done(fmt::format("Session activated in {} ms", d.test_activated_ms),
                                     fmt::format("{} \xC2\xB7 session closed", security), true);
    return;
  }
  // Reached in either phase. The session is told to disconnect before the test is given up, so a
  // late connect does not stay open.
  if (now >= d.test_deadline) {
    (void)app.send(opc_engine::cmd::Disconnect{d.test_conn});
    const bool closing = d.phase == TestPhase::Closing;
    end_test_failed(d, app, store::ConnectionFailure{
        closing ? fmt::format("The test session did not close within {} s.", kTestLimit.count())
                : fmt::format("No session within {} s.", kTestLimit.count()),
        std::nullopt, closing ? store::FailureKind::Other : store::FailureKind::Unreachable});
    return;
  }
  // The phase test keeps the "Closing" text from being replaced while the session is shutting
  // down.
  if (d.phase == TestPhase::Connecting) d.test_status = TestStatus::working("Connecting\xE2\x80\xA6");
}

void poll_replies(ConnectionDialog& d, App& app) {
  // Fills in the "saved" marks that were unknown when the dialog opened. If the store gives no
  // answer, they stay as they were.
  if (d.secret_check) {
    if (auto presence = d.secret_check->try_take()) {
      d.form.password_saved = presence->password;
      d.form.passphrase_saved = presence->key_passphrase;
      d.secret_check.reset();
    } else if (d.secret_check->closed_without_answer()) {
      d.secret_check.reset();
    }
  }
  if (d.secret_read) {
    auto secrets = d.secret_read->try_take();
    // The test goes ahead even when the read gave nothing. The missing secret is then passed as
    // empty text, and start_test or the server decides whether that will do.
    if (secrets || d.secret_read->closed_without_answer()) {
      d.secret_read.reset();
      const std::string password = secrets && secrets->password ? *secrets->password : std::string();
      const std::string passphrase = secrets && secrets->key_passphrase ? *secrets->key_passphrase : std::string();
      start_test(d, app, d.test_profile, password, passphrase, d.test_profile_id);
    }
  }
  if (d.file_pick) {
    if (auto outcome = d.file_pick->pending.poll()) {
      // which is copied before file_pick is reset, since the reset destroys it. The value 3 means
      // the certificate and other values the private key.
      const std::uint8_t which = d.file_pick->which;
      d.file_pick.reset();
      if (const auto* chosen = std::get_if<platform::file_dialog::Chosen>(&*outcome)) {
        (which == 3 ? d.form.cert_path : d.form.key_path) = chosen->path;
        remove_issues(d.issues, which == 3 ? FormField::CertPath : FormField::KeyPath);
      } else if (const auto* failed = std::get_if<platform::file_dialog::Failed>(&*outcome)) {
        app.defer_notice({"No file dialog", fmt::format("{} \xC2\xB7 type the path instead", failed->text),
                          glyph(0xE193)});
      }
    }
  }
}

}  // namespace

ConnectionDialog new_connection_dialog_state(std::optional<std::string> site) {
  ConnectionDialog d;
  d.form = ConnectionForm::new_connection(std::move(site));
  d.focus_name = true;
  return d;
}

ConnectionDialog edit_connection_dialog_state(App& app, const store::Profile& profile, DialogTab tab,
                                              std::optional<std::string> login_prompt) {
  ConnectionDialog d;
  const int password = secret_state(app, profile.id, store::SecretKind::Password);
  const int passphrase = secret_state(app, profile.id, store::SecretKind::KeyPassphrase);
  // Both secrets have to be known before their marks are trusted. Otherwise the form starts with
  // both unset and a background check corrects them through poll_replies.
  const bool known = password != 2 && passphrase != 2;
  d.form = ConnectionForm::from_profile(profile, known && password == 1, known && passphrase == 1);
  if (!known && app.live && app.live->secrets) {
    d.secret_check = store::post_presence_of_one(*app.live->secrets, profile.id, repaint_of(app));
  }
  d.tab = tab;
  d.login_prompt = std::move(login_prompt);
  return d;
}

DialogContext dialog_context(const App& app) {
  DialogContext c;
  if (app.live) c.sites = app.store.sites;
  if (app.live && app.live->shared) {
    // The engine may replace its certificate at any moment, so the thumbprint is copied under the
    // lock.
    std::shared_lock lock(app.live->shared->mutex);
    if (app.live->shared->own_certificate) c.own_thumbprint = app.live->shared->own_certificate->thumbprint;
  }
  return c;
}

// Returns true when the form has problems, so callers stop on true. The tab holding the first
// problem is opened, and an old test status is removed to make room for it.
bool check_form(ConnectionDialog& d) {
  d.issues = validate_form(d.form);
  if (d.issues.empty()) return false;
  d.tab = issue_tab(d.issues.front().field);
  d.test_status.reset();
  return true;
}

// Returns true when the caller has to stop and wait for endpoints. It asks just when a new or
// changed URL has no matching list and an engine is there to ask.
bool fetch_endpoints_first(ConnectionDialog& d, App& app, EndpointsPurpose purpose) {
  // A request already out is not repeated; it takes on the latest purpose, so Save pressed while a
  // Test waits turns the wait into a save.
  if (d.endpoints_request) {
    d.endpoints_purpose = purpose;
    return true;
  }
  // Used up on reading: the exception holds for one attempt after a failed request, and the next
  // one asks again.
  if (std::exchange(d.skip_endpoint_check, false)) return false;
  if (endpoints_match_url(d.form)) return false;
  // An edited profile whose URL is unchanged is not checked again, so it can be saved while its
  // server is down.
  if (d.form.editing && d.form.editing->url == trim(d.form.url)) return false;
  if (!has_engine(app)) return false;
  request_endpoints(d, app, purpose);
  // request_endpoints may have turned the URL down, in which case there is nothing to wait for.
  return d.endpoints_request.has_value();
}

// Checks the URL, sends the question and notes the request number and deadline that
// take_endpoints_answer looks for. If it returns early, endpoints_request is left unset by this
// call, and the form or status says why.
void request_endpoints(ConnectionDialog& d, App& app, EndpointsPurpose purpose) {
  remove_issues(d.issues, FormField::Url);
  if (auto issue = url_issue(d.form.url)) {
    d.issues.push_back({FormField::Url, *issue});
    d.tab = DialogTab::Endpoint;
    return;
  }
  if (!has_engine(app)) {
    d.test_status = TestStatus::done("No engine", "this run has no engine to ask (OPC_LUMVAR_FIXTURE)", false);
    return;
  }
  const auto request = app.live->next_request();
  (void)app.send(opc_engine::cmd::GetEndpoints{request, std::string(trim(d.form.url))});
  d.endpoints_request = request;
  d.endpoints_deadline = app.now() + kEndpointsAnswerLimit;
  d.endpoints_purpose = purpose;
  d.endpoint_notice.reset();
  d.test_status = TestStatus::working(purpose == EndpointsPurpose::Show
                                          ? fmt::format("Asking {} for its endpoints\xE2\x80\xA6", endpoint_host(d.form.url))
                                          : std::string("Getting endpoints\xE2\x80\xA6"));
}

// Starts a test connection, or explains in the status why it cannot. The phase changes only after
// the profile has been converted and the command sent, so an early return leaves the dialog ready
// for another try.
void start_test(ConnectionDialog& d, App& app, const store::Profile& profile, const std::string& password,
                const std::string& key_passphrase, std::optional<std::string> profile_id) {
  if (!app.live) {
    d.test_status = TestStatus::done("No engine", "this run has no engine to connect with (OPC_LUMVAR_FIXTURE)", false);
    return;
  }
  if (!app.engine_running()) {
    d.test_status = TestStatus::done("Could not start the test", "The engine is not running.", false);
    return;
  }
  auto ready = store::to_connection_profile(profile, password, key_passphrase);
  if (!ready) {
    d.test_status = TestStatus::done("Could not start the test", ready.error(), false);
    return;
  }
  const auto conn = app.live->next_conn();
  (void)app.send(opc_engine::cmd::TestConnect{conn, std::move(*ready)});
  // Ties the connection number to the profile under test; the entry is empty for a connection that
  // has not been saved yet.
  app.test_connections[conn.value] = std::move(profile_id);
  d.phase = TestPhase::Connecting;
  d.test_conn = conn;
  d.test_started = app.now();
  d.test_deadline = d.test_started + kTestLimit;
  d.trust_wait_since.reset();
  d.last_test_conn = conn;
  // save compares this URL with the form to decide whether trust given in this test applies. The
  // trust of an earlier test is dropped just below, so it cannot be credited to this one.
  d.last_test_url = profile.url;
  d.test_trusted_thumbprint.reset();
  d.server_untrusted = false;
  d.endpoint_notice.reset();
  d.test_status = TestStatus::working("Connecting\xE2\x80\xA6");
}

void clear_test_outcome(ConnectionDialog& d) {
  // A running test or an open request owns the status line, so clearing it then would hide work in
  // progress.
  if (d.phase != TestPhase::Idle || d.endpoints_request) return;
  d.test_status.reset();
  d.server_untrusted = false;
  d.endpoint_notice.reset();
}

void apply_endpoint_mismatch(ConnectionDialog& d) {
  auto e = explain_endpoint_mismatch(d.form);
  // The message is copied into the status before the next line moves it into the notice.
  d.test_status = TestStatus::done(e.message, "", false);
  d.endpoint_notice = EndpointNotice{std::move(e.message), std::move(e.action)};
}

// Writes the profile to the app's store, tells the engine about permanent trust and queues the
// follow-up actions. Returns false if nothing was saved, which keeps the dialog open with the
// error in save_error.
bool finish_save(ConnectionDialog& d, App& app, const SaveContext& save) {
  if (!app.live) return false;
  if (auto saved = app.store.upsert_profile(save.profile, save.secrets); !saved) {
    d.save_error = fmt::format("Could not save the connection: {}", saved.error());
    return false;
  }
  ++app.live->changes;
  // Trust is made permanent in the engine only after the profile was saved, so a failed save does
  // not leave it behind.
  if (save.trusted_thumbprint && app.engine_running()) {
    (void)app.send(opc_engine::cmd::PersistTestTrust{*save.trusted_thumbprint});
  }
  std::string detail = fmt::format("{} \xC2\xB7 {}", save.profile.name, save.profile.site);
  if (std::exchange(d.endpoints_unchecked, false)) detail += " \xC2\xB7 endpoints not checked";
  if (save.connect) {
    // "Connecting" first: a refusal from the connect, applied after it, is the notice that stays.
    app.show_notice("Connecting", detail, glyph(kDone));
    app.queue(action::ConnectServer{save.profile.id});
    app.queue(action::RevealConnection{save.profile.id});
    return true;
  }
  // The open connection still runs with the old settings, hence the hint to reconnect. This
  // applies to an edited profile that has a view at present.
  if (d.form.editing && app.live->view(save.profile.id)) detail += " \xC2\xB7 reconnect to apply the changes";
  app.queue(action::RevealConnection{save.profile.id});
  app.show_notice("Connection saved", detail, glyph(kDone));
  return true;
}

void browse_user_file(ConnectionDialog& d, App& app, std::uint8_t which) {
  // One chooser at a time, so a second click cannot replace the one whose answer is awaited.
  if (d.file_pick) return;
  platform::FileDialogRequest request;
  request.title = which == 3 ? "Choose the user certificate" : "Choose the private key";
  // Gives the typed folder, or the folder of a typed file, if it exists: "/tmp/key.pem" gives
  // "/tmp". Errors count as no folder, because the error_code overloads do not throw.
  auto folder_of = [](std::string_view text) -> std::optional<std::string> {
    const std::filesystem::path p{std::string(trim(text))};
    std::error_code ec;
    if (p.empty()) return std::nullopt;
    if (std::filesystem::is_directory(p, ec)) return p.string();
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) return p.parent_path().string();
    return std::nullopt;
  };
  const auto& own = which == 3 ? d.form.cert_path : d.form.key_path;
  const auto& other = which == 3 ? d.form.key_path : d.form.cert_path;
  // The field being filled decides the start folder. The other field is the second choice, as
  // certificate and key are often kept together.
  request.folder = folder_of(own);
  if (!request.folder) request.folder = folder_of(other);
  if (which == 3) request.filter = {"Certificate", {"der", "pem", "crt", "cer"}};
  else request.filter = {"All files", {}};
  d.file_pick = FilePick{which, platform::spawn_file_dialog(std::move(request), repaint_of(app), d.file_runner)};
}

// One step per frame; false means the dialog should close. Replies are taken first, then the
// buttons, because a reply can press a button or ask for closing. The secret read comes before
// follow_test, so a test it starts is followed at once.
bool connection_dialog_step(ConnectionDialog& d, App& app) {
  if (d.save_job) {
    auto result = d.save_job->try_take();
    if (result || d.save_job->closed_without_answer()) {
      d.save_job.reset();
      d.test_status.reset();
      // No result means the background work ended without answering, and a result can itself carry
      // the store's error. In both cases the profile is not saved and the dialog stays open.
      if (!result) {
        d.save_error = std::string(kBackgroundWorkFailed);
      } else if (!*result) {
        d.save_error = result->error();
      } else if (finish_save(d, app, d.save_context)) {
        return false;
      }
    }
  }
  poll_replies(d, app);
  take_endpoints_answer(d, app);
  follow_test(d, app);
  if (d.close_requested) {
    d.close_requested = false;
    // A close asked for during a save is dropped, since the answer still needs this dialog to
    // finish the save.
    if (!d.save_job) return false;
  }
  if (auto which = std::exchange(d.pending_browse, std::nullopt)) browse_user_file(d, app, *which);
  // Taken out before it is handled, so work that sets a button again is acted on in the next step
  // and not lost.
  const auto button = std::exchange(d.pending_button, std::nullopt);
  if (!button) return true;
  switch (*button) {
    case PendingButton::Cancel:
      if (d.save_job) return true;  // a running save cannot be abandoned
      // Dropping the read keeps its answer from starting a test after Cancel. A running test is
      // told to disconnect, so its session does not outlive the dialog.
      d.secret_read.reset();
      if (d.phase != TestPhase::Idle && app.engine_running()) (void)app.send(opc_engine::cmd::Disconnect{d.test_conn});
      d.phase = TestPhase::Idle;
      return false;
    case PendingButton::GetEndpoints: request_endpoints(d, app, EndpointsPurpose::Show); break;
    case PendingButton::Test: test_connection(d, app); break;
    case PendingButton::Save:
    case PendingButton::SaveAndConnect:
      save(d, app, *button == PendingButton::SaveAndConnect);
      // Set by a save that had no secret to wait for; the dialog closes in this same step.
      if (d.close_requested) return false;
      break;
    case PendingButton::CopyThumbprint:
      if (auto t = dialog_context(app).own_thumbprint) app.queue(action::CopyText{*t, "Thumbprint"});
      break;
    case PendingButton::ExportCertificate: d.export_requested = true; break;
    case PendingButton::UseOffered: use_offered(d, app); break;
  }
  return true;
}

}  // namespace lumvar::app::shell::dialogs

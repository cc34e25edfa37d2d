#pragma once
// The new and edit connection dialog's state and the steps it takes after each frame: check
// the form, ask the server for its endpoints, run a throw-away test session, save. Drawing
// only edits the form and records the button asked for; everything here runs afterwards.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lumvar/app/platform/file_dialog.hpp"
#include "lumvar/app/shell/dialogs/form.hpp"
#include "lumvar/app/store/reply.hpp"
#include "lumvar/app/store/secrets.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::dialogs {

struct CertificateExportDialog;

using Clock = std::chrono::steady_clock;

// How long the dialog waits for an endpoints answer, and for a test session to open (time spent
// on the user's certificate decision does not count): a lost answer ends in a failure.
inline constexpr std::chrono::seconds kEndpointsAnswerLimit{30};
inline constexpr std::chrono::seconds kTestLimit{60};

enum class TestPhase : std::uint8_t { Idle, Connecting, Closing };

// 0 save, 1 save and connect, 2 show the answer, 3 test, 5 refreshed for "use what the server
// offers", 6 explain a mismatch.
enum class EndpointsPurpose : std::uint8_t { Save = 0, SaveAndConnect = 1, Show = 2, Test = 3, Refresh = 5, Explain = 6 };

enum class PendingButton : std::uint8_t {
  Save = 0, SaveAndConnect = 1, GetEndpoints = 2, Test = 3, Cancel = 5, CopyThumbprint = 6, ExportCertificate = 7,
  UseOffered = 8
};

struct TestStatus {
  bool busy = false;
  std::string title;  // the busy text while busy
  std::string detail;
  bool ok = false;

  static TestStatus working(std::string text) { return {true, std::move(text), {}, false}; }
  static TestStatus done(std::string title, std::string detail, bool ok) {
    return {false, std::move(title), std::move(detail), ok};
  }
  bool operator==(const TestStatus&) const = default;
};

struct EndpointNotice {
  std::string message;
  std::string action;
  bool operator==(const EndpointNotice&) const = default;
};

struct SaveContext {
  store::Profile profile;
  std::vector<store::SecretChange> secrets;
  std::optional<std::string> trusted_thumbprint;
  bool connect = false;
};

struct FilePick {
  std::uint8_t which = 3;  // 3 certificate, 4 private key
  platform::PendingFileDialog pending;
};

// Where secrets typed in the dialog are kept: 0 keychain, 1 encrypted file, 2 memory, 255 unknown.
enum class SecretStoreKind : std::uint8_t { Keychain = 0, EncryptedFile = 1, Memory = 2, Unknown = 255 };

// What the sections read each frame besides the dialog.
struct DialogContext {
  std::vector<std::string> sites;
  std::optional<std::string> own_thumbprint;
  SecretStoreKind secret_store = SecretStoreKind::Unknown;
};

struct ConnectionDialog {
  ConnectionForm form;
  DialogTab tab = DialogTab::General;
  TestPhase phase = TestPhase::Idle;
  opc_engine::ConnId test_conn{0};
  Clock::time_point test_started{};
  Clock::time_point test_deadline{};
  // Since when the test has waited for the user's certificate decision: that time is not the
  // server's, so it is left out of the activation time the test reports.
  std::optional<Clock::time_point> trust_wait_since;
  std::uint64_t test_activated_ms = 0;
  std::optional<std::string> test_trusted_thumbprint;  // trusted permanently during the last test
  opc_engine::ConnId last_test_conn{0};
  std::optional<std::string> last_test_url;
  std::optional<opc_engine::RequestId> endpoints_request;
  Clock::time_point endpoints_deadline{};
  EndpointsPurpose endpoints_purpose = EndpointsPurpose::Show;
  std::optional<store::Reply<store::Presence>> secret_check;
  std::optional<store::Reply<store::DialogSecrets>> secret_read;
  store::Profile test_profile;
  std::optional<std::string> test_profile_id;
  std::optional<store::Reply<std::expected<void, std::string>>> save_job;
  SaveContext save_context;
  std::optional<FilePick> file_pick;
  std::vector<FormIssue> issues;
  std::optional<std::string> save_error;
  std::optional<std::string> login_prompt;
  std::optional<TestStatus> test_status;
  std::optional<EndpointNotice> endpoint_notice;
  bool focus_name = false;
  bool skip_endpoint_check = false;
  bool endpoints_unchecked = false;
  bool server_untrusted = false;
  std::optional<PendingButton> pending_button;
  std::optional<std::uint8_t> pending_browse;  // 3 certificate, 4 key: "Browse…" pressed
  platform::FileDialogRunner file_runner;      // empty: the platform's panel
  bool close_requested = false;
  bool export_requested = false;  // the certificate export asked for (button 7)
  // The certificate export opened over this dialog; dropped when it closes.
  std::shared_ptr<CertificateExportDialog> certificate_export;
};

ConnectionDialog new_connection_dialog_state(std::optional<std::string> site);
// An edit of a saved profile: the saved-secret flags from the presence cache, or a presence read
// started when the cache does not know them.
ConnectionDialog edit_connection_dialog_state(App& app, const store::Profile& profile, DialogTab tab,
                                              std::optional<std::string> login_prompt);

DialogContext dialog_context(const App& app);

bool check_form(ConnectionDialog& d);
bool fetch_endpoints_first(ConnectionDialog& d, App& app, EndpointsPurpose purpose);
void request_endpoints(ConnectionDialog& d, App& app, EndpointsPurpose purpose);
void start_test(ConnectionDialog& d, App& app, const store::Profile& profile, const std::string& password,
                const std::string& key_passphrase, std::optional<std::string> profile_id);
void clear_test_outcome(ConnectionDialog& d);
void apply_endpoint_mismatch(ConnectionDialog& d);
bool finish_save(ConnectionDialog& d, App& app, const SaveContext& save);
// Opens the panel for the certificate (3) or key (4) path unless one is open.
void browse_user_file(ConnectionDialog& d, App& app, std::uint8_t which);

// The dialog's work after drawing: replies, answers, the test's progress, the file pick and
// the button asked for. False when the dialog is to close.
bool connection_dialog_step(ConnectionDialog& d, App& app);

}  // namespace lumvar::app::shell::dialogs

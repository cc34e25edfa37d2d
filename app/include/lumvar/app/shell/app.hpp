#pragma once
// App: everything the window shows and every link to the engine and to background work.
// This part knows no window: the frame (frame.hpp) draws from it and queues UiActions, and
// everything an action does happens here, testable with a fake desktop and command sink.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumvar/app/shell/actions.hpp"
#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/explorer/sections.hpp"
#include "lumvar/app/shell/alarms/actions.hpp"
#include "lumvar/app/shell/history/reads.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/items/pending.hpp"
#include "lumvar/app/shell/live.hpp"
#include "lumvar/app/shell/node/node_store.hpp"
#include "lumvar/app/shell/publishing/model.hpp"
#include "lumvar/app/shell/publishing/pause.hpp"
#include "lumvar/app/shell/server/server_info.hpp"
#include "lumvar/app/shell/settings.hpp"
#include "lumvar/app/shell/toast.hpp"
#include "lumvar/app/shell/trace/pages.hpp"
#include "lumvar/app/shell/trust.hpp"
#include "lumvar/app/shell/write/state.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "lumvar/app/store/startup.hpp"
#include "opc_engine/shared.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell {

// What the actions need of the desktop; the window supplies the real one, tests a fake.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void set_clipboard(const std::string& text) = 0;
  // The system's error text when the opener cannot start.
  virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;
  virtual std::optional<std::string> reveal_file(const std::filesystem::path& path) = 0;
  virtual void set_dark(bool dark) = 0;
  // Ask for another frame after `seconds` (0: at once).
  virtual void repaint_after(double seconds) = 0;
};

// The maker's website, shown in About.
inline constexpr std::string_view kWebsiteUrl = "https://opc-lumvar.tolvenhart.com";

namespace dialogs {
struct ConnectionDialog;
struct SitePrompt;
struct ConditionPrompt;
struct AddItemsPrompt;
struct TransferDialog;
struct CertificateExportDialog;
}

namespace overlay {
struct About {};
struct CrashNotice {
  std::filesystem::path report;
};
struct NewConnection {
  std::optional<std::string> site;
};
struct EditConnection {
  std::string server;
  std::uint8_t section = 0;
  std::optional<std::string> message;
};
// Asks before a destructive action; the action is queued only when the user confirms.
struct ConfirmPrompt {
  std::string title;
  std::string body;
  std::string button;
  UiAction on_confirm;
};
// The open connection dialog (dialogs/), made from NewConnection or EditConnection on its
// first frame.
struct ConnectionDialog {
  std::shared_ptr<dialogs::ConnectionDialog> state;
};
// The prompts and the import and export window, drawn by dialogs/.
struct SitePrompt {
  std::shared_ptr<dialogs::SitePrompt> state;
};
struct ConditionPrompt {
  std::shared_ptr<dialogs::ConditionPrompt> state;
};
struct AddItems {
  std::shared_ptr<dialogs::AddItemsPrompt> state;
};
struct Transfer {
  std::shared_ptr<dialogs::TransferDialog> state;
};
struct CertificateExport {
  std::shared_ptr<dialogs::CertificateExportDialog> state;
};
}  // namespace overlay
using ModalOverlay = std::variant<std::monostate, overlay::About, overlay::CrashNotice, overlay::NewConnection,
                                  overlay::EditConnection, overlay::ConfirmPrompt, overlay::ConnectionDialog,
                                  overlay::SitePrompt, overlay::ConditionPrompt, overlay::AddItems, overlay::Transfer,
                                  overlay::CertificateExport>;

struct NavState {
  std::vector<Tab> tabs;
  std::size_t active = 0;  // beyond the list: no tab is active
  std::string selected_server;
  // The server the user is on: the one of the last front tab that belonged to a server (the top
  // bar's switch opens its server's page). Pages of no server, such as a watch list, act on it.
  std::string current_server;
  std::string nav_text;
  std::set<std::string> expanded;
  bool side_open = true;
  SideSection side_section = SideSection::Servers;
  bool publishing = true;
  std::uint8_t node_id_mode = 0;
  explore::SpaceState space;

  const Tab* active_tab() const { return active < tabs.size() ? &tabs[active] : nullptr; }
  // The front tab's server, else the one last shown.
  std::string_view on_server() const;
};

struct AppOptions {
  Settings settings;
  std::optional<std::filesystem::path> settings_path;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> ready_file;
  std::optional<LivePart> live;  // none: fixture mode
  store::Store store = store::Store::in_memory();
  Desktop* desktop = nullptr;
  ServerList servers;
};

// A live run's options from what the start brought up: the engine's command channel and shared
// state (the engine itself stays in `started`, which outlives the App), the simulator's thread,
// the secrets, the workspace and the start's notices; `repaint` wakes the window.
void take_live_start(AppOptions& options, store::LiveStart& started, std::function<void()> repaint);

class App {
 public:
  using Clock = std::chrono::steady_clock;
  explicit App(AppOptions options);

  // Queueing is the only way drawing code asks for a change.
  void queue(UiAction a) { actions.push_back(std::move(a)); }
  // Applies every queued action in order; actions queued meanwhile wait for the next call.
  void apply_actions();

  void show_notice(std::string title, std::string detail, std::string glyph_text);
  void notify_failure(std::string title, std::string detail);
  // The end of a write, call or history flow: amber when something went wrong, green otherwise.
  void show_outcome_notice(std::string title, std::string detail, std::string glyph_text, bool warning);
  // A deferred notice, shown by the frame's next notice step.
  void defer_notice(Notice n) { notices.push_back(std::move(n)); }
  // The frame's notice step: App's queue, then the live notices.
  void show_queued_notices();

  // The frame's engine steps: finished secret reads become Connect commands or notices.
  void collect_pending_connects();
  // Takes the bench simulator's start report once: attaches the simulator to the engine and
  // opens the bench connection, or keeps the failure for the views that report it.
  void collect_bench_start();
  // Merges every connection view with the engine's state under one read of it; each view that
  // changed counts in the live part's change counter.
  void merge_engine_state();
  // Subscribes the planned watch lists, and the kept subscriptions its session was not asked for
  // yet, of every connection whose session is up.
  void subscribe_planned();
  // Opens the bench connection (its own profile and overview watch lists); the error text when
  // it cannot.
  std::optional<std::string> open_bench_overview();
  // Rebuilds the live server list when the engine's records or the live part changed.
  void refresh_server_list();
  // A live run opens the first subscription's tab once, when the server list first shows one.
  void open_first_subscription_tab();

  // The global publishing pause: while paused every active subscription is asked once to stop
  // publishing; when it resumes, every stopped one is asked to publish again. The press is told
  // once each has answered: done, kept for when the server holds it again, or refused.
  void publishing_pause_step();
  // The server list's name of the connection's subscription.
  std::string subscription_name_of(opc_engine::ConnId conn, opc_engine::SubId sub) const;

  // The trust prompt's steps: raised for a connection that waits for a decision, then its
  // status lines follow the connection.
  void trust_prompt_step();
  void apply_trust_choice(TrustChoice choice);

  // A page's first requests when its tab is opened: the server overview, a node's Browse and
  // class read, a watch-list file not loaded yet.
  void first_load(const Tab& t);
  // The recent watch lists changed: the settings keep their paths and the live part redraws.
  void commit_recent_watch_lists();

  // Rebuilds the palette entries when what they show changed.
  void refresh_palette_entries();
  void set_servers(ServerList list);

  // The frame's end: widths into the settings, the debounced save, the ready file.
  void end_of_frame(std::optional<float> side_width, std::optional<float> inspector_width);
  // The stacked inspector's kept height as the kit holds it this frame; a change is saved with
  // the widths.
  void keep_inspector_height(std::optional<float> height);
  void mark_settings_changed() { saver.mark_changed(now()); }
  // Another frame after `seconds` (0: at once).
  void repaint_after(double seconds) {
    repaint_asked_ = true;
    if (desktop_) desktop_->repaint_after(seconds);
  }
  // The window's exit hook, however the program is asked to end: a running settings save is
  // awaited (bounded), a pending change saved, and in a live run the secret worker's earlier
  // jobs awaited for at most three seconds.
  void on_exit();

  bool fixture() const { return !live.has_value(); }
  bool engine_running() const { return live && live->engine_running(); }
  // Sends a command when the engine runs; false when it does not (or has gone).
  bool send(opc_engine::Command c);

  // The clocks the actions use; tests set them.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  double ui_time = 0;  // the GUI clock of the current frame, in seconds

  Settings settings;
  SettingsSaver saver;
  bool dark = true;
  NavState nav;
  ui_kit::CommandPalette palette;
  std::vector<UiAction> palette_actions;
  std::vector<UiAction> actions;
  std::vector<Notice> notices;
  // The history and alarms pages' state and what they asked for this frame.
  history::HistoryPages history_pages;
  alarms::AlarmsPages alarms_pages;
  ToastState toast;
  ModalOverlay overlay;
  ServerList servers;
  std::optional<LivePart> live;
  store::Store store;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> ready_file;
  bool first_subscription_opened = false;
  std::optional<TrustPrompt> trust_prompt;
  bool previous_publishing = true;
  // When publishing was last paused and resumed: values queued meanwhile explain overflows.
  std::optional<publishing::Pause> publishing_pause;
  std::set<std::pair<std::uint32_t, std::uint32_t>> stop_requests;  // (connection, subscription)
  // SetPublishing sent for a pause or a resume, by (connection, subscription): a refusal the
  // engine reports after it is shown, once, also one that comes once the server holds a
  // subscription it was kept for.
  std::map<publishing::Key, publishing::PublishingSent> publishing_sent;
  // The last press of Pause or Resume until it is told, in one notice, as the engine reports it.
  std::optional<publishing::PublishingPress> publishing_press;
  PromptedCertificates prompted_certificates;
  WirePages wire;  // traces, the chunk decoder, recordings
  // Test sessions the connection dialog opened (ConnId value -> saved profile id, none for a new
  // connection), and the thumbprints the user trusted permanently during one of them.
  std::map<std::uint32_t, std::optional<std::string>> test_connections;
  std::map<std::uint32_t, std::string> test_trust;
  node::NodeStore nodes;
  explore::JoinedPaths node_paths;  // what the node page in front shows its NodeIds' paths from
  server::ServerPages server_pages;
  // Today's date in UTC as "YYYY-MM-DD"; tests set it.
  std::function<std::string()> today;
  // Subscription pages: their per-tab state and the item operations waiting for answers.
  items::Pages subscription_pages;
  items::ItemOps item_ops;
  // Writes and method calls: attributes, the pending write, call forms and their confirmations.
  write::WriteState writes;
  // Watch-list jobs, recent files and what subscriptions came from them.
  watch::WatchState watch;
  // The Certificates section's view of the PKI folder.
  explore::FolderScan certificate_scan;

 private:
  void apply(UiAction& a);
  void open_tab(Tab t);
  void reveal_active_server();
  void toggle_publishing();
  void open_licence_notices();
  void reveal_path(const std::filesystem::path& p);
  void edit_connection(const std::string& key, std::uint8_t section, std::optional<std::string> message);
  void connect_server(const std::string& key);
  void disconnect_server(const std::string& key);
  void duplicate_connection(const std::string& key);
  void delete_connection(const std::string& key);
  void delete_site(const std::string& site);
  void reveal_connection(const std::string& key);
  void review_certificate(const std::string& key);
  void record_trust_memo(TrustPrompt& p);
  std::string display_name(const std::string& key) const;

  Desktop* desktop_;
  std::optional<std::string> palette_key_;
  // Whether this frame and the one before asked for another (end_of_frame).
  bool repaint_asked_ = false;
  bool repaint_asked_before_ = false;
};

// The fixture's navigation at start: three tabs, "wtp" selected, its sites expanded.
NavState fixture_navigation();
// The live run's navigation at start: no tabs, the bench simulator selected.
NavState live_navigation();
// The licence notices the About dialog offers, written to "THIRD_PARTY_NOTICES.txt".
std::string licence_notices_text();
// Where a font's licence text lies, relative to the notices document ("licenses/Inter.txt"); it
// is written there with the document.
std::string font_licence_file(std::string_view component);
// Writes the ready file; a failure is logged and the run goes on.
void write_ready_file(const std::filesystem::path& path);

}  // namespace lumvar::app::shell

/*
 * Shows a native file panel without blocking the caller. spawn_file_dialog starts a detached
 * thread whose runner, by default run_native_file_dialog, blocks until there is an outcome and
 * sends it through a Reply; the caller collects it with PendingFileDialog::poll. The default
 * runner asks the desktop portal over D-Bus first and starts zenity only when the portal did not
 * take the request. Both ways end in Chosen, Cancelled or Failed, and both stop waiting for the
 * user after kPanelLimit.
 */
#include "lumvar/app/platform/file_dialog.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lumvar/log.hpp"

extern char** environ;

namespace lumvar::app::platform {

namespace {

// A panel the user forgets is closed after this long, so its thread always ends.
constexpr std::chrono::minutes kPanelLimit{30};

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

// Starts a program found through PATH with its stdout on a pipe. On success the caller owns both
// members: it must close out and wait for pid.
std::expected<Spawned, std::string> spawn_with_output(const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs this process starts. The copy that
  // adddup2 puts on stdout lacks the flag, so the child keeps that one.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go, or read() would not report end of file after the child exits.
  close(fds[1]);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    close(fds[0]);
    if (rc == ENOENT) return std::unexpected(fmt::format("{} is not installed", args.front()));
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return Spawned{pid, fds[0]};
}

FileDialogOutcome run_zenity(const FileDialogRequest& request) {
  auto child = spawn_with_output(zenity_arguments(request));
  if (!child) return file_dialog::Failed{child.error()};
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kPanelLimit;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{child->out, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Reading goes on even after out is full, so that zenity does not block on a full pipe.
    const ssize_t n = read(child->out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A path is short; anything far longer is not an answer worth keeping.
    if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
  }
  close(child->out);
  if (timed_out) kill(child->pid, SIGTERM);
  // The child is waited for after a timeout as well, or it would stay behind as a zombie.
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return file_dialog::Failed{"the file dialog was left open too long"};
  if (!WIFEXITED(status)) return file_dialog::Failed{"zenity ended abnormally"};
  const int code = WEXITSTATUS(status);
  // Exit code 1 is zenity's cancel; a success with an empty answer is treated the same way below.
  if (code == 1) return file_dialog::Cancelled{};
  if (code != 0) return file_dialog::Failed{fmt::format("zenity ended with code {}", code)};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return file_dialog::Cancelled{};
  return file_dialog::Chosen{out};
}


// ---- the desktop portal ----------------------------------------------------------------------

// Only a bus that is known to be there is asked: without an address GLib would try to start a
// bus of its own through dbus-launch.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Frees one GLib pointer at the end of the scope; null means there is nothing to free. p is open
// so that GLib calls can fill it, as with &error.p, and copying is off because two owners would
// free it twice.
template <class T, void (*Free)(T*)>
struct GOwned {
  T* p = nullptr;
  GOwned() = default;
  explicit GOwned(T* q) : p(q) {}
  GOwned(const GOwned&) = delete;
  GOwned& operator=(const GOwned&) = delete;
  ~GOwned() {
    if (p) Free(p);
  }
};
void unref_object(GDBusConnection* c) { g_object_unref(c); }
using OwnedConnection = GOwned<GDBusConnection, unref_object>;
using OwnedError = GOwned<GError, g_error_free>;
using OwnedVariant = GOwned<GVariant, g_variant_unref>;
using OwnedLoop = GOwned<GMainLoop, g_main_loop_unref>;

// Lives on the stack of run_portal_file_dialog and is filled by on_portal_response. response
// starts at 2, which portal_outcome reads as a failure. results holds a reference that
// run_portal_file_dialog must release.
struct PortalAnswer {
  GMainLoop* loop = nullptr;
  bool answered = false;
  guint32 response = 2;
  GVariant* results = nullptr;
};

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
  auto* a = static_cast<PortalAnswer*>(data);
  // A second answer would overwrite results and leak the first, and a value of another shape would
  // not fit g_variant_get, so both are ignored.
  if (a->answered || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(params, "(u@a{sv})", &a->response, &a->results);
  a->answered = true;
  g_main_loop_quit(a->loop);
}

gboolean on_portal_deadline(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// The result is a floating reference, which the g_variant_new call that packs the request takes
// over.
GVariant* portal_options(const FileDialogRequest& request, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (request.file_name) {
    g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.file_name->c_str()));
  }
  if (request.folder) {
    // The folder goes as bytes with their terminating NUL.
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(request.folder->c_str()));
  }
  if (!request.filter.extensions.empty()) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const auto& e : request.filter.extensions) {
      g_variant_builder_add(&patterns, "(us)", 0u, fmt::format("*.{}", e).c_str());
    }
    // The filter is used twice, in filters and as current_filter. The first use would take over a
    // floating reference, so a real one is held here until both are done.
    GVariant* filter = g_variant_ref_sink(g_variant_new("(s@a(us))", request.filter.name.c_str(),
                                                        g_variant_builder_end(&patterns)));
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    g_variant_builder_add_value(&filters, filter);
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    g_variant_builder_add(&options, "{sv}", "current_filter", filter);
    g_variant_unref(filter);
  }
  return g_variant_builder_end(&options);
}

// Response 0 is a success, 1 a cancel and anything else a failure. A success without a uri also
// counts as a cancel. Only the first uri is used.
FileDialogOutcome portal_outcome(guint32 response, GVariant* results) {
  if (response == 1) return file_dialog::Cancelled{};
  if (response != 0) return file_dialog::Failed{std::string(kFileDialogFailed)};
  const gchar** uris = nullptr;
  // "^a&s" allocates just the array, while its strings belong to results. So g_free on the array
  // is enough.
  if (!results || !g_variant_lookup(results, "uris", "^a&s", &uris) || !uris || !uris[0]) {
    g_free(uris);
    return file_dialog::Cancelled{};
  }
  // Undoes percent encoding, so "a%20b.txt" becomes "a b.txt", and gives null for a uri that is
  // not a local file.
  gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr);
  g_free(uris);
  if (!path) return file_dialog::Failed{"the file dialog chose a place that is not a local file"};
  std::string out(path);
  g_free(path);
  return file_dialog::Chosen{std::move(out)};
}

// The request object's path the portal will use: the caller's unique name without its ':'
// and with '.' as '_', then the token.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  // The name ":1.42" with the token "lumvar7_0" gives a path ending in "/1_42/lumvar7_0".
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (auto& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// Linux accepts at most 15 characters here and rejects a longer name; "opc-file-dialog" has
// exactly 15.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Gives the outcome once. The result is nullopt both while the panel is open and after the outcome
// was taken, so the caller must remember that it got one. A Reply closed without an answer becomes
// Failed, which spares the caller an endless wait.
std::optional<FileDialogOutcome> PendingFileDialog::poll() {
  if (done_) return std::nullopt;
  if (auto v = reply_.try_take()) {
    done_ = true;
    return v;
  }
  if (reply_.closed_without_answer()) {
    done_ = true;
    return file_dialog::Failed{std::string(kFileDialogFailed)};
  }
  return std::nullopt;
}

// A filter without extensions is cleared whole, its name included, since it would match nothing.
FileDialogRequest prepare_file_dialog(FileDialogRequest request) {
  if (request.folder && !is_folder(*request.folder)) request.folder.reset();
  if (request.filter.extensions.empty()) request.filter = {};
  return request;
}

// The thread is never joined, so the returned object is how the outcome is reached. runner and
// repaint are both called on that thread, and neither may throw, since an exception leaving a
// thread's function ends the process.
PendingFileDialog spawn_file_dialog(FileDialogRequest request, std::function<void()> repaint, FileDialogRunner runner) {
  store::Reply<FileDialogOutcome> reply;
  auto sender = reply.sender();
  if (!runner) runner = run_native_file_dialog;
  try {
    // prepare_file_dialog still runs on the calling thread, because captures are evaluated before
    // the thread starts.
    std::thread([prepared = prepare_file_dialog(std::move(request)), sender, repaint = std::move(repaint),
                 runner = std::move(runner)] {
      name_thread("opc-file-dialog");
      // Sent before repaint, so that the redraw it asks for can already find the answer.
      sender.send(runner(prepared));
      if (repaint) repaint();
    }).detach();
  } catch (const std::system_error& e) {
    // With no thread to answer, a fresh Reply is answered at once, and the caller learns of the
    // failure through poll() as usual.
    store::Reply<FileDialogOutcome> failed;
    failed.sender().send(file_dialog::Failed{e.what()});
    return PendingFileDialog(std::move(failed));
  }
  return PendingFileDialog(std::move(reply));
}

// Each element reaches zenity as one argument with no shell between, so spaces and quotes need no
// escaping.
std::vector<std::string> zenity_arguments(const FileDialogRequest& request) {
  std::vector<std::string> args{"zenity", "--file-selection", "--title=" + request.title};
  std::string start;
  // The slash joins folder and name: "/home/u" and "a.txt" give "/home/u/a.txt". Without a name it
  // marks the path as a folder to open, not an entry to select.
  if (request.folder) start = request.folder->ends_with('/') ? *request.folder : *request.folder + "/";
  if (request.file_name) {
    args.push_back("--save");
    start += *request.file_name;
  }
  if (!start.empty()) args.push_back("--filename=" + start);
  if (!request.filter.extensions.empty()) {
    std::string patterns;
    for (const auto& e : request.filter.extensions) patterns += fmt::format("{}*.{}", patterns.empty() ? "" : " ", e);
    args.push_back(fmt::format("--file-filter={} | {}", request.filter.name, patterns));
  }
  return args;
}

std::optional<FileDialogOutcome> run_portal_file_dialog(const FileDialogRequest& request,
                                                        std::chrono::milliseconds limit) {
  // nullopt, here and below, means the portal did not accept the request, so another panel may be
  // tried. Once it has accepted, an outcome is set even on a timeout, so the user is not asked
  // twice. limit covers the wait for the user, not the connection or the call.
  if (!session_bus_known()) return std::nullopt;
  // Signals are dispatched to this thread's own context, so no other GLib user is disturbed.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<FileDialogOutcome> outcome;
  {
    OwnedError error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error.p);
    OwnedConnection bus;
    if (address) {
      // A private connection, not GLib's shared one, so it can be closed at the end.
      // MESSAGE_BUS_CONNECTION registers it with the bus, which gives it the unique name needed
      // for the request path.
      bus.p = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error.p);
      g_free(address);
    }
    if (bus.p) {
      static std::atomic<unsigned> counter{0};
      // The counter keeps two dialogs of one process from sharing a request path.
      const std::string token = fmt::format("lumvar{}_{}", ::getpid(), counter.fetch_add(1));
      std::string handle = portal_request_path(g_dbus_connection_get_unique_name(bus.p), token);
      OwnedLoop loop(g_main_loop_new(context, FALSE));
      PortalAnswer answer;
      answer.loop = loop.p;
      // Subscribed before the call, so an answer that comes at once is not missed.
      guint subscription = g_dbus_connection_signal_subscribe(
          bus.p, nullptr, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &answer, nullptr);
      const char* method = request.file_name ? "SaveFile" : "OpenFile";
      OwnedError call_error;
      OwnedVariant reply(g_dbus_connection_call_sync(
          bus.p, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
          "org.freedesktop.portal.FileChooser", method,
          g_variant_new("(ss@a{sv})", "", request.title.c_str(), portal_options(request, token)),
          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &call_error.p));
      if (!reply.p) {
        LUMVAR_DEBUG("lumvar_app::file_dialog", "no desktop portal answered; zenity is tried",
                     lumvar::log::field("reason", call_error.p ? call_error.p->message : "none"));
      } else {
        const gchar* returned = nullptr;
        g_variant_get(reply.p, "(&o)", &returned);
        if (returned && handle != returned && !answer.answered) {
          // An older portal names the request itself: listen there instead.
          g_dbus_connection_signal_unsubscribe(bus.p, subscription);
          handle = returned;
          subscription = g_dbus_connection_signal_subscribe(bus.p, nullptr, "org.freedesktop.portal.Request",
                                                            "Response", handle.c_str(), nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &answer,
                                                            nullptr);
        }
        // g_main_loop_run does not notice a quit that came before it, so an answer already in must
        // skip the loop.
        if (!answer.answered) {
          // A zero or negative limit becomes 1 ms, since a negative one would turn into a huge
          // unsigned wait.
          GSource* deadline = g_timeout_source_new(static_cast<guint>(std::max<long long>(limit.count(), 1)));
          g_source_set_callback(deadline, on_portal_deadline, loop.p, nullptr);
          g_source_attach(deadline, context);
          g_main_loop_run(loop.p);
          // If the answer came first, the timer is still attached and must be removed; after a
          // timeout it is already gone.
          g_source_destroy(deadline);
          g_source_unref(deadline);
        }
        if (answer.answered) {
          outcome = portal_outcome(answer.response, answer.results);
        } else {
          // The panel is closed, so it does not stay on screen answering no one.
          g_dbus_connection_call(bus.p, "org.freedesktop.portal.Desktop", handle.c_str(),
                                 "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                 1000, nullptr, nullptr, nullptr);
          // The Close call is asynchronous, so it is pushed out before the connection closes.
          g_dbus_connection_flush_sync(bus.p, nullptr, nullptr);
          outcome = file_dialog::Failed{"the file dialog was left open too long"};
        }
        if (answer.results) g_variant_unref(answer.results);
      }
      // answer goes away with this block, so the subscription that points at it must end first.
      g_dbus_connection_signal_unsubscribe(bus.p, subscription);
      g_dbus_connection_close_sync(bus.p, nullptr, nullptr);
    }
  }
  // Callbacks still queued for this context are dropped with it.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // Must run on the thread that pushed the context.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

FileDialogOutcome run_native_file_dialog(const FileDialogRequest& request) {
  if (!has_display()) return file_dialog::Failed{"this session has no display to show a file dialog on"};
  // An answer from the portal is final, even a failure.
  if (auto answered = run_portal_file_dialog(request, kPanelLimit)) return std::move(*answered);
  return run_zenity(request);
}

// An absolute file_name would replace the base. With HOME as "/home/u", "a.csv" gives
// "/home/u/a.csv"; with HOME unset or empty it gives "./a.csv".
std::string default_export_path(std::string_view file_name) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path(".");
  return (base / file_name).string();
}

}  // namespace lumvar::app::platform

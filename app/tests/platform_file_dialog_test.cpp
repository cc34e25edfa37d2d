// The file dialog: zenity's argument list, the headless answer, and the desktop portal's file
// chooser over a private bus with a stand-in portal that answers as the test tells it.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lumvar/app/platform/file_dialog.hpp"
#include "store_temp_folder.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the bus
// daemon inherits the test's environment.
extern char** environ;

namespace lumvar::app::platform::platform_file_dialog_test {
namespace {

using testing::TempFolder;
using namespace std::chrono_literals;

// Sets an environment variable (or removes it) for one scope.
class ScopedEnv {
 public:
  // `name` is kept as a pointer and must outlive the object; the tests pass literals. The
  // environment belongs to the whole process, so the tests set it before they start a portal
  // thread.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the setenv below may invalidate what getenv
    // returned. A variable set to an empty text stays distinct from one not set.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would put the old value back a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A session bus of the test's own, with no service it could start by itself.
class PrivateBus {
 public:
  // Starts dbus-daemon and learns its address through a pipe. If any step fails, address() stays
  // empty, which the tests take as the sign to skip.
  PrivateBus() {
    const auto config = folder_ / "bus.conf";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder_.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\""
                          << " eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int fds[2];
    // With O_CLOEXEC the daemon keeps only the copy made on its standard output, as dup2 clears
    // the flag there. Once the parent closes its write end, the daemon's death ends the read
    // below.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string config_arg = "--config-file=" + config.string();
    // --nofork keeps the daemon in the spawned process, so `pid_` is the one to stop and wait for.
    // --print-address=1 writes the address to descriptor 1, the pipe.
    char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), nullptr};
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp returns its error instead of setting errno and may leave the pid undefined, so
    // it is reset to keep the destructor from signalling a stray process.
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // The address is its first line; the read ends when it comes or the daemon dies.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  // Waits for the daemon to end; `folder_`, which holds its configuration and socket, is destroyed
  // only after this body.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

// GDBus checks incoming calls against these signatures and refuses others itself, so on_call can
// unpack the arguments without checking their types.
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kRequestXml =
    "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";

// The portal as a desktop would run it, on a thread and a connection of its own.
class FakePortal {
 public:
  // What the portal was asked. An option the caller did not send leaves its field empty, which the
  // open case relies on.
  struct Seen {
    std::string method, title, current_name, pattern, folder;
    bool closed = false;
  };
  // `response` none: the panel never answers.
  FakePortal(const std::string& address, std::optional<guint32> response, std::string uri)
      : response_(response), uri_(std::move(uri)) {
    // Holds the constructor until the portal's thread has finished its setup, so a dialog opened
    // afterwards finds the name on the bus.
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    if (started.wait_for(10s) != std::future_status::ready || !started.get()) failed_ = true;
  }
  // Ending the loop lets run() close its connection, which gives up the portal's name on the bus.
  // The join comes before the members go, because the thread uses them.
  ~FakePortal() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool failed() const { return failed_; }
  // Returns a copy made under the lock, so a test can poll while the portal's thread is still
  // writing.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that was the thread's default when the object was
    // registered. It is therefore pushed before any registration, and the loop below runs the same
    // context.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // As a message bus connection it says Hello to the daemon and gets a unique name; without that
    // it could not own a name.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* portal = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    request_info_ = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
    bool ok = conn_ != nullptr;
    static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
    if (ok) {
      // The object is registered before the name is requested, so whoever sees the name can
      // already call it.
      ok = g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", portal->interfaces[0], &vtable,
                                             this, nullptr, nullptr) != 0;
      GVariant* owned = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      ok = ok && owned;
      if (owned) g_variant_unref(owned);
    }
    if (error) g_error_free(error);
    // Made even when the setup failed, and before `ready` is set, so that the destructor sees a
    // finished pointer.
    loop_ = g_main_loop_new(context, FALSE);
    // `ready` lives in the constructor, which may return from here on, so it must not be touched
    // again.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(portal);
    g_dbus_node_info_unref(request_info_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Serves both the file chooser and the request objects registered further down. It runs on the
  // portal's thread, so what it records for the test goes in under the lock.
  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (std::string_view(interface) == "org.freedesktop.portal.Request") {
      std::lock_guard lock(self->mutex_);
      self->seen_.closed = true;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    (void)path;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // "&s" borrows the title from `params`, while "@a{sv}" hands over a reference of its own,
    // released further down.
    g_variant_get(params, "(&s&s@a{sv})", nullptr, &title, &options);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The portal protocol derives the request path from the caller's unique name, without its
    // colon and with dots as underscores: ":1.42" with token "t" ends in "request/1_42/t". Callers
    // can thus listen for the answer before they have the reply.
    std::string handle_sender(sender + 1);
    for (auto& c : handle_sender) {
      if (c == '.') c = '_';
    }
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + handle_sender + "/" + token;
    {
      std::lock_guard lock(self->mutex_);
      self->seen_.method = method;
      self->seen_.title = title;
      const gchar* name = nullptr;
      if (g_variant_lookup(options, "current_name", "&s", &name)) self->seen_.current_name = name;
      const gchar* folder = nullptr;
      // The folder travels as a zero-terminated byte string, not as text, because a path need not
      // be valid UTF-8.
      if (g_variant_lookup(options, "current_folder", "^&ay", &folder)) self->seen_.folder = folder;
      // Each filter is a name with a list of kind and pattern pairs. Only the first pattern of the
      // first filter is recorded, and it is copied before the variants it is borrowed from are
      // released.
      GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"));
      if (filters && g_variant_n_children(filters) > 0) {
        GVariant* first = g_variant_get_child_value(filters, 0);
        GVariant* patterns = g_variant_get_child_value(first, 1);
        if (g_variant_n_children(patterns) > 0) {
          const gchar* pattern = nullptr;
          g_variant_get_child(patterns, 0, "(u&s)", nullptr, &pattern);
          self->seen_.pattern = pattern;
        }
        g_variant_unref(patterns);
        g_variant_unref(first);
      }
      if (filters) g_variant_unref(filters);
    }
    g_variant_unref(options);
    static const GDBusInterfaceVTable request_vtable{&FakePortal::on_call, nullptr, nullptr, {}};
    // The request object exists before its path is returned, so a Close sent right after the reply
    // finds it.
    g_dbus_connection_register_object(conn, handle.c_str(), self->request_info_->interfaces[0], &request_vtable, self,
                                      nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    if (!self->response_) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // Only response 0 carries a chosen file; the others send an empty result.
    if (*self->response_ == 0) {
      const gchar* uris[] = {self->uri_.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    // Goes out after the reply on the same connection, so the caller gets the handle first, and to
    // that caller alone. g_variant_new consumes the builder, which needs no clean-up.
    g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", *self->response_, &results), nullptr);
  }

  std::optional<guint32> response_;
  std::string uri_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* request_info_ = nullptr;
  std::mutex mutex_;
  Seen seen_;
  bool failed_ = false;
};

FileDialogRequest save_request(const std::string& folder) {
  return FileDialogRequest{"Export CSV", "filter-line.csv", folder, FileFilter{"CSV", {"csv"}}};
}

TEST(PlatformFileDialog, ZenityGetsAnArgumentListNeverAShellLine) {
  // The name holds a space, a semicolon and "$(x)". It must come through unchanged inside one
  // argument, joined to the folder by a slash.
  const auto save = zenity_arguments(FileDialogRequest{"Export CSV", "a b;$(x).csv", "/tmp/dir", {"CSV", {"csv"}}});
  EXPECT_EQ(save, (std::vector<std::string>{"zenity", "--file-selection", "--title=Export CSV", "--save",
                                            "--filename=/tmp/dir/a b;$(x).csv", "--file-filter=CSV | *.csv"}));
  // Without a suggested name, folder or filter, the matching arguments are left out, not passed
  // empty.
  const auto open = zenity_arguments(FileDialogRequest{"Open watch list", std::nullopt, std::nullopt, {}});
  EXPECT_EQ(open, (std::vector<std::string>{"zenity", "--file-selection", "--title=Open watch list"}));
}

TEST(PlatformFileDialog, WithoutADisplayThereIsNoPanel) {
  // Both variables have to go, since either one alone would point to a display.
  ScopedEnv x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
  const auto out = run_native_file_dialog(save_request("/"));
  ASSERT_TRUE(std::holds_alternative<file_dialog::Failed>(out));
  EXPECT_EQ(std::get<file_dialog::Failed>(out).text, "this session has no display to show a file dialog on");
}

TEST(PlatformFileDialog, ThePortalAnswersSaveOpenCancelAndFailure) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  TempFolder folder;
  struct Case {
    const char* what;
    bool save;
    guint32 response;
    std::string uri;
    FileDialogOutcome expected;
  };
  // The response numbers are the portal's: 0 for success, 1 for cancelled by the user, 2 for ended
  // in some other way. The first address also shows that "%20" is decoded to a space in the path.
  const Case cases[] = {
      {"chosen", true, 0, "file:///tmp/a%20b/filter-line.csv", file_dialog::Chosen{"/tmp/a b/filter-line.csv"}},
      {"opened", false, 0, "file:///tmp/plant.uawatch.yaml", file_dialog::Chosen{"/tmp/plant.uawatch.yaml"}},
      {"cancelled", true, 1, "", file_dialog::Cancelled{}},
      {"ended otherwise", false, 2, "", file_dialog::Failed{"The file dialog failed"}},
      {"not a local file", true, 0, "https://example.com/x.csv",
       file_dialog::Failed{"the file dialog chose a place that is not a local file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh portal on the same bus; the one before has given up the name by the
    // end of its pass through the loop.
    FakePortal portal(bus.address(), c.response, c.uri);
    ASSERT_FALSE(portal.failed());
    auto request = prepare_file_dialog(save_request(folder.path().string()));
    if (!c.save) request = prepare_file_dialog(FileDialogRequest{"Open watch list", std::nullopt, std::nullopt, {}});
    const auto out = run_portal_file_dialog(request, 10s);
    // An empty result would mean that no portal took the request, and the lines below dereference
    // it.
    ASSERT_TRUE(out);
    // Must stop the test on a mismatch: the std::get calls below throw if the expected outcome is
    // of another kind.
    ASSERT_EQ(out->index(), c.expected.index());
    if (const auto* chosen = std::get_if<file_dialog::Chosen>(&*out)) {
      EXPECT_EQ(chosen->path, std::get<file_dialog::Chosen>(c.expected).path);
    }
    if (const auto* failed = std::get_if<file_dialog::Failed>(&*out)) {
      EXPECT_EQ(failed->text, std::get<file_dialog::Failed>(c.expected).text);
    }
    // The open request has no name, folder or filter, so the last three fields must stay empty for
    // it.
    const auto seen = portal.seen();
    EXPECT_EQ(seen.method, c.save ? "SaveFile" : "OpenFile");
    EXPECT_EQ(seen.title, c.save ? "Export CSV" : "Open watch list");
    EXPECT_EQ(seen.current_name, c.save ? "filter-line.csv" : "");
    EXPECT_EQ(seen.pattern, c.save ? "*.csv" : "");
    EXPECT_EQ(seen.folder, c.save ? folder.path().string() : "");
  }
}

TEST(PlatformFileDialog, APanelLeftOpenIsClosedAtItsLimit) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  // Without a response the portal returns a handle but never signals an answer, so only the 300 ms
  // limit can end the dialog.
  FakePortal portal(bus.address(), std::nullopt, "");
  ASSERT_FALSE(portal.failed());
  const auto out = run_portal_file_dialog(prepare_file_dialog(save_request("/")), 300ms);
  ASSERT_TRUE(out);
  ASSERT_TRUE(std::holds_alternative<file_dialog::Failed>(*out));
  EXPECT_EQ(std::get<file_dialog::Failed>(*out).text, "the file dialog was left open too long");
  // The Close is handled on the portal's thread and may be recorded after the dialog has returned,
  // so this polls for up to 50 times 50 ms, 2.5 s in all.
  for (int i = 0; i < 50 && !portal.seen().closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(portal.seen().closed);
}

TEST(PlatformFileDialog, WithoutAPortalTheNextPanelIsTried) {
  {
    // A bus with nobody owning the portal's name.
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // An empty result, unlike Failed, says that there is no portal here and leaves room for
    // another kind of panel.
    EXPECT_FALSE(run_portal_file_dialog(save_request("/"), 1s));
  }
  // No bus at all: nothing is started to find one.
  TempFolder runtime;
  // With the address unset, the session bus would be looked for as "bus" in XDG_RUNTIME_DIR; an
  // empty folder there keeps the test off the user's real bus.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr), run("XDG_RUNTIME_DIR", runtime.path().c_str());
  EXPECT_FALSE(run_portal_file_dialog(save_request("/"), 1s));
}

}  // namespace
}  // namespace lumvar::app::platform::platform_file_dialog_test

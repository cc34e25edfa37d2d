// The program's entry: per-user folders, the log file, the one window (GLFW + OpenGL 3 +
// Dear ImGui) and the App it drives. The window sleeps until input arrives or something
// asks for a repaint, so an idle workbench costs no CPU.

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <vector>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#endif

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/fixture_trust.hpp"
#include "lumvar/app/shell/fixture_view.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/system.hpp"
#include "lumvar/app/shell/theme_style.hpp"
#include "lumvar/app/shell/watch/jobs.hpp"
#include "lumvar/app/platform/folders.hpp"
#include "lumvar/app/store/crash_report.hpp"
#include "lumvar/app/store/secrets.hpp"
#include "lumvar/app/store/startup.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/engine.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/input_order.hpp"
#include "ui_kit/inspector.hpp"

namespace shell = lumvar::app::shell;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Sanitizer builds keep every library loaded so far mapped until the process ends. GLFW
// unloads the GL driver when it terminates; the leak check at exit could then no longer name
// the driver its few lasting allocations came from, and no suppression by name would match.
void pin_loaded_libraries_for_leak_check() {
#if defined(__SANITIZE_ADDRESS__)
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        if (info->dlpi_name && *info->dlpi_name) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
#endif
}


// Repaint requests from any thread. Once the window has gone they do nothing.
struct Waker {
  std::mutex mutex;
  bool alive = false;  // from the window's creation until it goes
  std::atomic<bool> wanted{false};
  void wake() {
    wanted = true;
    std::lock_guard lock(mutex);
    if (alive) glfwPostEmptyEvent();
  }
  void open() {
    std::lock_guard lock(mutex);
    alive = true;
  }
  void close() {
    std::lock_guard lock(mutex);
    alive = false;
  }
};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_input{false};

// SIGTERM and SIGINT end the program the way the window's close does. A signal handler may not
// touch the window system, so it asks the frame loop to stop and writes a byte into a pipe; a
// thread watching the pipe wakes the loop, which then leaves its wait at once instead of at its
// next bounded timeout, and ends through the same exit hook.
int g_stop_pipe[2] = {-1, -1};
constexpr char kStopSignalled = 1, kStopWatching = 0;

void on_stop_signal(int) {
  g_stop = true;
  const char byte = kStopSignalled;
  if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], &byte, 1);
}

void install_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);
}

class WindowDesktop final : public shell::Desktop {
 public:
  explicit WindowDesktop(GLFWwindow* w) : window_(w) {}
  void set_clipboard(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }
  std::optional<std::string> open_path(const std::filesystem::path& p) override { return shell::open_with_system(p); }
  std::optional<std::string> reveal_file(const std::filesystem::path& p) override { return shell::reveal_with_system(p); }
  void set_dark(bool dark) override { dark_ = dark; }
  void repaint_after(double seconds) override {
    const auto at = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, seconds) + 0.002));
    if (!deadline_ || at < *deadline_) deadline_ = at;
  }
  std::optional<std::chrono::steady_clock::time_point> take_deadline() {
    auto d = deadline_;
    deadline_.reset();
    return d;
  }
  bool dark() const { return dark_; }

 private:
  GLFWwindow* window_;
  bool dark_ = true;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

void note_input(GLFWwindow*) { g_input = true; }

// Keys, characters and mouse buttons as they came, handed to the toolkit in order (see
// ui_kit::InputOrder). A press and its release can both come in one frame's share (a fast tap, a
// synthetic key or click); the toolkit would then never see it down, so each press is held down
// for that frame.
bool is_modifier_key(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_CONTROL: case GLFW_KEY_RIGHT_CONTROL: case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT: case GLFW_KEY_LEFT_SUPER: case GLFW_KEY_RIGHT_SUPER:
      return true;
    default:
      return false;
  }
}
// Shift only changes what is typed: it stays in a frame of text.
bool is_text_key(int key, int mods) {
  if (key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT) return true;
  const bool printable = (key >= GLFW_KEY_SPACE && key <= GLFW_KEY_GRAVE_ACCENT) || key == GLFW_KEY_WORLD_1 ||
                         key == GLFW_KEY_WORLD_2 || (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_ADD) ||
                         key == GLFW_KEY_KP_EQUAL;
  return printable && (mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) == 0;
}
ui_kit::InputOrder g_input_order(is_modifier_key, is_text_key);

struct Press {
  int key;
  int mods;
};

ui_kit::MouseReplay g_mouse;
// The pointer as the window's events have placed it so far. A button event is read with the
// events before it, after a slow frame too; the system's pointer is where the hand is now,
// which may be on the next thing it went for (a click followed by a move lands at the move).
std::optional<std::array<double, 2>> g_pointer;

// Gives the toolkit this frame's share of the input; returns the key presses in it.
std::vector<Press> replay_input(GLFWwindow* w) {
  std::vector<Press> presses;
  g_mouse.begin_share();
  for (const auto& e : g_input_order.next_frame()) {
    if (const auto* m = std::get_if<ui_kit::MouseButtonEvent>(&e)) {
      g_mouse.take(*m);
    } else if (const auto* k = std::get_if<ui_kit::KeyEvent>(&e)) {
      ImGui_ImplGlfw_KeyCallback(w, k->key, k->scancode, k->action, k->mods);
      // A repeat is a key already down: the toolkit repeats it by itself, and holding it as a
      // press would make it a fresh one (Ctrl+K held a moment would close the palette again).
      if (k->action == ui_kit::KeyEvent::Press) presses.push_back({k->key, k->mods});
    } else {
      ImGui_ImplGlfw_CharCallback(w, std::get<ui_kit::CharEvent>(e).codepoint);
    }
  }
  return presses;
}

bool valid_key(const ImGuiIO& io, int key) { return key >= 0 && key < static_cast<int>(IM_ARRAYSIZE(io.KeysDown)); }

void hold_presses(ImGuiIO& io, const std::vector<Press>& presses) {
  for (const auto& p : presses) {
    if (valid_key(io, p.key)) io.KeysDown[p.key] = true;
    io.KeyCtrl |= (p.mods & GLFW_MOD_CONTROL) != 0;
    io.KeyShift |= (p.mods & GLFW_MOD_SHIFT) != 0;
    io.KeyAlt |= (p.mods & GLFW_MOD_ALT) != 0;
    io.KeySuper |= (p.mods & GLFW_MOD_SUPER) != 0;
  }
}

// After the frame that saw the held presses: the keys as the events handed out so far leave
// them (a release still waiting for its frame keeps its key down).
void release_presses(ImGuiIO& io, const std::vector<Press>& presses, const std::vector<bool>& was_down) {
  for (std::size_t i = 0; i < presses.size(); ++i) ui_kit::give_back_held_key(io, presses[i].key, was_down[i]);
  auto down = [&io](int k) { return io.KeysDown[k]; };
  io.KeyCtrl = down(GLFW_KEY_LEFT_CONTROL) || down(GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = down(GLFW_KEY_LEFT_SHIFT) || down(GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = down(GLFW_KEY_LEFT_ALT) || down(GLFW_KEY_RIGHT_ALT);
  io.KeySuper = down(GLFW_KEY_LEFT_SUPER) || down(GLFW_KEY_RIGHT_SUPER);
}

// The 64 x 64 window icon: the mark painted into pixels.
std::vector<unsigned char> icon_pixels() {
  std::vector<unsigned char> px(64 * 64 * 4, 0);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const float dx = std::max({0.0f, 14.0f - x, x - 49.0f}), dy = std::max({0.0f, 14.0f - y, y - 49.0f});
      if (dx * dx + dy * dy > 14.0f * 14.0f) continue;
      unsigned char* p = &px[static_cast<std::size_t>((y * 64 + x) * 4)];
      p[0] = 53, p[1] = 116, p[2] = 240, p[3] = 255;
      const float t = x / 63.0f;
      const float line = t < 0.36f ? 0.58f : t < 0.48f ? 0.58f - (t - 0.36f) * 2.5f : t < 0.6f ? 0.28f + (t - 0.48f) * 3.83f
                         : t < 0.7f ? 0.74f - (t - 0.6f) * 2.8f : 0.46f;
      if (t > 0.16f && t < 0.84f && std::abs(y / 63.0f - line) < 0.05f) p[0] = p[1] = p[2] = 255;
    }
  }
  return px;
}

// Where the start-up goes, logged once the first frame is drawn (OPC_LUMVAR_LOG=info).
struct StartMarks {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  std::string text;
  void mark(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    text += fmt::format("{}{} {} ms", text.empty() ? "" : ", ", step,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count());
    at = now;
  }
};

// Wakes the frame loop for every stop signal, from the frame loop's start to its end.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::shared_ptr<Waker> waker) {
    if (g_stop_pipe[0] < 0) return;
    thread_ = std::thread([waker = std::move(waker)] {
      lumvar::log::set_thread_name("opc-stop-signals");
      pollfd p{g_stop_pipe[0], POLLIN, 0};
      for (;;) {
        // Nothing to do between signals: the destructor's byte ends the wait.
        if (::poll(&p, 1, -1) <= 0) continue;
        char bytes[16];
        const ssize_t n = ::read(g_stop_pipe[0], bytes, sizeof bytes);
        if (n <= 0) continue;
        if (std::find(bytes, bytes + n, kStopWatching) != bytes + n) return;
        waker->wake();
      }
    });
  }
  ~StopSignalWatch() {
    if (!thread_.joinable()) return;
    const char byte = kStopWatching;
    if (::write(g_stop_pipe[1], &byte, 1) == 1) {
      thread_.join();
    } else {
      thread_.detach();  // a full pipe: the thread ends at its next read
    }
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  std::thread thread_;
};

// The window's state is left to the process's end instead of being freed piece by piece: what it
// holds of the connections' trees (the explorer's node caches, the search index and the path
// tables, all of every node) took most of a quit to free, 150 ms of 250 at 100,006 nodes, and more
// the wider the tree. The simulator it owns is stopped first, as its release would; the state stays
// reachable, so a leak check at exit does not count it.
void leave_to_exit(std::unique_ptr<shell::App> app) {
  if (app->live) app->live->bench.thread.reset();
  // volatile: a store the program never reads back is otherwise dropped by the optimiser, and the
  // state with it from what the leak check can reach.
  static shell::App* volatile left = nullptr;
  left = app.release();
}

int run_app() {
  namespace platform = lumvar::app::platform;
  StartMarks marks;
  const auto folders = platform::config_dir();
  // Logs and crash reports: the override folder, else the per-user state folder.
  std::optional<std::filesystem::path> state_dir;
  if (folders) {
    if (env("OPC_LUMVAR_CONFIG_DIR").value_or("").empty()) {
      if (auto user = platform::user_folders()) state_dir = user->state;
    } else {
      state_dir = folders->data;
    }
  }
  std::shared_ptr<shell::LogFile> log_file;
  lumvar::log::set_stderr_enabled(false);
  if (state_dir) {
    log_file = std::make_shared<shell::LogFile>(*state_dir / "logs" / "opc-lumvar.log");
    lumvar::log::set_filter(shell::log_filter_from(env("OPC_LUMVAR_LOG")));
    lumvar::log::add_sink([log_file](const lumvar::log::Event&, std::string_view line) {
      std::string record(line);
      record += '\n';
      log_file->write(record);
    });
    std::optional<std::filesystem::path> home;
    if (auto h = env("HOME"); h && !h->empty()) home = *h;
    lumvar::app::store::install_panic_hook(*state_dir / "crash", std::move(home));
  } else {
    lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Off));
  }

  marks.mark("log");
  namespace store = lumvar::app::store;
  // The store, the engine and the simulator come up on a thread of their own while the window
  // and its OpenGL context are made; a repaint they ask for before the window exists is kept.
  auto waker = std::make_shared<Waker>();
  StopSignalWatch stop_signals(waker);
  std::optional<store::StartOutcome> started_outcome;
  std::thread starter([&started_outcome, waker] {
    started_outcome = store::load_workspace_and_start_engine(store::StartSettings::from_process(), [waker] { waker->wake(); });
  });
  auto abandon = [&] {
    starter.join();
    started_outcome.reset();  // releasing the engine stops it
  };
  if (!glfwInit()) {
    std::fprintf(stderr, "Error: the window system is not available\n");
    abandon();
    return 1;
  }
  // The font atlas is baked meanwhile too, at the primary monitor's scale; a window that opens
  // at another scale bakes again.
  float baked_scale = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    float my = 1;
    glfwGetMonitorContentScale(monitor, &baked_scale, &my);
  }
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  std::thread baker([&io, baked_scale] { ui_kit::install_kit_fonts(*io.Fonts, baked_scale); });
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "opc-lumvar");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "opc-lumvar");
  GLFWwindow* window = glfwCreateWindow(1440, 900, "OPC Lumvar", nullptr, nullptr);
  baker.join();
  if (!window) {
    std::fprintf(stderr, "Error: no OpenGL 3.3 window could be created\n");
    ImGui::DestroyContext();
    glfwTerminate();
    abandon();
    return 1;
  }
  waker->open();
  marks.mark("window");
  glfwSetWindowSizeLimits(window, 960, 600, GLFW_DONT_CARE, GLFW_DONT_CARE);
  auto icon = icon_pixels();
  GLFWimage image{64, 64, icon.data()};
  glfwSetWindowIcon(window, 1, &image);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  // Our callbacks first: ImGui's backend chains to them, so every input wakes a frame.
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
    g_pointer = std::array{x, y};
    note_input(w);
  });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
  glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_input(w); });

  ImGui_ImplGlfw_InitForOpenGL(window, true);
  // Keys, characters and mouse buttons are queued in their order instead of reaching the backend
  // at once; the frame loop hands them over (replay_input).
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    g_input_order.push(ui_kit::KeyEvent{key, scancode, action, mods});
    note_input(w);
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
    double x = 0, y = 0;
    if (g_pointer) {
      x = (*g_pointer)[0], y = (*g_pointer)[1];
    } else {
      glfwGetCursorPos(w, &x, &y);
    }
    g_input_order.push(ui_kit::MouseButtonEvent{button, action, mods, x, y});
    note_input(w);
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned c) {
    g_input_order.push(ui_kit::CharEvent{c});
    note_input(w);
  });
  ImGui_ImplOpenGL3_Init("#version 330");
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window, &sx, &sy);
  if (sx != baked_scale) ui_kit::install_kit_fonts(*io.Fonts, sx);
  marks.mark("toolkit");

  WindowDesktop desktop(window);
  shell::AppOptions options;
  options.desktop = &desktop;
  std::optional<std::filesystem::path> settings_path;
  if (folders) settings_path = folders->config / "settings.json";
  options.settings = settings_path ? shell::read_settings(*settings_path) : shell::Settings{};
  shell::watch::remove_stale_temporaries(options.settings.recent_watch);
  options.settings_path = settings_path;
  if (folders) options.data_dir = folders->data;
  if (auto ready = env("OPC_LUMVAR_READY_FILE"); ready && !ready->empty()) options.ready_file = *ready;

  marks.mark("settings");
  starter.join();
  auto outcome = std::move(*started_outcome);
  started_outcome.reset();
  if (const auto* fixture = std::get_if<store::FixtureStart>(&outcome)) {
    options.servers = shell::fixture_server_list(fixture->login_refused);
  } else {
    shell::take_live_start(options, *std::get<std::unique_ptr<store::LiveStart>>(outcome), [waker] { waker->wake(); });
  }
  marks.mark("engine");
  const bool dark = options.settings.dark;
  ui_kit::set_inspector_width(options.settings.inspector_width);
  ui_kit::set_inspector_height(options.settings.inspector_height);
  auto app = std::make_unique<shell::App>(std::move(options));
  if (app->fixture()) app->trust_prompt = shell::fixture_trust_prompt(env("OPC_LUMVAR_FIXTURE").value_or(""));
  marks.mark("app");
  desktop.set_dark(dark);
  if (state_dir && settings_path) {
    if (auto report = shell::take_unseen_crash_report(*state_dir / "crash")) {
      app->overlay = shell::overlay::CrashNotice{*report};
    }
  }

  ImGuiStyle dark_style, light_style;
  shell::theme_style(dark_style, ui_kit::Palette::DARK);
  shell::theme_style(light_style, ui_kit::Palette::LIGHT);

  int settle = 2;  // ImGui needs a second frame after input to settle hover and layout
  while (!glfwWindowShouldClose(window) && !g_stop) {
    ImGui::GetStyle() = desktop.dark() ? dark_style : light_style;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    const std::vector<Press> held = replay_input(window);
    std::vector<bool> was_down;
    for (const auto& p : held) was_down.push_back(valid_key(io, p.key) && io.KeysDown[p.key]);
    hold_presses(io, held);
    g_mouse.apply(io);
    ImGui::NewFrame();
    ui_kit::begin_frame();
    shell::run_frame(*app);
    const bool discarded = ui_kit::end_frame();
    if (discarded) {
      ImGui::EndFrame();
    } else {
      ImGui::Render();
    }
    // Only once the frame is closed: the toolkit checks at its end that the modifier keys
    // did not change while it ran.
    if (!held.empty()) {
      release_presses(io, held, was_down);
      settle = std::max(settle, 1);
    }
    // Keys still waiting get a frame each straight away.
    if (!g_input_order.empty()) settle = std::max(settle, 1);
    if (discarded) continue;
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    const auto clear = shell::clear_color(*app);
    glClearColor(clear.r / 255.0f, clear.g / 255.0f, clear.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    if (!marks.text.empty() && !marks.text.ends_with("frame")) {
      marks.mark("first frame");
      LUMVAR_INFO("opc_lumvar::startup", "start-up", lumvar::log::field("steps", marks.text));
      marks.text += " frame";
    }

    // Sleep until input, a repaint request or the next deadline; every wait is bounded so
    // a stop request is seen within a second.
    if (ui_kit::take_repaint_request()) settle = std::max(settle, 1);
    auto deadline = desktop.take_deadline();
    for (;;) {
      if (settle > 0) {
        --settle;
        glfwPollEvents();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      double wait = 1.0;
      if (deadline) wait = std::min(wait, std::chrono::duration<double>(*deadline - now).count());
      // A repaint already due still takes the input that came meanwhile: a page that asks for
      // a repaint every frame (a live chart on a slow frame, a prompt's focus) would otherwise
      // never hear a key or a click again.
      if (wait > 0) {
        glfwWaitEventsTimeout(wait);
      } else {
        glfwPollEvents();
      }
      if (g_input.exchange(false)) {
        // Focus and layout changes land a frame or two after the input that caused them.
        settle = 2;
        break;
      }
      if (waker->wanted.exchange(false) || g_stop || glfwWindowShouldClose(window)) break;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    }
  }
  app->on_exit();
  waker->close();
  leave_to_exit(std::move(app));
  outcome = store::FixtureStart{};  // releasing the engine stops it (two seconds at most)
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  pin_loaded_libraries_for_leak_check();
  glfwTerminate();
  return 0;
}

}  // namespace

int main() {
  // A desktop session ends programs with SIGTERM: close the window as the user would.
  install_stop_signals();
  return run_app();
}

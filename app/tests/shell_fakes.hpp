#pragma once
// A desktop that records what the actions asked of it, and an App wired to it with a
// command sink in place of the engine.

#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/fixture_view.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/store/secret_backend.hpp"
#include "lumvar/app/store/secrets.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell {

struct FakeDesktop final : Desktop {
  std::vector<std::string> clipboard;
  std::vector<std::filesystem::path> opened;
  std::vector<std::filesystem::path> revealed;
  std::optional<std::string> opener_error;
  std::optional<bool> dark;
  std::vector<double> repaints;
  void set_clipboard(const std::string& text) override { clipboard.push_back(text); }
  std::optional<std::string> open_path(const std::filesystem::path& p) override {
    opened.push_back(p);
    return opener_error;
  }
  std::optional<std::string> reveal_file(const std::filesystem::path& p) override {
    revealed.push_back(p);
    return opener_error;
  }
  void set_dark(bool d) override { dark = d; }
  void repaint_after(double seconds) override { repaints.push_back(seconds); }
};

struct CommandSink {
  std::vector<opc_engine::Command> sent;
  bool engine_gone = false;
};

// Two saved connections: "wtp" (anonymous, Water treatment) and "lab" (a user name, Packaging).
inline store::Store test_store() {
  store::Store s = store::Store::in_memory();
  store::Profile wtp = store::default_profile();
  wtp.id = "wtp";
  wtp.name = "WTP SCADA";
  wtp.site = "Water treatment";
  wtp.url = "opc.tcp://127.0.0.1:4840";
  wtp.policy = "None";
  wtp.mode = store::SecurityMode::None;
  store::Profile lab = wtp;
  lab.id = "lab";
  lab.name = "Lab bench PLC";
  lab.site = "Packaging";
  lab.login = store::login::UserName{"operator"};
  s.sites = {"Water treatment", "Packaging"};
  s.profiles = {wtp, lab};
  return s;
}

// A fixture-mode App (no engine) or a live one whose engine is the sink and whose secrets
// live in memory (or fail to open, with `secrets_fail`).
inline std::unique_ptr<App> make_app(FakeDesktop& desktop, std::shared_ptr<CommandSink> sink = nullptr,
                                     bool secrets_fail = false) {
  AppOptions o;
  o.desktop = &desktop;
  o.servers = fixture_server_list();
  if (sink) {
    o.store = test_store();
    LivePart live;
    live.secrets = store::SecretStore::create(
        std::nullopt, [secrets_fail](const std::optional<std::filesystem::path>&)
                          -> std::expected<std::unique_ptr<store::SecretBackend>, std::string> {
          if (secrets_fail) return std::unexpected(std::string("no keychain on this test machine"));
          return std::make_unique<store::MemoryBackend>();
        });
    live.shared = std::make_shared<opc_engine::EngineShared>();
    live.send = [sink](opc_engine::Command c) -> std::optional<opc_engine::Command> {
      if (sink->engine_gone) return c;
      sink->sent.push_back(std::move(c));
      return std::nullopt;
    };
    o.live = std::move(live);
  }
  return std::make_unique<App>(std::move(o));
}

// Whole frames of the program, headless: the kit's frame around the shell's.
inline void run_frames(App& app, int frames = 3) {
  for (int i = 0; i < frames; ++i) {
    ImGui::NewFrame();
    ui_kit::begin_frame();
    run_frame(app);
    ui_kit::end_frame();
    ImGui::Render();
  }
}

// Input as the window hands it to the frames (the program's input replay): the pointer moves
// first and the two frames the window draws after any input show it hovering there; a button or
// key goes down for one frame and comes up in the next; two frames follow for what the input
// changed. A click made any other way can pass here and still be lost under a real pointer.
inline void click_at(App& app, ImVec2 at, int button = 0) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  run_frames(app, 2);
  io.MouseDown[button] = true;
  run_frames(app, 1);
  io.MouseDown[button] = false;
  run_frames(app, 2);
}
inline void tap_key(App& app, ImGuiKey key) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[io.KeyMap[key]] = true;
  run_frames(app, 1);
  io.KeysDown[io.KeyMap[key]] = false;
  run_frames(app, 2);
}

}  // namespace lumvar::app::shell

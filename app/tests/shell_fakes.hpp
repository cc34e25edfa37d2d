#pragma once
// A desktop that records what the actions asked of it, and an App wired to it with a
// command sink in place of the engine.

#include <memory>
#include <string>
#include <vector>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/fixture_view.hpp"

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

// A fixture-mode App (no engine) or a live one whose engine is the sink.
inline std::unique_ptr<App> make_app(FakeDesktop& desktop, std::shared_ptr<CommandSink> sink = nullptr) {
  AppOptions o;
  o.desktop = &desktop;
  o.servers = fixture_server_list();
  if (sink) {
    LivePart live;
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

}  // namespace lumvar::app::shell

#pragma once
// Bringing up what lives longer than a frame: fixture or live mode, the per-user folder, the
// secret store, the workspace, the PKI folder and the engine. Every failure on the way becomes
// a sentence for the user; none stops the application.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lumvar/app/platform/folders.hpp"
#include "lumvar/app/store/bench.hpp"
#include "lumvar/app/store/reply.hpp"
#include "lumvar/app/store/secrets.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_engine/engine.hpp"

namespace lumvar::app::store {

inline constexpr std::uint16_t kDefaultSimPort = 4841;

// What start-up reads from the environment; tests build their own.
struct StartSettings {
  std::optional<std::string> fixture;        // OPC_LUMVAR_FIXTURE
  std::optional<std::string> smoke_mode;     // OPC_LUMVAR_SMOKE_MODE
  std::optional<std::string> sim_port;       // OPC_LUMVAR_SIM_PORT
  std::optional<std::string> bench_security; // OPC_LUMVAR_BENCH_SECURITY
  std::optional<platform::ConfigFolders> folders;
  bool start_simulator = true;               // tests of the store alone leave it off
  std::optional<std::string> host_name;      // the network node name, when valid UTF-8

  static StartSettings from_process();
};

struct FixtureStart {
  bool login_refused = false;
};

struct LiveStart {
  Store store;
  std::optional<opc_engine::EngineHandle> engine;
  std::filesystem::path pki_folder;
  std::uint16_t sim_port = kDefaultSimPort;
  bool bench_security = false;
  std::string application_uri;
  std::optional<std::string> start_failure;
  // The simulator's thread (only with a running engine); its start report is polled by the frame.
  std::shared_ptr<BenchThread> bench;
};

using StartOutcome = std::variant<FixtureStart, std::unique_ptr<LiveStart>>;

// Fixture mode: OPC_LUMVAR_FIXTURE set to anything but "" and "0", or OPC_LUMVAR_SMOKE_MODE
// exactly "fixture". Only "login-refused" refuses the login.
std::optional<FixtureStart> fixture_switch(const std::optional<std::string>& fixture,
                                           const std::optional<std::string>& smoke_mode);
// An optional "+", digits, at most 65535; anything else (or nothing) is the default port.
std::uint16_t parse_sim_port(const std::optional<std::string>& text);
bool bench_security_on(const std::optional<std::string>& text);
// "urn:<host>:opc-lumvar", "localhost" for no or an empty host.
std::string application_uri_for(const std::optional<std::string>& host);
// A new folder "opc-lumvar-pki-<pid>-<n>-<random>" in the system's temporary folder, n counting
// per process, mode 0700 and owned by this user; an error text when it cannot be made so.
std::expected<std::filesystem::path, std::string> temporary_pki_folder();

// Removes the temporary files that saves of the config folder's files and of the PKI folders
// leave behind when the process dies between writing and renaming; only plain files of this user.
void remove_stale_temporary_files(const std::filesystem::path& config, const std::filesystem::path& pki);

StartOutcome load_workspace_and_start_engine(const StartSettings& settings, Repaint repaint);

}  // namespace lumvar::app::store

#include "lumvar/app/store/startup.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "opc_engine/sim/options.hpp"

namespace lumvar::app::store {

namespace {

std::optional<std::string> node_name() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  std::string name(names.nodename);
  if (!platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

StartSettings StartSettings::from_process() {
  StartSettings s;
  s.fixture = platform::env_text("OPC_LUMVAR_FIXTURE");
  s.smoke_mode = platform::env_text("OPC_LUMVAR_SMOKE_MODE");
  s.sim_port = platform::env_text("OPC_LUMVAR_SIM_PORT");
  s.bench_security = platform::env_text("OPC_LUMVAR_BENCH_SECURITY");
  s.folders = platform::config_dir();
  s.host_name = node_name();
  return s;
}

std::optional<FixtureStart> fixture_switch(const std::optional<std::string>& fixture,
                                           const std::optional<std::string>& smoke_mode) {
  const bool by_fixture = fixture && !fixture->empty() && *fixture != "0";
  const bool by_smoke = smoke_mode && *smoke_mode == "fixture";
  if (!by_fixture && !by_smoke) return std::nullopt;
  return FixtureStart{fixture && *fixture == "login-refused"};
}

std::uint16_t parse_sim_port(const std::optional<std::string>& text) {
  if (!text) return kDefaultSimPort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultSimPort;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return kDefaultSimPort;
  return static_cast<std::uint16_t>(value);
}

bool bench_security_on(const std::optional<std::string>& text) { return text && *text == "encrypted"; }

std::string application_uri_for(const std::optional<std::string>& host) {
  return fmt::format("urn:{}:opc-lumvar", host && !host->empty() ? *host : std::string("localhost"));
}

std::filesystem::path temporary_pki_folder() {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / fmt::format("opc-lumvar-pki-{}-{}", ::getpid(), counter.fetch_add(1));
}

StartOutcome load_workspace_and_start_engine(const StartSettings& settings, Repaint repaint) {
  if (auto fixture = fixture_switch(settings.fixture, settings.smoke_mode)) return *fixture;

  auto live = std::make_unique<LiveStart>();
  const auto& folders = settings.folders;

  // The store opens on its worker right away, so the first secret a user needs is not kept
  // waiting behind the keychain's start.
  auto secrets = SecretStore::create(folders ? std::optional(folders->config) : std::nullopt);
  if (folders) post_open_store(*secrets);

  live->store = folders ? Store::load(folders->config / "workspace.json") : Store::in_memory();
  live->store.secrets = std::move(secrets);
  live->pki_folder = folders ? folders->data / "pki" : temporary_pki_folder();
  live->sim_port = parse_sim_port(settings.sim_port);
  live->bench_security = bench_security_on(settings.bench_security);
  live->application_uri = application_uri_for(settings.host_name);

  opc_engine::StartOptions options;
  options.pki_root = live->pki_folder;
  options.repaint = repaint;
  options.application_uri = live->application_uri;
  auto engine = opc_engine::start_engine(std::move(options));
  if (engine) {
    live->engine.emplace(std::move(*engine));
    if (settings.start_simulator) {
      BenchConfig config{.port = live->sim_port};
      if (folders) {
        // The simulator keeps its certificate in the data folder: making a new RSA key at every
        // start cost most of the start-up, and a kept certificate keeps a trust decision about it.
        std::error_code ec;
        const auto pki = folders->data / "sim-pki";
        if (std::filesystem::create_directories(pki, ec)) {
          std::filesystem::permissions(pki, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
        }
        if (!ec && std::filesystem::is_directory(pki, ec)) {
          config.options = [pki](std::uint16_t port) {
            auto o = opc_engine::sim::SimOptions::from_env(port);
            o.pki_dir = pki;
            return o;
          };
        }
      }
      auto bench = BenchThread::start(std::move(config), std::move(repaint));
      if (bench) {
        live->bench = std::move(*bench);
      } else {
        live->start_failure = bench.error();
      }
    }
  } else {
    live->start_failure = fmt::format("The engine did not start: engine could not start: {}", engine.error());
  }
  return live;
}

}  // namespace lumvar::app::store

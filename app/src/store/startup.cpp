#include "lumvar/app/store/startup.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "lumvar/atomic_file.hpp"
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

// Ours when it is a plain file of this user: never a link someone put there.
void remove_if_ours(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

}  // namespace

void remove_stale_temporary_files(const std::filesystem::path& config, const std::filesystem::path& pki) {
  for (const char* name : {"workspace.json", "settings.json", "secrets.enc.json", "secret.key"}) {
    remove_if_ours(lumvar::temporary_beside(config / name));
  }
  // Every file of the PKI folders is written by the engine alone.
  for (const char* sub : {"own", "own/private", "trusted/certs", "trusted/crl", "rejected/certs", "issuers/certs",
                          "issuers/crl"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pki / sub, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".tmp") remove_if_ours(it->path());
    }
  }
}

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

std::expected<std::filesystem::path, std::string> temporary_pki_folder() {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // The temporary folder is shared with every user: the name is unguessable and the folder
  // new, so nobody else can have planted trusted certificates in it beforehand.
  auto name = (base / fmt::format("opc-lumvar-pki-{}-{}-XXXXXX", ::getpid(), counter.fetch_add(1))).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot create a private PKI folder in {}: {}", base.string(),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("the PKI folder {} is not a private folder of this user", name));
  }
  return std::filesystem::path(name);
}

StartOutcome load_workspace_and_start_engine(const StartSettings& settings, Repaint repaint) {
  if (auto fixture = fixture_switch(settings.fixture, settings.smoke_mode)) return *fixture;

  auto live = std::make_unique<LiveStart>();
  const auto& folders = settings.folders;

  // A save cut short by a crash leaves its temporary file beside the real one, which is whole.
  // Cleared before the secret worker starts, which may write a file of its own at once.
  if (folders) remove_stale_temporary_files(folders->config, folders->data / "pki");

  // The store opens on its worker right away, so the first secret a user needs is not kept
  // waiting behind the keychain's start.
  auto secrets = SecretStore::create(folders ? std::optional(folders->config) : std::nullopt);
  if (folders) post_open_store(*secrets);

  live->store = folders ? Store::load(folders->config / "workspace.json") : Store::in_memory();
  live->store.secrets = std::move(secrets);
  std::optional<std::string> pki_failure;
  if (folders) {
    live->pki_folder = folders->data / "pki";
  } else if (auto temporary = temporary_pki_folder()) {
    live->pki_folder = std::move(*temporary);
  } else {
    pki_failure = temporary.error();
  }
  live->sim_port = parse_sim_port(settings.sim_port);
  live->bench_security = bench_security_on(settings.bench_security);
  live->application_uri = application_uri_for(settings.host_name);

  if (pki_failure) {
    live->start_failure = fmt::format("The engine did not start: {}", *pki_failure);
    return live;
  }

  opc_engine::StartOptions options;
  options.pki_root = live->pki_folder;
  options.repaint = repaint;
  options.application_uri = live->application_uri;
  auto engine = opc_engine::start_engine(std::move(options));
  if (engine) {
    live->engine.emplace(std::move(*engine));
    live->application_uri = live->engine->config()->application_uri;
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

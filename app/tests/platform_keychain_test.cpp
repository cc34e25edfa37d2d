// The keychain for real: a private session bus with gnome-keyring on it, and a session with no
// Secret Service at all. Whether a keychain answers is settled once per process, so each case
// runs this program again as a child inside the environment it needs.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/store/secret_backend.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::store::platform_keychain_test {
namespace {

using testing::TempFolder;

constexpr const char* kChildVariable = "LUMVAR_KEYCHAIN_CHILD";

bool child_of(std::string_view role) {
  const char* value = std::getenv(kChildVariable);
  return value != nullptr && role == value;
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct ChildResult {
  int status = -1;
  std::string output;
};

// Runs the shell command with a time limit. The output goes to a file rather than a pipe: a
// daemon left behind by the child would hold a pipe open and the read would never end.
ChildResult run_bounded(const std::string& command) {
  ChildResult result;
  TempFolder scratch;
  const auto log = scratch / "output.txt";
  const int status = std::system(fmt::format("timeout -k 5 90 {} > '{}' 2>&1", command, log.string()).c_str());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = platform::read_file(log).value_or("");
  return result;
}

bool have(const char* program) {
  return run_bounded(fmt::format("sh -c 'command -v {}'", program)).status == 0;
}

std::string read(SecretBackend& backend, std::string_view account) {
  auto got = backend.get(account);
  if (!got) return "error: " + got.error();
  return got->value_or("<none>");
}

TEST(PlatformKeychain, SecretServiceStoresReadsAndDeletes) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("dbus-send"))
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are installed by scripts/setup";
  TempFolder home;
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  // A keyring of its own under a throw-away home, unlocked with a throw-away password. The bus
  // gets no service files (XDG_DATA_DIRS), so it cannot start a second daemon of its own that
  // would outlive the session; the one started here is waited for, then ended.
  const std::string script =
      "printf unlock | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & k=$!; "
      "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
      "n=$((n+1)); [ $n -gt 100 ] && break; sleep 0.1; done; "
      "\"$0\" --gtest_filter=PlatformKeychainChild.SecretService; rc=$?; kill $k; wait $k; exit $rc";
  const std::string command = fmt::format(
      "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME={0} XDG_RUNTIME_DIR={0}/run XDG_DATA_HOME={0}/data "
      "XDG_DATA_DIRS={0}/none {1}=service dbus-run-session -- sh -c '{2}' {3}",
      home.path().string(), kChildVariable, script, self_path());
  const auto child = run_bounded(command);
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(PlatformKeychain, WithoutSecretServiceTheEncryptedFileTakesOver) {
  const std::string command =
      fmt::format("env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus {}=fallback {} "
                  "--gtest_filter=PlatformKeychainChild.Fallback",
                  kChildVariable, self_path());
  const auto child = run_bounded(command);
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(PlatformKeychainChild, SecretService) {
  if (!child_of("service")) GTEST_SKIP() << "runs as a child of SecretServiceStoresReadsAndDeletes";
  TempFolder config;
  auto backend = open_secret_store(config.path());
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_NE(dynamic_cast<KeychainBackend*>(backend->get()), nullptr);
  auto& keychain = **backend;
  EXPECT_EQ(read(keychain, "probe:password"), "<none>");
  ASSERT_TRUE(keychain.set("probe:password", "s3cret ü"));
  EXPECT_EQ(read(keychain, "probe:password"), "s3cret ü");
  ASSERT_TRUE(keychain.set("probe:password", "second"));
  EXPECT_EQ(read(keychain, "probe:password"), "second");
  EXPECT_EQ(read(keychain, "probe:key-passphrase"), "<none>");
  ASSERT_TRUE(keychain.remove("probe:password"));
  EXPECT_EQ(read(keychain, "probe:password"), "<none>");
  EXPECT_TRUE(keychain.remove("probe:password"));  // nothing to remove is success
  EXPECT_TRUE(std::filesystem::is_empty(config.path()));
}

TEST(PlatformKeychainChild, Fallback) {
  if (!child_of("fallback")) GTEST_SKIP() << "runs as a child of WithoutSecretServiceTheEncryptedFileTakesOver";
  TempFolder config;
  auto backend = open_secret_store(config.path());
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_NE(dynamic_cast<EncryptedFileBackend*>(backend->get()), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((config / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*backend)->set("a:password", "pw"));
  auto reopened = open_secret_store(config.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(read(**reopened, "a:password"), "pw");

  // A key that is there but cannot be read fails the store and is left as it is.
  TempFolder other;
  std::filesystem::create_directories(other / "secret.key" / "keep");
  auto failed = open_secret_store(other.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::exists(other / "secret.key" / "keep"));
}

}  // namespace
}  // namespace lumvar::app::store::platform_keychain_test

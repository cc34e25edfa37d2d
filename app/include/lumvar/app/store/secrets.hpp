#pragma once
// The GUI's handle on the secrets. It never calls the keychain or the secret file itself: it
// posts jobs to one worker thread, "opc-secrets", which runs them in posting order, and reads
// a presence cache the worker keeps current, so "is the password saved?" never waits.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lumvar/app/store/reply.hpp"
#include "lumvar/app/store/secret_backend.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::store {

// "<id>:password" or "<id>:key-passphrase".
std::string secret_account(std::string_view profile_id, SecretKind kind);


class SecretStore : public std::enable_shared_from_this<SecretStore> {
 public:
  using Opener = std::function<std::expected<std::unique_ptr<SecretBackend>, std::string>(
      const std::optional<std::filesystem::path>&)>;
  using Job = std::function<void(SecretStore&)>;

  // The opener is open_secret_store with the system keychain unless a test gives another.
  static std::shared_ptr<SecretStore> create(std::optional<std::filesystem::path> folder, Opener opener = {});
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Never blocks. The first post starts the worker.
  void post(Job job);

  // Worker-side operations. The first one opens the backend; its outcome stands for the run.
  std::expected<void, std::string> open_backend();
  std::expected<std::optional<std::string>, std::string> load_secret(std::string_view id, SecretKind kind);
  // Applies the changes in order: a failed set ends the call ("Could not save the secret: …");
  // a failed removal is logged, the later changes still apply, and the call then reports it
  // ("Could not remove the secret: …") instead of success.
  std::expected<void, std::string> store_secret(std::string_view id, const std::vector<SecretChange>& changes);
  std::expected<void, std::string> remove_secret(std::string_view id, SecretKind kind);

  // 0 known absent, 1 known saved, 2 not looked up in this run.
  int secret_state(std::string_view id, SecretKind kind) const;
  void note_secret_presence(std::string_view id, SecretKind kind, bool saved);

  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  struct Queue;
  SecretStore(std::optional<std::filesystem::path> folder, Opener opener);
  std::expected<SecretBackend*, std::string> backend();
  static void worker_loop(std::shared_ptr<Queue> queue, std::weak_ptr<SecretStore> store);

  std::optional<std::filesystem::path> folder_;
  Opener opener_;
  std::once_flag backend_once_;
  std::expected<std::unique_ptr<SecretBackend>, std::string> backend_{std::unexpected(std::string())};
  mutable std::mutex presence_mutex_;
  std::map<std::pair<std::string, SecretKind>, bool> presence_;
  std::once_flag worker_once_;
  std::shared_ptr<Queue> queue_;
};

// ---- Jobs ---------------------------------------------------------------------------------

void post_open_store(SecretStore& store);

// The login's secret is not saved: the GUI opens the connection's edit dialog rather than
// connecting with an empty password.
struct SecretMissing {
  std::string profile_id;
};
using ConnectAnswer = std::variant<opc_engine::ConnectionProfile, SecretMissing, std::string>;
// Kind: Password for a user-name login, KeyPassphrase for a certificate login. A certificate
// key without a saved passphrase is taken as unencrypted.
Reply<ConnectAnswer> post_connect(SecretStore& store, Profile profile, SecretKind kind, Repaint repaint);

Reply<std::expected<void, std::string>> post_save(SecretStore& store, std::string id, std::vector<SecretChange> changes,
                                                  Repaint repaint);
void post_save_silently(SecretStore& store, std::string id, std::vector<SecretChange> changes);

struct DialogSecrets {
  std::optional<std::string> password;
  std::optional<std::string> key_passphrase;
};
// For each flagged secret the saved one replaces the held one; nothing saved or a failed read
// leaves none.
Reply<DialogSecrets> post_dialog_secrets(SecretStore& store, std::string id, DialogSecrets held, bool read_password,
                                         bool read_key_passphrase, Repaint repaint);

struct Presence {
  bool password = false;
  bool key_passphrase = false;
};
Reply<Presence> post_presence_of_one(SecretStore& store, std::string id, Repaint repaint);
Reply<Done> post_presence_of_many(SecretStore& store, std::vector<std::string> ids, Repaint repaint);

// Removes both secrets of a deleted connection, the second also when the first fails, and
// answers the first failure.
Reply<std::expected<void, std::string>> post_forget(SecretStore& store, std::string id);

Reply<Done> post_flush(SecretStore& store);
// The exit: every earlier job done, or the limit (three seconds) passed. True when done.
bool flush_and_wait(SecretStore& store, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace lumvar::app::store

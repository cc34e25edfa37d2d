/*
 * Runs secret operations one at a time on a background thread, so callers don't wait for a
 * keychain or a disk. The post_ functions wrap a request in a job, queue it and return a Reply at
 * once; the job later sends its answer and then calls repaint if it was given one. The worker
 * starts with the first post, and the backend opens when first needed. What the jobs learn about
 * saved secrets goes into presence_, which secret_state reads without touching the backend.
 */
#include "lumvar/app/store/secrets.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "lumvar/app/store/conversion.hpp"
#include "lumvar/log.hpp"

namespace lumvar::app::store {

namespace {
constexpr const char* kStoreTarget = "opc_lumvar::store";
constexpr const char* kSecretsTarget = "opc_lumvar::secrets";

// Callers may pass an empty Repaint, and calling an empty std::function would throw.
void call(const Repaint& repaint) {
  if (repaint) repaint();
}
}  // namespace

// Profile "p1" gives "p1:password" or "p1:key-passphrase". Stored entries are found by this text,
// so changing the format would orphan them.
std::string secret_account(std::string_view profile_id, SecretKind kind) {
  return fmt::format("{}:{}", profile_id, kind == SecretKind::Password ? "password" : "key-passphrase");
}

// Unbounded first-in-first-out queue; closed when the store goes, so the worker ends.
struct SecretStore::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool closed = false;
  // Set once the thread has started. If it stays false, post drops jobs instead of piling them up.
  bool running = false;
};

SecretStore::SecretStore(std::optional<std::filesystem::path> folder, Opener opener)
    : folder_(std::move(folder)), opener_(std::move(opener)), queue_(std::make_shared<Queue>()) {
  if (!opener_) opener_ = [](const auto& f) { return open_secret_store(f); };
}

// The store must be owned by a shared_ptr, because post hands the worker a weak reference taken
// from it.
std::shared_ptr<SecretStore> SecretStore::create(std::optional<std::filesystem::path> folder, Opener opener) {
  return std::shared_ptr<SecretStore>(new SecretStore(std::move(folder), std::move(opener)));
}

// Doesn't wait for the worker. It may even run on the worker's own thread, when the reference held
// during a job is the last one; joining there would deadlock.
SecretStore::~SecretStore() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->ready.notify_all();
}

// Shares ownership of the queue, since its mutex and condition must outlive the store while this
// thread still uses them.
void SecretStore::worker_loop(std::shared_ptr<Queue> queue, std::weak_ptr<SecretStore> weak) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;  // closed and drained
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // The strong reference lasts for one job, so an idle worker doesn't keep the store alive. The
    // job runs with the queue unlocked, which lets others post meanwhile.
    auto store = weak.lock();
    if (!store) return;  // the store is gone: its jobs have no one to answer
    job(*store);
  }
}

void SecretStore::post(Job job) {
  // The exception is caught inside, so call_once counts a failed start as done and later posts
  // don't try again.
  std::call_once(worker_once_, [this] {
    try {
      std::thread worker(worker_loop, queue_, weak_from_this());
      pthread_setname_np(worker.native_handle(), "opc-secrets");
      // The worker holds only the queue and a weak reference: it outlives nothing it needs.
      worker.detach();
      queue_->running = true;
    } catch (const std::system_error& e) {
      LUMVAR_LOG(lumvar::log::Level::Warn, kSecretsTarget, fmt::format("the secret worker did not start: {}", e.what()));
    }
  });
  {
    std::lock_guard lock(queue_->mutex);
    // Without a worker the job is dropped: its answer never comes, and the exit flush gives up
    // after its limit.
    if (!queue_->running) return;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
}

// Opens the backend on first use and keeps the outcome, success or error, so a failed opening is
// not retried by later calls. The pointer is borrowed from the store and must not outlive it.
std::expected<SecretBackend*, std::string> SecretStore::backend() {
  std::call_once(backend_once_, [this] { backend_ = opener_(folder_); });
  if (!backend_) return std::unexpected(backend_.error());
  return backend_->get();
}

std::expected<void, std::string> SecretStore::open_backend() {
  auto b = backend();
  if (!b) return std::unexpected(b.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> SecretStore::load_secret(std::string_view id, SecretKind kind) {
  auto b = backend();
  if (!b) return std::unexpected(b.error());
  auto found = (*b)->get(secret_account(id, kind));
  // Noted only after a successful read. A failed one says nothing about whether the secret exists,
  // so the earlier note stands.
  if (found) note_secret_presence(id, kind, found->has_value());
  return found;
}

std::expected<void, std::string> SecretStore::remove_secret(std::string_view id, SecretKind kind) {
  auto b = backend();
  if (!b) return std::unexpected(b.error());
  auto done = (*b)->remove(secret_account(id, kind));
  if (done) note_secret_presence(id, kind, false);
  return done;
}

// Applies changes in order; one without text is a removal. A failed save stops at once and leaves
// the rest undone, while a failed removal lets the loop go on. If removing the password fails and
// the passphrase then saves, the passphrase is kept and the removal error is returned.
std::expected<void, std::string> SecretStore::store_secret(std::string_view id, const std::vector<SecretChange>& changes) {
  std::optional<std::string> removal_failure;
  for (const auto& change : changes) {
    if (change.text) {
      auto b = backend();
      if (!b) return std::unexpected(fmt::format("Could not save the secret: {}", b.error()));
      if (auto done = (*b)->set(secret_account(id, change.kind), *change.text); !done)
        return std::unexpected(fmt::format("Could not save the secret: {}", done.error()));
      note_secret_presence(id, change.kind, true);
      continue;
    }
    if (auto done = remove_secret(id, change.kind); !done) {
      LUMVAR_LOG(lumvar::log::Level::Warn, kStoreTarget, fmt::format("could not remove a secret: {}", done.error()),
                 lumvar::log::field("profile", id));
      if (!removal_failure) removal_failure = done.error();
    }
  }
  if (removal_failure) return std::unexpected(fmt::format("Could not remove the secret: {}", *removal_failure));
  return {};
}

// Gives 1 for saved, 0 for known absent and 2 when nothing has been noted yet. The mutex is needed
// because the worker writes these notes while other threads may ask.
int SecretStore::secret_state(std::string_view id, SecretKind kind) const {
  std::lock_guard lock(presence_mutex_);
  const auto it = presence_.find({std::string(id), kind});
  if (it == presence_.end()) return 2;
  return it->second ? 1 : 0;
}

void SecretStore::note_secret_presence(std::string_view id, SecretKind kind, bool saved) {
  std::lock_guard lock(presence_mutex_);
  presence_.insert_or_assign({std::string(id), kind}, saved);
}

// ---- Jobs ---------------------------------------------------------------------------------

void post_open_store(SecretStore& store) {
  // Gets the slow opening done ahead of need. The error is ignored here because backend() keeps it
  // for the next request.
  store.post([](SecretStore& s) { (void)s.open_backend().has_value(); });
}

Reply<ConnectAnswer> post_connect(SecretStore& store, Profile profile, SecretKind kind, Repaint repaint) {
  Reply<ConnectAnswer> reply;
  store.post([tx = reply.sender(), profile = std::move(profile), kind, repaint = std::move(repaint)](SecretStore& s) {
    auto loaded = s.load_secret(profile.id, kind);
    if (!loaded) {
      tx.send(fmt::format("The saved secret could not be read: {}", loaded.error()));
    } else if (!loaded->has_value() && kind == SecretKind::Password) {
      tx.send(SecretMissing{profile.id});
    } else {
      const std::string secret = loaded->value_or(std::string());
      auto converted = kind == SecretKind::Password ? to_connection_profile(profile, secret, "")
                                                    : to_connection_profile(profile, "", secret);
      if (converted) tx.send(std::move(*converted));
      else tx.send(std::move(converted.error()));
    }
    // Called after the send, so whoever is woken by the repaint finds the answer waiting.
    call(repaint);
  });
  return reply;
}

Reply<std::expected<void, std::string>> post_save(SecretStore& store, std::string id, std::vector<SecretChange> changes,
                                                  Repaint repaint) {
  Reply<std::expected<void, std::string>> reply;
  store.post([tx = reply.sender(), id = std::move(id), changes = std::move(changes), repaint = std::move(repaint)](SecretStore& s) {
    tx.send(s.store_secret(id, changes));
    call(repaint);
  });
  return reply;
}

void post_save_silently(SecretStore& store, std::string id, std::vector<SecretChange> changes) {
  // The result is dropped, but the queue order still holds: a connect posted after this sees the
  // new secret.
  store.post([id = std::move(id), changes = std::move(changes)](SecretStore& s) { (void)s.store_secret(id, changes); });
}

Reply<DialogSecrets> post_dialog_secrets(SecretStore& store, std::string id, DialogSecrets held, bool read_password,
                                         bool read_key_passphrase, Repaint repaint) {
  Reply<DialogSecrets> reply;
  store.post([=, tx = reply.sender(), held = std::move(held)](SecretStore& s) {
    // Starts from the values the caller already holds and replaces just those it asked to read. A
    // failed read clears its slot, so it looks the same as no saved secret.
    DialogSecrets out = held;
    const auto reread = [&](SecretKind kind, std::optional<std::string>& slot) {
      auto loaded = s.load_secret(id, kind);
      slot = loaded ? *loaded : std::nullopt;
    };
    if (read_password) reread(SecretKind::Password, out.password);
    if (read_key_passphrase) reread(SecretKind::KeyPassphrase, out.key_passphrase);
    tx.send(std::move(out));
    call(repaint);
  });
  return reply;
}

Reply<Presence> post_presence_of_one(SecretStore& store, std::string id, Repaint repaint) {
  Reply<Presence> reply;
  store.post([tx = reply.sender(), id = std::move(id), repaint = std::move(repaint)](SecretStore& s) {
    // A failed read counts as not saved in this reply, though load_secret leaves presence_ as it
    // was.
    const auto saved = [&](SecretKind kind) {
      auto loaded = s.load_secret(id, kind);
      return loaded && loaded->has_value();
    };
    Presence presence;
    presence.password = saved(SecretKind::Password);
    presence.key_passphrase = saved(SecretKind::KeyPassphrase);
    tx.send(presence);
    call(repaint);
  });
  return reply;
}

Reply<Done> post_presence_of_many(SecretStore& store, std::vector<std::string> ids, Repaint repaint) {
  Reply<Done> reply;
  store.post([tx = reply.sender(), ids = std::move(ids), repaint = std::move(repaint)](SecretStore& s) {
    // Loads passwords for their side effect: each successful read updates presence_. Done merely
    // says that secret_state can now be asked.
    for (const auto& id : ids) (void)s.load_secret(id, SecretKind::Password).has_value();
    tx.send(Done{});
    call(repaint);
  });
  return reply;
}

Reply<std::expected<void, std::string>> post_forget(SecretStore& store, std::string id) {
  Reply<std::expected<void, std::string>> reply;
  store.post([tx = reply.sender(), id = std::move(id)](SecretStore& s) {
    // Both, whatever the first one did: a passphrase left behind would outlive its connection.
    auto password = s.remove_secret(id, SecretKind::Password);
    auto passphrase = s.remove_secret(id, SecretKind::KeyPassphrase);
    // When both removals fail, the password's error is the one logged and sent.
    const auto* failed = !password ? &password : !passphrase ? &passphrase : nullptr;
    if (failed == nullptr) {
      tx.send({});
      return;
    }
    LUMVAR_LOG(lumvar::log::Level::Warn, kStoreTarget,
               fmt::format("could not remove the secrets of a deleted profile: {}", failed->error()),
               lumvar::log::field("profile", id));
    tx.send(std::unexpected(failed->error()));
  });
  return reply;
}

// With one worker and a first-in-first-out queue, this answer arrives only after the jobs posted
// before it have finished.
Reply<Done> post_flush(SecretStore& store) {
  Reply<Done> reply;
  store.post([tx = reply.sender()](SecretStore&) { tx.send(Done{}); });
  return reply;
}

// Returns false if no answer came within the limit. The jobs are not cancelled by that and may
// still be running.
bool flush_and_wait(SecretStore& store, std::chrono::milliseconds limit) {
  return post_flush(store).take_within(limit).has_value();
}

}  // namespace lumvar::app::store

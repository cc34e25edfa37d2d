/*
 * Checks the store that does secret work on a worker thread and answers through replies. A test
 * posts a job, waits for its reply with a time limit, then inspects the answer, the cached
 * presence state and the calls that reached the backend. The fixture supplies a memory backend
 * that can be told to refuse chosen accounts, and counts the repaints that follow the answers. A
 * flush is the common way to wait for the jobs posted before it. The last two tests build their
 * own stores to cover an open that fails and a store that goes away with work still queued.
 */
#include <atomic>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lumvar/app/store/secrets.hpp"

namespace lumvar::app::store::store_secrets_test {
namespace {

using namespace std::chrono_literals;

// A memory store whose chosen accounts fail, so each job's failure road can be walked.
class FaultyBackend final : public SecretBackend {
 public:
  // Hold full account names such as "a:password". Nothing guards them, so a test changes them
  // while no job is using the backend.
  std::set<std::string> fail_set, fail_get, fail_remove;
  // Logged before the refusal check, so a refused call shows up too.
  std::vector<std::string> calls;
  // Tests seed and inspect this directly, going round the log, the refusals and the store's
  // presence cache.
  MemoryBackend inner;

  std::expected<void, std::string> set(std::string_view account, std::string_view secret) override {
    calls.push_back(fmt::format("set {}", account));
    if (fail_set.contains(std::string(account))) return std::unexpected(fmt::format("set {} refused", account));
    return inner.set(account, secret);
  }
  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
    calls.push_back(fmt::format("get {}", account));
    if (fail_get.contains(std::string(account))) return std::unexpected(fmt::format("get {} refused", account));
    return inner.get(account);
  }
  std::expected<void, std::string> remove(std::string_view account) override {
    calls.push_back(fmt::format("remove {}", account));
    if (fail_remove.contains(std::string(account))) return std::unexpected(fmt::format("remove {} refused", account));
    return inner.remove(account);
  }
};

struct Fixture {
  // Doesn't own. The backend belongs to the store once it has been opened, so this pointer is good
  // only as long as the store keeps it.
  FaultyBackend* backend = nullptr;
  std::shared_ptr<SecretStore> store;
  // Atomic because the worker increments it while the test thread reads it.
  std::atomic<int> repaints{0};

  Fixture() {
    auto owned = std::make_unique<FaultyBackend>();
    backend = owned.get();
    // The extra shared_ptr keeps the lambda copyable, which a captured unique_ptr would prevent.
    // The backend can be handed over once; a second call of the opener would return a null
    // pointer.
    auto cell = std::make_shared<std::unique_ptr<SecretBackend>>(std::move(owned));
    store = SecretStore::create(std::nullopt, [cell](const auto&) -> std::expected<std::unique_ptr<SecretBackend>, std::string> {
      return std::move(*cell);
    });
  }
  // A job's repaint runs on the worker after its answer, so the fixture must outlive every
  // job it posted: the flush answers only once the earlier jobs are done.
  ~Fixture() { EXPECT_TRUE(flush_and_wait(*store, 10s)); }
  // The repaint callbacks hold this object's address, so a fixture must not be duplicated.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  Repaint repaint() {
    return [this] { ++repaints; };
  }
  // Waits for a reply and unwraps it. A missing answer is recorded as a failure and replaced by a
  // default T, because a function that returns a value can't use ASSERT_TRUE; T must therefore be
  // default-constructible.
  template <typename T>
  T answer(const Reply<T>& reply) {
    auto value = reply.take_within(10s);
    EXPECT_TRUE(value) << "no answer within the limit";
    return value ? std::move(*value) : T{};
  }
};

Profile user_profile(std::string id) {
  Profile p = default_profile();
  p.id = std::move(id);
  p.login = login::UserName{"ada"};
  // A policy the conversion accepts, so a connect job that fails does so for the reason its test
  // sets up.
  p.policy = "None";
  return p;
}

TEST(StoreSecrets, AccountsAndPresence) {
  EXPECT_EQ(secret_account("lab-plc", SecretKind::Password), "lab-plc:password");
  EXPECT_EQ(secret_account("lab-plc", SecretKind::KeyPassphrase), "lab-plc:key-passphrase");

  Fixture f;
  ASSERT_TRUE(f.backend->inner.set("p:password", "pw"));
  // The state is a cached number: 1 for present, 0 for absent and 2 for not known. Seeding the
  // inner store doesn't touch the cache, so it still says 2.
  EXPECT_EQ(f.store->secret_state("p", SecretKind::Password), 2);  // saved, but not looked at yet
  const Presence presence = f.answer(post_presence_of_one(*f.store, "p", f.repaint()));
  EXPECT_TRUE(presence.password);
  EXPECT_FALSE(presence.key_passphrase);
  EXPECT_EQ(f.store->secret_state("p", SecretKind::Password), 1);
  EXPECT_EQ(f.store->secret_state("p", SecretKind::KeyPassphrase), 0);
  // The repaint follows the answer; the flush answers once it has run.
  ASSERT_TRUE(flush_and_wait(*f.store));
  EXPECT_EQ(f.repaints, 1);

  // A failed read leaves the cache as it was.
  f.backend->fail_get.insert("p:password");
  // A refusal for one profile doesn't end the job: p keeps its earlier 1 while q is looked up and
  // becomes 0.
  f.answer(post_presence_of_many(*f.store, {"p", "q"}, f.repaint()));
  EXPECT_EQ(f.store->secret_state("p", SecretKind::Password), 1);
  EXPECT_EQ(f.store->secret_state("q", SecretKind::Password), 0);
}

// Covers an asymmetry between the two kinds of change: a refused set ends the job, whereas a
// refused removal lets the later changes go ahead and is reported at the end.
TEST(StoreSecrets, SaveAppliesChangesInOrder) {
  {
    Fixture f;
    f.backend->fail_set.insert("a:password");
    auto saved = f.answer(post_save(*f.store, "a",
                                    {SecretChange::set(SecretKind::Password, "pw"),
                                     SecretChange::set(SecretKind::KeyPassphrase, "kp")},
                                    f.repaint()));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not save the secret: set a:password refused");
    // The exact list shows that the second set was never attempted, which is why its state below
    // is still 2, not known.
    EXPECT_EQ(f.backend->calls, std::vector<std::string>{"set a:password"});
    EXPECT_EQ(f.store->secret_state("a", SecretKind::KeyPassphrase), 2);
  }
  {
    // A failed removal does not stop the password from being set, and is reported.
    Fixture f;
    f.backend->fail_remove.insert("a:key-passphrase");
    auto saved = f.answer(post_save(*f.store, "a",
                                    {SecretChange::remove(SecretKind::KeyPassphrase),
                                     SecretChange::set(SecretKind::Password, "pw")},
                                    f.repaint()));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not remove the secret: remove a:key-passphrase refused");
    // The save itself updates the cache; no presence job has run in this fixture.
    EXPECT_EQ(f.store->secret_state("a", SecretKind::Password), 1);
    auto loaded = f.backend->inner.get("a:password");
    // A failed read is folded into "absent" here, so either one shows up as a mismatch with "pw".
    EXPECT_EQ(loaded.value_or(std::nullopt), std::optional<std::string>("pw"));
  }
}

// A connect job answers with one of three things: a profile ready for the engine with the secret
// filled in, a SecretMissing that names the profile, or an error text. The cases walk through each
// of them on one store.
TEST(StoreSecrets, ConnectAnswers) {
  Fixture f;
  ASSERT_TRUE(f.backend->inner.set("saved:password", "pw"));
  auto answer = f.answer(post_connect(*f.store, user_profile("saved"), SecretKind::Password, f.repaint()));
  ASSERT_TRUE(std::holds_alternative<opc_engine::ConnectionProfile>(answer));
  const auto& identity = std::get<opc_engine::ConnectionProfile>(answer).identity;
  EXPECT_EQ(std::get<opc_engine::identity::UserName>(identity).password, "pw");

  // Not saved: the edit dialog, not a login with an empty password.
  answer = f.answer(post_connect(*f.store, user_profile("unsaved"), SecretKind::Password, f.repaint()));
  ASSERT_TRUE(std::holds_alternative<SecretMissing>(answer));
  EXPECT_EQ(std::get<SecretMissing>(answer).profile_id, "unsaved");

  // A certificate key without a saved passphrase is taken as unencrypted.
  Profile cert = user_profile("cert");
  cert.login = login::Certificate{"/c.der", "/k.pem"};
  // Same situation as the unsaved password above, but the kind of secret changes the outcome: a
  // missing passphrase still gives a usable profile.
  answer = f.answer(post_connect(*f.store, cert, SecretKind::KeyPassphrase, f.repaint()));
  ASSERT_TRUE(std::holds_alternative<opc_engine::ConnectionProfile>(answer));
  EXPECT_FALSE(std::get<opc_engine::identity::Certificate>(std::get<opc_engine::ConnectionProfile>(answer).identity)
                   .passphrase);

  // The password is still stored, so this is a failed read and not an absent secret. It must give
  // the error text, not SecretMissing, or the user would be asked for a password that is already
  // saved.
  f.backend->fail_get.insert("saved:password");
  answer = f.answer(post_connect(*f.store, user_profile("saved"), SecretKind::Password, f.repaint()));
  EXPECT_EQ(std::get<std::string>(answer), "The saved secret could not be read: get saved:password refused");

  Profile odd = user_profile("odd");
  // The standard spelling is Basic256Sha256, so the lower-case name is refused. A password is
  // stored for this profile, which leaves the policy as the sole cause of the error.
  odd.policy = "basic256sha256";
  ASSERT_TRUE(f.backend->inner.set("odd:password", "pw"));
  answer = f.answer(post_connect(*f.store, odd, SecretKind::Password, f.repaint()));
  EXPECT_EQ(std::get<std::string>(answer), "OPC Lumvar does not know the security policy basic256sha256.");
  // Repaints run after the answers, so the count is settled only once the flush has returned.
  ASSERT_TRUE(flush_and_wait(*f.store));
  // Five connect jobs were posted, and each repaints once whatever its answer was.
  EXPECT_EQ(f.repaints, 5);
}

TEST(StoreSecrets, DialogSecrets) {
  Fixture f;
  ASSERT_TRUE(f.backend->inner.set("d:password", "saved"));
  f.backend->fail_get.insert("d:key-passphrase");
  // Both values differ from what is stored, so each result shows whether it came from the store or
  // from the dialog.
  const DialogSecrets held{std::string("typed"), std::string("held")};
  // With both flags set the store is consulted. The saved password wins over the typed one, and
  // the refused passphrase comes back empty rather than as the held text.
  auto out = f.answer(post_dialog_secrets(*f.store, "d", held, true, true, f.repaint()));
  EXPECT_EQ(out.password, std::optional<std::string>("saved"));
  EXPECT_EQ(out.key_passphrase, std::nullopt);
  // With both flags clear the held values come back unchanged, even though a password is saved for
  // this profile.
  out = f.answer(post_dialog_secrets(*f.store, "d", held, false, false, f.repaint()));
  EXPECT_EQ(out.password, std::optional<std::string>("typed"));
  EXPECT_EQ(out.key_passphrase, std::optional<std::string>("held"));
}

TEST(StoreSecrets, ForgetRemovesBothAndReportsAFailure) {
  Fixture f;
  ASSERT_TRUE(f.backend->inner.set("gone:key-passphrase", "kp"));
  // Refuses the password removal; the checks below show that the passphrase is removed all the
  // same, so one failure doesn't leave the other secret behind.
  f.backend->fail_remove.insert("gone:password");
  auto forgotten = f.answer(post_forget(*f.store, "gone"));
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "remove gone:password refused");
  EXPECT_EQ(f.store->secret_state("gone", SecretKind::KeyPassphrase), 0);
  EXPECT_EQ(f.backend->inner.get("gone:key-passphrase").value(), std::nullopt);
  f.backend->fail_remove.clear();
  // The passphrase is already gone by now, so forgetting a second time also shows that removing an
  // absent entry counts as success.
  EXPECT_TRUE(f.answer(post_forget(*f.store, "gone")));
}

TEST(StoreSecrets, FailedOpenStandsForTheRunAndJobsRunInOrder) {
  std::atomic<int> opens{0};
  // The opener always fails and counts its calls. Later jobs have to reuse that first failure
  // instead of trying again, which would raise the count above 1.
  auto store = SecretStore::create(std::nullopt, [&](const auto&) -> std::expected<std::unique_ptr<SecretBackend>, std::string> {
    ++opens;
    return std::unexpected(std::string(kCorruptKey));
  });
  post_open_store(*store);
  // An empty repaint is accepted by both posts, so a caller with nothing to redraw can pass {}.
  auto saved = post_save(*store, "a", {SecretChange::set(SecretKind::Password, "x")}, {});
  auto connect = post_connect(*store, user_profile("a"), SecretKind::Password, {});
  ASSERT_TRUE(flush_and_wait(*store));
  // The flush answered, so everything posted before it has answered too.
  EXPECT_EQ(saved.try_take()->error(), "Could not save the secret: secret.key is corrupt (wrong length)");
  // Taken without waiting, which works only because the jobs run in the order they were posted and
  // the flush came last.
  EXPECT_EQ(std::get<std::string>(*connect.try_take()),
            "The saved secret could not be read: secret.key is corrupt (wrong length)");
  EXPECT_EQ(opens, 1);
}

}  // namespace
}  // namespace lumvar::app::store::store_secrets_test

namespace lumvar::app::store::store_secrets_test {
namespace {

TEST(StoreSecrets, RepliesOfDroppedJobsClose) {
  // A reply whose job is dropped unrun (here: its store is gone before the job is taken)
  // closes instead of leaving the GUI waiting.
  std::mutex gate;
  // Held from before the store exists, so the worker can't get past the opener until this test
  // lets go.
  std::unique_lock hold(gate);
  auto store = SecretStore::create(std::nullopt, [&](const auto&) -> std::expected<std::unique_ptr<SecretBackend>, std::string> {
    std::lock_guard wait_for_test(gate);
    return std::make_unique<MemoryBackend>();
  });
  post_open_store(*store);  // blocks the worker on the gate
  auto queued = post_presence_of_one(*store, "p", {});
  // Must return while the worker is still stuck on the gate. If destroying the store waited for
  // the worker, this thread would never reach the unlock below and the test would hang.
  store.reset();
  hold.unlock();
  // No value can mean a timeout or a closed reply; the next check tells them apart and requires
  // the reply to have been closed.
  EXPECT_FALSE(queued.take_within(std::chrono::seconds(10)));
  EXPECT_TRUE(queued.closed_without_answer());
}

}  // namespace
}  // namespace lumvar::app::store::store_secrets_test

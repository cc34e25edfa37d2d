/*
 * Stores, looks up and deletes passwords in the desktop's Secret Service through libsecret's
 * blocking calls. read, write and erase pass the same two attributes, service and account, so an
 * item written by one is found by the others. They copy their views into strings first, because
 * the C API needs terminated text. Failures come back as message text.
 */
#include "lumvar/app/platform/keychain.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace lumvar::app::platform::keychain {

namespace {

// Items match on the two attributes alone, so items written by other tools under the same
// service and account are found too.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Owns the GError that a libsecret call fills in, so early returns free it too.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? std::string(error->message) : std::string("unknown error"); }
};

std::expected<void, std::string> probe() {
  ErrorHolder err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err.error);
  if (service == nullptr) return std::unexpected(err.text());
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error);
  g_object_unref(service);
  // Null has two meanings: with an error set the call failed, without one the default alias names
  // no collection.
  if (collection == nullptr) {
    if (err.error != nullptr) return std::unexpected(err.text());
    return std::unexpected(std::string("the Secret Service has no default collection"));
  }
  g_object_unref(collection);
  return {};
}

}  // namespace

std::expected<void, std::string> install() {
  // The first outcome, good or bad, is kept for the life of the process, so a service that starts
  // later is not noticed.
  static std::once_flag once;
  static std::expected<void, std::string> outcome;
  std::call_once(once, [] { outcome = probe(); });
  return outcome;
}

std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  ErrorHolder err;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err.error, "service", s.c_str(), "account",
                                              a.c_str(), nullptr);
  // Tested before the null check, since null without an error just means that no such item exists.
  if (err.error != nullptr) return std::unexpected(err.text());
  if (secret == nullptr) return std::optional<std::string>{};
  std::string out(secret);
  // Overwrites libsecret's copy before freeing it, which a plain g_free would not do.
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string s(service), a(account), value(secret);
  const std::string label = s + " " + a;
  ErrorHolder err;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err.error, "service", s.c_str(), "account", a.c_str(),
                                                 nullptr);
  if (!ok) return std::unexpected(err.text());
  return {};
}

std::expected<void, std::string> erase(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  ErrorHolder err;
  // The result is ignored because it is also false when nothing matched; erasing an absent item
  // counts as success.
  secret_password_clear_sync(schema(), nullptr, &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err.error != nullptr) return std::unexpected(err.text());
  return {};
}

}  // namespace lumvar::app::platform::keychain

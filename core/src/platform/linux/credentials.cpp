// The credential store on Linux: the desktop's Secret Service through libsecret.
// Without a session bus or a running keyring the calls fail, and the key store
// falls back to its key file.

#include "platform/credentials.hpp"

#include <libsecret/secret.h>

namespace corvane::platform {

namespace {

// A function-local static, so every call returns the same schema; entries are found by their
// service and account string attributes.
const SecretSchema* schema() {
  static const SecretSchema s = {"ai.corvane.connect.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"NULL", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the GError and frees it; a null error still yields a platform_failure with a
// generic message.
CredError from_gerror(GError* error) {
  CredError e{CredErrorKind::platform_failure, error ? error->message : "secret service failure"};
  if (error) g_error_free(error);
  return e;
}

// Each call copies its views into strings because libsecret needs NUL-terminated text; each
// attribute list ends with nullptr.
class SecretServiceStore : public CredentialStore {
 public:
  CredResult<void> set_password(std::string_view service, std::string_view user,
                                std::string_view secret) override {
    std::string s(service), u(user), p(secret);
    GError* error = nullptr;
    // The label shown in keyring tools is the service and user joined by a space.
    const std::string label = s + " " + u;
    // The item goes into the default collection; a later store with the same attributes replaces
    // the stored secret.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             p.c_str(), nullptr, &error, "service", s.c_str(),
                                             "account", u.c_str(), nullptr);
    // Wipe our copy of the secret.
    std::fill(p.begin(), p.end(), '\0');
    if (!ok) return from_gerror(error);
    return {};
  }

  CredResult<std::string> get_password(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                               "account", u.c_str(), nullptr);
    // The error is checked before the value, so a failed lookup is never reported as a missing
    // entry.
    if (error) return from_gerror(error);
    // No error and no value means nothing matched, reported as no_entry.
    if (!value)
      return CredError{CredErrorKind::no_entry, "no matching entry found in secure storage"};
    std::string out(value);
    // The value is copied out first, then released with libsecret's own free call.
    secret_password_free(value);
    return out;
  }

  CredResult<void> delete_credential(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                  "account", u.c_str(), nullptr);
    if (error) return from_gerror(error);
    // Clearing returns false when no item matched, which also counts as no_entry.
    if (!removed)
      return CredError{CredErrorKind::no_entry, "no matching entry found in secure storage"};
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_platform_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace corvane::platform

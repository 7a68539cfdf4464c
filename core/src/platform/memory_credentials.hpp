/*
 * Keeps credentials in a mutex-guarded map keyed by user and service, with switches that make each
 * operation fail or answer a fixed text, so tests can drive the error paths.
 */
#pragma once
// An in-memory credential store for tests of the algorithms above the store.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credentials.hpp"

namespace corvane::platform {

class MemoryCredentialStore : public CredentialStore {
 public:
  // Failure switches: make the next operations fail with this kind.
  std::optional<CredErrorKind> fail_set, fail_get, fail_delete;
  // When set, get_password answers this text instead of what was stored.
  std::optional<std::string> answer_instead;
  // Counts every set_password call, failed ones included, since it is raised before the failure
  // check.
  int set_calls = 0;

  CredResult<void> set_password(std::string_view service, std::string_view user,
                                std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++set_calls;
    // The switch stays set, so every later call fails until the test clears it.
    if (fail_set) return CredError{*fail_set, "store refused"};
    entries_[key(service, user)] = std::string(secret);
    return {};
  }
  CredResult<std::string> get_password(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail_get) return CredError{*fail_get, "store refused"};
    auto it = entries_.find(key(service, user));
    if (it == entries_.end()) return CredError{CredErrorKind::no_entry, "no entry"};
    // The substitute text is only given when an entry exists; a missing entry still gives
    // no_entry.
    if (answer_instead) return *answer_instead;
    return it->second;
  }
  CredResult<void> delete_credential(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail_delete) return CredError{*fail_delete, "store refused"};
    // Deleting an absent entry is an error, not a no-op.
    if (entries_.erase(key(service, user)) == 0)
      return CredError{CredErrorKind::no_entry, "no entry"};
    return {};
  }
  bool has(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    return entries_.count(key(service, user)) != 0;
  }

 private:
  static std::string key(std::string_view s, std::string_view u) {
    // Joined as user, a dot, then service: user "ann" with service "mail" gives "ann.mail".
    return std::string(u) + "." + std::string(s);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace corvane::platform

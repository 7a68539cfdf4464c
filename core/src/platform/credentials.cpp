/*
 * Keeps one process-wide credential store behind a mutex, made by the platform factory on first
 * use; a replacement takes over at once, and a null one makes the next use create the platform's
 * store again. CredError failures surface as runtime_error carrying the message.
 */
#include "platform/credentials.hpp"

#include <mutex>
#include <stdexcept>

namespace corvane::platform {

// Made by the platform's own source file.
std::shared_ptr<CredentialStore> make_platform_credential_store();

void throw_exception_from_error(const CredError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

namespace {
std::mutex store_mutex;
std::shared_ptr<CredentialStore> store;
}  // namespace

CredentialStore& default_credential_store() {
  std::lock_guard lock(store_mutex);
  if (!store) store = make_platform_credential_store();
  return *store;
}

void set_default_credential_store(std::shared_ptr<CredentialStore> replacement) {
  std::lock_guard lock(store_mutex);
  store = std::move(replacement);
}

}  // namespace corvane::platform

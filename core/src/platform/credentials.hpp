#pragma once
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::platform {

enum class CredErrorKind { no_entry, no_storage_access, platform_failure, bad_encoding, too_long };

struct CredError {
  CredErrorKind kind = CredErrorKind::platform_failure;
  std::string message;
};

[[noreturn]] void throw_exception_from_error(const CredError& e, const boost::source_location& loc);

template <class T>
using CredResult = boost::system::result<T, CredError>;

// One secret in the OS credential store, named by service and user.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredResult<void> set_password(std::string_view service, std::string_view user,
                                        std::string_view secret) = 0;
  virtual CredResult<std::string> get_password(std::string_view service, std::string_view user) = 0;
  virtual CredResult<void> delete_credential(std::string_view service, std::string_view user) = 0;
};

// The process's default store, made on first use (thread-safe).
CredentialStore& default_credential_store();
// Replaces the default store (tests); null restores the platform's own.
void set_default_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace corvane::platform

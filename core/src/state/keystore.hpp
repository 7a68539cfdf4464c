#pragma once
// Where the API key lives between runs: the OS credential store, or a key file
// beside state.json when the store cannot hold it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"
#include "shared/lib.hpp"

namespace corvane {

enum class StoredIn { keychain, file };

// "keychain" or "file".
std::string_view stored_in_text(StoredIn where);

inline constexpr std::string_view kCredentialService = "corvane-connect";
inline constexpr std::string_view kCredentialUser = "api-key";

// The credential store behind the key; the process default unless a test sets one.
struct ApiKeyEntry {
  platform::CredentialStore* store;
  std::string_view service = kCredentialService;
  std::string_view user = kCredentialUser;
};
ApiKeyEntry api_key_entry();

std::filesystem::path api_key_file(const std::filesystem::path& data_dir);

// Stores the key; falls back to the key file (for the current user alone) when
// the credential store fails or does not give the key back, after deleting what the
// store holds (a failure to delete is ignored). Errors only when the key file cannot
// be written.
[[nodiscard]] Result<StoredIn> store_api_key(const std::filesystem::path& data_dir,
                                             std::string_view key);

// The key in the credential store; nullopt when there is none.
[[nodiscard]] Result<std::optional<std::string>> read_api_key();

// Removes the credential and the key file; every failure is dropped.
void delete_api_key(const std::filesystem::path& data_dir);

struct LoadedKey {
  std::string key;
  StoredIn stored_in;
};
// The start-up load: the credential store first, else the trimmed key file.
std::optional<LoadedKey> load_api_key(const std::filesystem::path& data_dir);

}  // namespace corvane

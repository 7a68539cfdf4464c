#include "state/keystore.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

std::string_view stored_in_text(StoredIn where) {
  return where == StoredIn::keychain ? "keychain" : "file";
}

ApiKeyEntry api_key_entry() {
  return ApiKeyEntry{&platform::default_credential_store()};
}

fs::path api_key_file(const fs::path& data_dir) {
  return data_dir / "api-key";
}

Result<std::optional<std::string>> read_api_key() {
  ApiKeyEntry entry = api_key_entry();
  auto got = entry.store->get_password(entry.service, entry.user);
  if (got) return std::optional<std::string>(std::move(*got));
  if (got.error().kind == platform::CredErrorKind::no_entry) return std::optional<std::string>{};
  return make_error(ErrorKind::credential, got.error().message);
}

Result<StoredIn> store_api_key(const fs::path& data_dir, std::string_view key) {
  ApiKeyEntry entry = api_key_entry();
  if (entry.store->set_password(entry.service, entry.user, key)) {
    // Only a key that reads back identical counts as stored there.
    auto back = read_api_key();
    if (back && *back && **back == key) {
      std::error_code ignored;
      fs::remove(api_key_file(data_dir), ignored);
      return StoredIn::keychain;
    }
  }
  // The key file is read only when the store holds nothing, so a credential from an
  // earlier link must not stay behind it: it would win at the next start with the
  // old key. A store that cannot delete it either is no reason to lose the new key.
  (void)entry.store->delete_credential(entry.service, entry.user);
  auto written = write_atomic(api_key_file(data_dir), key, FileAccess::owner_only);
  if (!written) return written.error();
  return StoredIn::file;
}

void delete_api_key(const fs::path& data_dir) {
  ApiKeyEntry entry = api_key_entry();
  (void)entry.store->delete_credential(entry.service, entry.user);
  std::error_code ignored;
  fs::remove(api_key_file(data_dir), ignored);
}

std::optional<LoadedKey> load_api_key(const fs::path& data_dir) {
  if (auto stored = read_api_key(); stored && *stored) {
    return LoadedKey{std::move(**stored), StoredIn::keychain};
  }
  std::ifstream in(api_key_file(data_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  std::string_view key = trim(text);
  if (key.empty()) return std::nullopt;
  return LoadedKey{std::string(key), StoredIn::file};
}

}  // namespace corvane

// The credential store on Windows: a generic credential in Credential Manager.
// The record's form is fixed: a key stored by an earlier run must be found again.

#include "platform/credentials.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/windows/wide.hpp"

namespace corvane::platform {

namespace {

// The longest key the store takes, in UTF-16 code units (a blob of 2560 bytes).
constexpr std::size_t kMaxSecretUnits = 1280;
// Upper bounds for the target and user name, compared with UTF-8 byte counts in target_name before
// anything is widened.
constexpr std::size_t kMaxTargetBytes = 32767;
constexpr std::size_t kMaxUserBytes = 513;

// Maps a Win32 code to a CredError: ERROR_NOT_FOUND gives no_entry with a fixed message,
// ERROR_NO_SUCH_LOGON_SESSION gives no_storage_access, and any other code gives platform_failure
// with the system's text after a prefix.
CredError error_from_code(DWORD code) {
  CredErrorKind kind = CredErrorKind::platform_failure;
  if (code == ERROR_NOT_FOUND) kind = CredErrorKind::no_entry;
  if (code == ERROR_NO_SUCH_LOGON_SESSION) kind = CredErrorKind::no_storage_access;
  if (kind == CredErrorKind::no_entry) return {kind, "no matching entry found in secure storage"};
  return {kind, "credential store: " + io_error_from_code(static_cast<int>(code), true).message};
}

// Reads the thread's last error, so it must run straight after the failing credential call.
CredError last_cred_error() {
  return error_from_code(::GetLastError());
}

template <class T>
void wipe(std::vector<T>& v) {
  if (!v.empty()) ::SecureZeroMemory(v.data(), v.size() * sizeof(T));
}

// A record given by CredReadW, wiped and released when it goes.
class ReadCredential {
 public:
  ReadCredential() = default;
  // The blob is zeroed before CredFree hands the memory back.
  ~ReadCredential() {
    if (!cred_) return;
    if (cred_->CredentialBlob && cred_->CredentialBlobSize)
      ::SecureZeroMemory(cred_->CredentialBlob, cred_->CredentialBlobSize);
    ::CredFree(cred_);
  }
  ReadCredential(const ReadCredential&) = delete;
  ReadCredential& operator=(const ReadCredential&) = delete;

  // On failure the thread's last error is left for last_cred_error to read.
  bool read(const std::wstring& target) {
    return ::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred_) != FALSE;
  }
  const CREDENTIALW* operator->() const { return cred_; }

 private:
  PCREDENTIALW cred_ = nullptr;
};

std::wstring text_or_empty(const wchar_t* text) {
  return text ? std::wstring(text) : std::wstring();
}

class WindowsCredentialStore : public CredentialStore {
 public:
  CredResult<void> set_password(std::string_view service, std::string_view user,
                                std::string_view secret) override {
    auto target = target_name(service, user);
    if (!target) return target.error();

    // The copy in encoded is zeroed once its units are in the vector, so only units still holds
    // the text.
    std::u16string encoded = utf8_to_utf16(secret);
    std::vector<char16_t> units(encoded.begin(), encoded.end());
    ::SecureZeroMemory(encoded.data(), encoded.size() * sizeof(char16_t));
    // A secret of 1281 units is refused before any bytes are built; 1280 passes.
    if (units.size() > kMaxSecretUnits) {
      wipe(units);
      return CredError{CredErrorKind::too_long,
                       "the secret is longer than the credential store takes"};
    }
    std::vector<BYTE> blob;
    blob.reserve(units.size() * 2);
    // Each unit is stored low byte first, so 'é' (0x00E9) becomes the bytes E9 00 and a secret of
    // n units gives 2n bytes; get_password reads them back in the same order.
    for (char16_t u : units) {
      blob.push_back(static_cast<BYTE>(u & 0xFF));
      blob.push_back(static_cast<BYTE>(u >> 8));
    }
    wipe(units);

    // Another record of this name (an earlier run's, or another program's) keeps
    // its user name, alias and comment.
    std::wstring user_name = win::widen(user);
    std::wstring alias, comment;
    {
      // The read sits in its own block so the old record's blob is wiped and freed before the new
      // one is written.
      ReadCredential existing;
      if (existing.read(*target)) {
        user_name = text_or_empty(existing->UserName);
        alias = text_or_empty(existing->TargetAlias);
        comment = text_or_empty(existing->Comment);
      }
    }

    CREDENTIALW cred{};
    cred.Flags = 0;
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target->data();
    cred.Comment = comment.data();
    cred.LastWritten = FILETIME{0, 0};
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    cred.AttributeCount = 0;
    cred.Attributes = nullptr;
    cred.TargetAlias = alias.data();
    cred.UserName = user_name.data();
    const BOOL ok = ::CredWriteW(&cred, 0);
    // The code is taken at once, before wipe makes further calls.
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    // The blob is wiped whether the write worked or not.
    wipe(blob);
    if (!ok) return error_from_code(code);
    return {};
  }

  CredResult<std::string> get_password(std::string_view service, std::string_view user) override {
    auto target = target_name(service, user);
    if (!target) return target.error();

    std::vector<BYTE> blob;
    {
      ReadCredential cred;
      // A missing entry comes back as no_entry through error_from_code.
      if (!cred.read(*target)) return last_cred_error();
      if (cred->CredentialBlob && cred->CredentialBlobSize)
        blob.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
    }  // the system's copy is wiped and released here
    // An odd byte count cannot be whole UTF-16 units, so it is refused as bad_encoding after the
    // copy is wiped.
    if (blob.size() % 2 != 0) {
      wipe(blob);
      return CredError{CredErrorKind::bad_encoding, "the stored secret is not UTF-16 text"};
    }
    std::u16string units;
    units.reserve(blob.size() / 2);
    // Rebuilds each unit low byte first: the bytes E9 00 give 0x00E9.
    for (std::size_t i = 0; i < blob.size(); i += 2)
      units.push_back(static_cast<char16_t>(blob[i] | (blob[i + 1] << 8)));
    wipe(blob);
    std::string text;
    const bool valid = utf16_to_utf8(units, text);
    ::SecureZeroMemory(units.data(), units.size() * sizeof(char16_t));
    // Any partly converted text is zeroed before the error goes back.
    if (!valid) {
      ::SecureZeroMemory(text.data(), text.size());
      return CredError{CredErrorKind::bad_encoding, "the stored secret is not UTF-16 text"};
    }
    return text;
  }

  CredResult<void> delete_credential(std::string_view service, std::string_view user) override {
    auto target = target_name(service, user);
    if (!target) return target.error();
    // Deleting an entry that is not there fails with no_entry.
    if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return last_cred_error();
    return {};
  }

 private:
  // The target name: no prefix, the user, the divider ".", the service, no suffix.
  // A service that holds the divider is allowed.
  static CredResult<std::wstring> target_name(std::string_view service, std::string_view user) {
    // Joins user, divider and service: user "me" and service "mail" give "me.mail"; the whole name
    // is checked first, then the user part.
    const std::string target = std::string(user) + "." + std::string(service);
    if (target.size() > kMaxTargetBytes)
      return CredError{CredErrorKind::too_long, "the credential's target name is too long"};
    if (user.size() > kMaxUserBytes)
      return CredError{CredErrorKind::too_long, "the credential's user name is too long"};
    return win::widen(target);
  }
};

}  // namespace

// Each call makes a new store; the store keeps no state of its own.
std::shared_ptr<CredentialStore> make_platform_credential_store() {
  return std::make_shared<WindowsCredentialStore>();
}

}  // namespace corvane::platform

#include "platform/files.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/windows/wide.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using win::last_error;

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A security descriptor whose access list admits the current user alone and
// inherits nothing from the folder: what a private file or folder is created with.
class OwnerOnlySecurity {
 public:
  Result<void> init() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_error();
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    if (size == 0) return last_error();
    user_.resize(size);
    if (!::GetTokenInformation(raw, TokenUser, user_.data(), size, &size)) return last_error();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    const DWORD acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return last_error();
    // Folders pass the entry on to what is created in them.
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 GENERIC_ALL, sid)) {
      return last_error();
    }
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return last_error();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return {};
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

DWORD attributes_of(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str());
}

bool is_folder(const fs::path& path) {
  const DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Result<void> write_new_file(const fs::path& path, std::string_view bytes, bool flush,
                            FileAccess access) {
  OwnerOnlySecurity security;
  SECURITY_ATTRIBUTES* sa = nullptr;
  DWORD rights = GENERIC_WRITE;
  if (access == FileAccess::owner_only) {
    auto ready = security.init();
    if (!ready) return ready.error();
    sa = security.attributes();
    rights |= WRITE_DAC;
  }
  const auto create = [&] {
    return UniqueHandle(::CreateFileW(path.c_str(), rights,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  UniqueHandle file = create();
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    // Create-always refuses an existing hidden, system or read-only file. Such a
    // file here is a temporary file left by a failed rewrite that had already taken
    // over the target's attributes; without this every later write would fail.
    const DWORD code = ::GetLastError();
    const DWORD a = attributes_of(path);
    constexpr DWORD blocking =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    if (code != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES ||
        (a & FILE_ATTRIBUTE_DIRECTORY) || !(a & blocking) ||
        !::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) {
      return io_error_from_code(static_cast<int>(code), true);
    }
    file = create();
    if (file.get() == INVALID_HANDLE_VALUE) {
      file.release();
      return last_error();
    }
  }
  // An existing file keeps its access list when it is truncated, so a leftover
  // temporary file is made private again before the secret goes into it.
  if (access == FileAccess::owner_only && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD rc = ::SetSecurityInfo(
        file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, security.acl(), nullptr);
    if (rc != ERROR_SUCCESS) return io_error_from_code(static_cast<int>(rc), true);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
      return last_error();
    if (written == 0) return io_error_from_code(ERROR_WRITE_FAULT, true);
    done += written;
  }
  if (flush && !::FlushFileBuffers(file.get())) return last_error();
  HANDLE h = file.release();
  if (!::CloseHandle(h)) return last_error();
  return {};
}

Result<std::string> read_file_bytes(const fs::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return last_error();
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

Result<std::uint32_t> file_attributes(const fs::path& path) {
  // Opening the file follows links, so a linked file's own attributes are read,
  // not the link's. Backup semantics let folders be opened too.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return last_error();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_error();
  return static_cast<std::uint32_t>(info.dwFileAttributes);
}

Result<void> set_file_attributes(const fs::path& path, std::uint32_t attributes) {
  if (!::SetFileAttributesW(path.c_str(), attributes)) return last_error();
  return {};
}

std::uint32_t owner_only_attributes(std::uint32_t attributes) {
  return attributes;
}

Result<void> create_dirs(const fs::path& path, FileAccess access) {
  if (path.empty() || !path.has_relative_path()) return {};  // nothing, or a drive or share root
  const DWORD a = attributes_of(path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return io_error_from_code(ERROR_DIRECTORY, true);
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    auto made = create_dirs(parent, FileAccess::normal);
    if (!made) return made.error();
  }
  OwnerOnlySecurity security;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (access == FileAccess::owner_only) {
    auto ready = security.init();
    if (!ready) return ready.error();
    sa = security.attributes();
  }
  if (!::CreateDirectoryW(path.c_str(), sa)) {
    const DWORD code = ::GetLastError();
    // Made by someone else in the meantime.
    if (code == ERROR_ALREADY_EXISTS && is_folder(path)) return {};
    return io_error_from_code(static_cast<int>(code), true);
  }
  return {};
}

Result<void> restrict_to_owner(const fs::path&) {
  return {};
}

std::optional<std::string> env_var(const char* name) {
  const std::wstring wide_name = win::widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "unset" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.assign(n, L'\0');  // n counts the terminator when the buffer was too small
  }
  std::string out;
  if (!win::narrow(value, out)) return std::nullopt;  // unpaired surrogate: not Unicode
  return out;
}

}  // namespace corvane::platform

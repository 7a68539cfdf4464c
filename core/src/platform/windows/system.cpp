/*
 * Finds the user's profile and data folders through the shell's known-folder lookup, and reads the
 * machine's DNS host name as UTF-8; each returns empty when the system call fails.
 */
#include "platform/system.hpp"

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <string>

#include "platform/windows/wide.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// An empty path counts as not found, so callers get nullopt rather than an empty path.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && raw && *raw) out = fs::path(raw);
  ::CoTaskMemFree(raw);  // also owed when the call fails
  return out;
}

}  // namespace

std::optional<fs::path> home_folder() {
  return known_folder(FOLDERID_Profile);
}
std::optional<fs::path> local_data_folder() {
  return known_folder(FOLDERID_LocalAppData);
}
std::optional<fs::path> roaming_data_folder() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::string computer_name() {
  // The first call only learns the size, which counts the terminator; the second sets size to the
  // name's length without it.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);  // now without the terminator
  std::string out;
  if (!win::narrow(name, out)) return {};
  return out;
}

const char* os_name() {
  return "windows";
}

}  // namespace corvane::platform

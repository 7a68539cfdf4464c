#include "url_opener.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/windows/wide.hpp"

namespace corvane::win32 {

namespace {

// ShellExecuteW reports its failures as small numbers of its own.
std::string shell_execute_error(INT_PTR rc) {
  switch (rc) {
    case 0:
    case SE_ERR_OOM:
      return "out of memory or resources";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no program is registered for the address";
    case SE_ERR_ACCESSDENIED:
      return "access denied";
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return "no browser is associated with the address";
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return "the browser did not answer";
    case SE_ERR_DLLNOTFOUND:
      return "a library the browser needs is missing";
    default:
      return "error " + std::to_string(rc);
  }
}

}  // namespace

Result<void> open_web_address(const std::string& url) {
  if (!is_web_address(url)) {
    return make_error(ErrorKind::invalid_input, "not an http or https address");
  }
  const std::wstring wide = platform::win::widen(url);
  // The address goes to the handler registered for its scheme; no file or program
  // of that name is ever looked for, since only http and https get this far.
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) {
    return make_error(ErrorKind::other, "cannot open the browser: " + shell_execute_error(rc));
  }
  return {};
}

}  // namespace corvane::win32

// Stands in for the browser in the tests of the URL opener: the test registers it as
// the handler of https addresses for the current user, and it writes the arguments it
// was given, one per line in UTF-8, to the file named by STUB_BROWSER_RECORD.
#include <windows.h>

// Needs windows.h first.
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  wchar_t path[MAX_PATH];
  if (!::GetEnvironmentVariableW(L"STUB_BROWSER_RECORD", path, MAX_PATH)) return 2;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string text;
  for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
  // Written under another name first, so the test never reads half a record.
  std::wstring tmp = std::wstring(path) + L".tmp";
  HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
  return ::MoveFileExW(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

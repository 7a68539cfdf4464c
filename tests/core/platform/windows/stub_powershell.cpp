// Stands in for powershell.exe in the tests of the user-environment runner. It
// records the arguments Windows hands it (as CommandLineToArgvW splits the command
// line) and whether its standard input is empty, writes the error text it is told
// to, optionally floods both output pipes, and exits with the code it is told to.
//
//   STUB_PS_RECORD  file that receives "<byte count>:<UTF-8 argument>\n" per argument
//                   after the program name, then "stdin:<bytes read>\n"
//   STUB_PS_STDERR  bytes written to standard error, as hex digits
//   STUB_PS_FLOOD   number of bytes written to each of standard output and error
//   STUB_PS_EXIT    exit code (0 when unset)
#include <windows.h>

// Needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

void write_all(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
      return;
    done += n;
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = utf8(argv[i]);
    record += std::to_string(arg.size()) + ":" + arg + "\n";
  }
  char buffer[64];
  DWORD got = 0;
  DWORD total = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0)
    total += got;
  record += "stdin:" + std::to_string(total) + "\n";

  const std::wstring record_path = env(L"STUB_PS_RECORD");
  if (!record_path.empty()) {
    HANDLE f =
        ::CreateFileW(record_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      write_all(f, record);
      ::CloseHandle(f);
    }
  }
  const std::wstring flood = env(L"STUB_PS_FLOOD");
  if (!flood.empty()) {
    const std::string bytes(static_cast<std::size_t>(_wtoi(flood.c_str())), 'x');
    // Error output first: a reader that drains standard output first would hang here.
    write_all(::GetStdHandle(STD_ERROR_HANDLE), bytes);
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
  }
  const std::wstring hex = env(L"STUB_PS_STDERR");
  std::string err;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    err += static_cast<char>(std::stoi(std::wstring(hex, i, 2), nullptr, 16));
  write_all(::GetStdHandle(STD_ERROR_HANDLE), err);
  return _wtoi(env(L"STUB_PS_EXIT").c_str());
}

/*
 * Runs a PowerShell script that changes the user's environment and reads user variables back from
 * the registry. The script runs with no profile, no window and input from NUL; its output and
 * error pipes are drained on two threads, and a non-zero exit becomes an error carrying the error
 * text. The program path is shared under a mutex and set by detail::set_powershell_program.
 */
#include "platform/userenv.hpp"

#include <mutex>
#include <thread>

#include "platform/windows/wide.hpp"

namespace corvane::platform {

namespace {

std::mutex g_program_mutex;
// Empty means the default program is looked up on each run.
std::wstring g_program_override;

constexpr std::string_view kFailedPrefix = "setting user environment variables failed: ";

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Gives the slot to an API that writes a handle into it, as CreatePipe does.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Reads until the writer closes its end.
void read_all(HANDLE pipe, std::string& out) {
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
}

// Windows PowerShell in the system folder, so that a powershell.exe in the current
// folder is never started in its place; the system's search when it isn't there.
std::wstring default_program(bool& full_path) {
  wchar_t system_dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  // Zero means failure and MAX_PATH or more means the buffer was too small; either way the search
  // fallback is used.
  if (n > 0 && n < MAX_PATH) {
    std::wstring path = std::wstring(system_dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      full_path = true;
      return path;
    }
  }
  full_path = false;
  return L"powershell.exe";
}

}  // namespace

// An empty program restores the default lookup.
void detail::set_powershell_program(std::wstring program) {
  std::lock_guard lock(g_program_mutex);
  g_program_override = std::move(program);
}

Result<void> run_user_env_script(std::string_view script) {
  std::wstring program;
  bool full_path = false;
  {
    std::lock_guard lock(g_program_mutex);
    // Copied under the lock, so a change made during the run does not affect it.
    program = g_program_override;
  }
  if (program.empty()) {
    program = default_program(full_path);
  } else {
    // An override is passed as the application name, so it is started as given with no search.
    full_path = true;
  }

  // The program's own name is read without escapes; a path holds no quotes.
  std::wstring command_line =
      L"\"" + program + L"\" " +
      win::widen(windows_command_line({"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                       "Bypass", "-Command", std::string(script)}));

  // Every handle made here is inheritable; the two read ends are taken back out below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(out_read.out(), out_write.out(), &inherit, 0)) return win::last_error();
  if (!::CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) return win::last_error();
  // Only the child's ends are inherited.
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  // Standard input is NUL, so the child reads end of file instead of waiting for input.
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE) return win::last_error();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.get();
  si.hStdOutput = out_write.get();
  si.hStdError = err_write.get();
  PROCESS_INFORMATION pi{};
  // Without a full path the application name is null and the first token of the command line is
  // searched for.
  if (!::CreateProcessW(full_path ? program.c_str() : nullptr, command_line.data(), nullptr,
                        nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return win::last_error();
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Our copies of the child's ends go, so the reads end when the child exits.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  // Both pipes are drained together: a child blocked on a full pipe would never exit.
  std::string output, errors;
  std::thread err_reader([&] { read_all(err_read.get(), errors); });
  read_all(out_read.get(), output);
  err_reader.join();

  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return win::last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return win::last_error();
  // Exit code zero is success; otherwise the error pipe's text, decoded lossily and trimmed,
  // becomes the message.
  if (code == 0) return {};
  return make_error(ErrorKind::environment,
                    std::string(kFailedPrefix) + std::string(trim(lossy_utf8(errors))));
}

// Returns nullopt when the key or value is missing, the value is not a string type, the text is
// not valid Unicode, or it is empty.
std::optional<std::string> read_user_env_var(std::string_view name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring value_name = win::widen(name);
  DWORD type = 0;
  DWORD size = 0;
  std::wstring value;
  LSTATUS status = ::RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One unit more than the reported size, since a stored string may lack its terminator: a size
    // of 10 bytes gives 6 units.
    value.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = ::RegQueryValueExW(key, value_name.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(value.data()), &size);
  }
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // Cut to the bytes actually returned, then stripped of trailing nulls.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (type == REG_EXPAND_SZ) {
    // As the .NET reader the script uses gives it: with variables expanded.
    const DWORD needed = ::ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    if (needed > 0) {
      std::wstring expanded(needed, L'\0');
      const DWORD got = ::ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed);
      // The count includes the terminator, so a got of 12 keeps 11 characters; if expansion fails
      // the raw text is kept.
      if (got > 0 && got <= needed) {
        expanded.resize(got - 1);
        value = std::move(expanded);
      }
    }
  }
  std::string out;
  if (!win::narrow(value, out) || out.empty()) return std::nullopt;
  return out;
}

}  // namespace corvane::platform

#include "single_instance.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstring>

#include "platform/windows/wide.hpp"

namespace corvane::win32 {

namespace {

// A command line is at most 32,767 characters, and so is a long folder path.
constexpr std::size_t kMaxHandoverBytes = 4 * 32768 * sizeof(wchar_t);

// How long a later launch looks for the window of an instance that is still starting,
// and waits for it to take the hand-over.
constexpr int kFindAttempts = 40;
constexpr DWORD kFindPauseMs = 50;
constexpr UINT kSendTimeoutMs = 5000;

Error guard_error(const std::string& what) {
  return make_error(ErrorKind::other, what + ": " + platform::win::last_error().text());
}

}  // namespace

std::wstring encode_handover(const std::vector<std::wstring>& args, std::wstring_view cwd) {
  std::wstring out(cwd);
  out.push_back(L'\0');
  for (const std::wstring& a : args) {
    out += a;
    out.push_back(L'\0');
  }
  return out;
}

std::optional<Handover> decode_handover(const void* data, std::size_t size) {
  if (!data || size == 0 || size % sizeof(wchar_t) != 0 || size > kMaxHandoverBytes) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data, size);
  if (text.back() != L'\0') return std::nullopt;
  Handover out;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(L'\0', start);
    std::string part;
    if (!platform::win::narrow(std::wstring_view(text).substr(start, end - start), part)) {
      return std::nullopt;
    }
    if (first) {
      out.cwd = std::move(part);
      first = false;
    } else {
      out.args.push_back(std::move(part));
    }
    start = end + 1;
  }
  return out;
}

std::wstring instance_mutex_name(std::string_view identifier) {
  // The session's own namespace: one instance per logon, whatever other users run.
  return L"Local\\" + platform::win::widen(identifier);
}

std::wstring instance_window_class(std::string_view identifier) {
  return platform::win::widen(identifier) + L".single-instance";
}

std::wstring instance_window_title(std::string_view identifier) {
  return platform::win::widen(identifier);
}

namespace {

// Hands the launch to the running instance. Nothing is reported: whatever happens,
// this launch ends, since one instance already runs.
void hand_over(std::string_view identifier, const std::wstring& payload) {
  const std::wstring cls = instance_window_class(identifier);
  const std::wstring title = instance_window_title(identifier);
  HWND target = nullptr;
  for (int i = 0; i < kFindAttempts && !target; ++i) {
    // An instance that has only just taken the mutex may not have its window yet.
    target = ::FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), title.c_str());
    if (!target) ::Sleep(kFindPauseMs);
  }
  if (!target) return;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(target, &pid);
  // This launch was started by the user and may bring a window forward; the running
  // instance may do so in its place.
  if (pid) ::AllowSetForegroundWindow(pid);
  COPYDATASTRUCT cds{};
  cds.dwData = kHandoverTag;
  cds.cbData = static_cast<DWORD>(payload.size() * sizeof(wchar_t));
  cds.lpData = const_cast<wchar_t*>(payload.data());
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                        SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, kSendTimeoutMs, &result);
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    std::string_view identifier, const std::vector<std::wstring>& args, std::wstring_view cwd) {
  const std::wstring name = instance_mutex_name(identifier);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD created = ::GetLastError();
  if (!mutex && created != ERROR_ACCESS_DENIED) {
    return guard_error("cannot create the single-instance guard");
  }
  if (!mutex || created == ERROR_ALREADY_EXISTS) {
    // Access denied also means that the object exists: it is the running instance's.
    if (mutex) ::CloseHandle(mutex);
    std::wstring payload = encode_handover(args, cwd);
    hand_over(identifier, payload);
    return std::unique_ptr<SingleInstance>();
  }

  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->mutex_ = mutex;
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const std::wstring cls = instance_window_class(identifier);
  const std::wstring title = instance_window_title(identifier);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &SingleInstance::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = cls.c_str();
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return guard_error("cannot register the single-instance window");
  }
  guard->hwnd_ = ::CreateWindowExW(0, cls.c_str(), title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, instance, guard.get());
  if (!guard->hwnd_) return guard_error("cannot create the single-instance window");
  return guard;
}

SingleInstance::~SingleInstance() {
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
  if (mutex_) ::CloseHandle(mutex_);
}

LRESULT CALLBACK SingleInstance::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (msg == WM_COPYDATA) {
    auto* self = reinterpret_cast<SingleInstance*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    // Anything of the session may send this window data: only a well-formed hand-over
    // counts, and all it does is bring the window forward.
    if (!self || !cds || cds->dwData != kHandoverTag) return FALSE;
    auto handover = decode_handover(cds->lpData, cds->cbData);
    if (!handover) return FALSE;
    if (self->handler_) self->handler_(*handover);
    return TRUE;
  }
  if (msg == WM_CLOSE) {
    auto* self = reinterpret_cast<SingleInstance*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->close_handler_) self->close_handler_();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

std::vector<std::wstring> launch_arguments() {
  std::vector<std::wstring> out;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

std::wstring current_folder() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, out.data());
  out.resize(got < n ? got : 0);
  return out;
}

}  // namespace corvane::win32

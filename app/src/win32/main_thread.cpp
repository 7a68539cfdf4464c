#include "main_thread.hpp"

namespace corvane::win32 {

namespace {

constexpr UINT kRunTask = WM_APP + 1;
constexpr wchar_t kClass[] = L"ai.corvane.connect.main-thread";

}  // namespace

MainThread::MainThread() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MainThread::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when a second dispatcher registers it again
  hwnd_ = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (!hwnd_) stop();
}

MainThread::~MainThread() {
  stop();
  if (hwnd_) {
    // The queue goes with the dispatcher; its wake-ups must not reach a window proc
    // that would look for it.
    MSG msg;
    while (::PeekMessageW(&msg, hwnd_, kRunTask, kRunTask, PM_REMOVE)) {
    }
    ::DestroyWindow(hwnd_);
  }
}

bool MainThread::wake() {
  return hwnd_ && ::PostMessageW(hwnd_, kRunTask, 0, 0);
}

LRESULT CALLBACK MainThread::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<MainThread*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == kRunTask && self) {
    self->run_one();
    return 0;
  }
  // The window carries every call to the main thread until the program ends: a
  // WM_CLOSE from outside does not take it away.
  if (msg == WM_CLOSE) return 0;
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace corvane::win32

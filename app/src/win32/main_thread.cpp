#include "main_thread.hpp"

namespace corvane::win32 {

namespace {

constexpr UINT kRunTask = WM_APP + 1;
constexpr wchar_t kClass[] = L"ai.corvane.connect.main-thread";

}  // namespace

struct MainThread::Task {
  std::function<void()> f;
  bool done = false;
};

MainThread::MainThread() : main_id_(::GetCurrentThreadId()) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MainThread::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when a second dispatcher registers it again
  hwnd_ = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (!hwnd_) stopped_ = true;
}

MainThread::~MainThread() {
  stop();
  if (hwnd_) {
    drain();
    ::DestroyWindow(hwnd_);
  }
}

LRESULT CALLBACK MainThread::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<MainThread*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == kRunTask && self) {
    std::unique_ptr<std::shared_ptr<Task>> task(reinterpret_cast<std::shared_ptr<Task>*>(lp));
    // stop() runs on this thread too, so a task that starts here finishes before it.
    bool run = false;
    {
      std::lock_guard lock(self->mu_);
      run = !self->stopped_ && !(*task)->done;
    }
    if (run) (*task)->f();
    {
      std::lock_guard lock(self->mu_);
      (*task)->done = true;
    }
    self->cv_.notify_all();
    return 0;
  }
  // The window carries every call to the main thread until the program ends: a
  // WM_CLOSE from outside does not take it away.
  if (msg == WM_CLOSE) return 0;
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

bool MainThread::enqueue(const std::shared_ptr<Task>& task) {
  auto* holder = new std::shared_ptr<Task>(task);
  if (!::PostMessageW(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(holder))) {
    delete holder;
    return false;
  }
  return true;
}

bool MainThread::run(std::function<void()> f) {
  if (is_main()) {
    f();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->f = std::move(f);
  std::unique_lock lock(mu_);
  if (stopped_ || !enqueue(task)) return false;
  cv_.wait(lock, [&] { return task->done || stopped_; });
  if (task->done) return true;
  // Stopped first: the task must not run any more, since its caller is leaving.
  task->done = true;
  return false;
}

void MainThread::post(std::function<void()> f) {
  auto task = std::make_shared<Task>();
  task->f = std::move(f);
  std::lock_guard lock(mu_);
  if (!stopped_) enqueue(task);
}

void MainThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool MainThread::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void MainThread::drain() {
  MSG msg;
  while (::PeekMessageW(&msg, hwnd_, kRunTask, kRunTask, PM_REMOVE)) {
    delete reinterpret_cast<std::shared_ptr<Task>*>(msg.lParam);
  }
}

}  // namespace corvane::win32

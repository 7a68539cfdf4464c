#pragma once
// Carries work from any thread onto the main thread, through a message-only window of
// its own, so that it also runs inside modal loops (a menu, a window being moved). A
// call made on the main thread runs at once; one made elsewhere waits until the main
// thread has run it. Once stopped (the message loop has ended), calls from other
// threads fail at once instead of waiting for a loop that will never run them.

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace corvane::win32 {

class MainThread {
 public:
  MainThread();  // on the main thread
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool is_main() const { return ::GetCurrentThreadId() == main_id_; }
  bool ready() const { return hwnd_ != nullptr; }

  // Runs f on the main thread and waits for it; false when it could not run.
  bool run(std::function<void()> f);

  template <class F>
  auto call(F&& f) -> std::optional<std::invoke_result_t<F>> {
    std::optional<std::invoke_result_t<F>> out;
    run([&] { out.emplace(f()); });
    return out;
  }

  // Queues f for the main thread without waiting (even when called there); dropped
  // once stopped.
  void post(std::function<void()> f);

  // Main thread, once its message loop has ended.
  void stop();
  bool stopped() const;

 private:
  struct Task;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  bool enqueue(const std::shared_ptr<Task>& task);
  void drain();

  DWORD main_id_;
  HWND hwnd_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace corvane::win32

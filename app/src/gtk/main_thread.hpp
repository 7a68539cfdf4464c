#pragma once
// Carries work from any thread onto the GTK main thread. A call made on the main
// thread runs at once; one made elsewhere waits until the main loop has run it. Once
// stopped (the main loop has ended), calls from other threads fail at once instead of
// waiting for a loop that will never run them again.

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace corvane::gtk {

class MainThread {
 public:
  MainThread();  // on the main thread
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool is_main() const { return std::this_thread::get_id() == main_id_; }

  // Runs f on the main thread and waits for it; false when it could not run.
  bool run(std::function<void()> f);

  template <class F>
  auto call(F&& f) -> std::optional<std::invoke_result_t<F>> {
    std::optional<std::invoke_result_t<F>> out;
    run([&] { out.emplace(f()); });
    return out;
  }

  // Queues f for the main loop without waiting (even when called there); dropped once
  // stopped.
  void post(std::function<void()> f);

  void stop();
  bool stopped() const;

 private:
  struct Task;
  static gboolean run_task(gpointer data);
  static void drop_task(gpointer data);

  std::thread::id main_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace corvane::gtk

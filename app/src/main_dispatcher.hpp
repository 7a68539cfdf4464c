#pragma once
// Carries work from any thread onto the desktop shell's main thread. A call made on the
// main thread runs at once; one made elsewhere waits until the main loop has run it.
// Once stopped (the main loop has ended), calls from other threads fail at once instead
// of waiting for a loop that will never run them again.
//
// The queue and this contract are the same for every shell; a shell only says how its
// main loop is woken (wake), and its loop then calls run_one once for every wake-up.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace corvane {

class MainDispatcher {
 public:
  virtual ~MainDispatcher() = default;
  MainDispatcher(const MainDispatcher&) = delete;
  MainDispatcher& operator=(const MainDispatcher&) = delete;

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

  // Main thread, once its loop has ended.
  void stop();
  bool stopped() const;

 protected:
  MainDispatcher();  // on the main thread

  // Asks the main loop to call run_one once, soon; false when it cannot be asked. Called
  // with the queue's lock held, from any thread: it must only post, never run anything.
  virtual bool wake() = 0;
  // Main thread: runs the oldest queued task, or drops it once stopped.
  void run_one();

 private:
  struct Task;
  bool enqueue(const std::shared_ptr<Task>& task);  // with mu_ held

  std::thread::id main_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool stopped_ = false;
};

}  // namespace corvane

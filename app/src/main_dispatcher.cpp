#include "main_dispatcher.hpp"

namespace corvane {

struct MainDispatcher::Task {
  std::function<void()> fn;
  bool done = false;  // run, dropped, or given up by its waiter; guarded by mu_
  bool ran = false;
};

MainDispatcher::MainDispatcher() : main_id_(std::this_thread::get_id()) {}

bool MainDispatcher::enqueue(const std::shared_ptr<Task>& task) {
  queue_.push_back(task);
  if (wake()) return true;
  queue_.pop_back();
  return false;
}

void MainDispatcher::run_one() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return;
    task = std::move(queue_.front());
    queue_.pop_front();
    if (stopped_ || task->done) {
      task->done = true;
      cv_.notify_all();
      return;
    }
  }
  // stop() runs on this thread too, so a task that starts here finishes before it.
  task->fn();
  {
    std::lock_guard lk(mu_);
    task->ran = true;
    task->done = true;
  }
  cv_.notify_all();
}

bool MainDispatcher::run(std::function<void()> f) {
  if (is_main()) {
    f();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->fn = std::move(f);
  std::unique_lock lk(mu_);
  if (stopped_ || !enqueue(task)) return false;
  cv_.wait(lk, [&] { return task->done || stopped_; });
  if (task->done) return task->ran;
  // Stopped first: the task must not run any more, since its caller is leaving.
  task->done = true;
  return false;
}

void MainDispatcher::post(std::function<void()> f) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(f);
  std::lock_guard lk(mu_);
  if (!stopped_) enqueue(task);
}

void MainDispatcher::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool MainDispatcher::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace corvane

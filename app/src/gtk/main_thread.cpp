#include "main_thread.hpp"

#include <memory>

namespace corvane::gtk {

struct MainThread::Task {
  MainThread* owner;
  std::function<void()> fn;
  bool wait;          // someone waits for done
  bool done = false;  // guarded by owner->mu_
  bool ran = false;
};

MainThread::MainThread() : main_id_(std::this_thread::get_id()) {}

gboolean MainThread::run_task(gpointer data) {
  auto* t = static_cast<Task*>(data);
  if (!t->owner->stopped()) {
    t->fn();
    t->ran = true;
  }
  return G_SOURCE_REMOVE;
}

void MainThread::drop_task(gpointer data) {
  auto* t = static_cast<Task*>(data);
  if (!t->wait) {
    delete t;
    return;
  }
  // The waiter owns the task; tell it the task is over, run or not.
  std::lock_guard lk(t->owner->mu_);
  t->done = true;
  t->owner->cv_.notify_all();
}

bool MainThread::run(std::function<void()> f) {
  if (is_main()) {
    f();
    return true;
  }
  if (stopped()) return false;
  auto task = std::make_unique<Task>(Task{this, std::move(f), true});
  // Always through the loop: g_main_context_invoke would run it right here whenever this
  // thread manages to acquire the context, i.e. before or after the main loop runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::run_task, task.get(), &MainThread::drop_task);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return task->done || stopped_; });
  if (!task->done) {
    // Stopped while queued: the loop may still free the task later, so leave it be.
    task.release();
    return false;
  }
  return task->ran;
}

void MainThread::post(std::function<void()> f) {
  if (stopped()) return;
  auto* task = new Task{this, std::move(f), false};
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::run_task, task, &MainThread::drop_task);
}

void MainThread::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool MainThread::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace corvane::gtk

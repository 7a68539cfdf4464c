#pragma once
// The asynchronous pieces the application is built from: a FIFO lock that coroutines
// wait on (with a try_lock that never waits), a wake-up signal that holds at most one
// wake-up, a task handle that aborts a task at its next suspension point, and the
// helper that runs blocking work on a thread pool and resumes the caller afterwards.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane {

namespace asio = boost::asio;

namespace detail {
// A move-only completion of any type, called once. (Asio's own type-erased handler
// recurses when it is copied in Boost 1.81.)
template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Completion>) explicit Completion(F f)
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(Args... args) {
    auto impl = std::move(impl_);
    impl->call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call(Args... args) override { std::move(f)(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};
}  // namespace detail

// ---------------------------------------------------------------------------------
// AsyncMutex: one holder at a time; waiters get the lock in the order they asked.
// lock() suspends the caller until the lock is its own and gives a guard that releases
// it. The hand-over to the next waiter happens inside unlock, so a newcomer can never
// overtake a waiter. try_lock succeeds only when the lock is free at that instant.

class AsyncMutex;

class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  bool owns_lock() const { return mutex_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  inline void unlock();

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (first come, first served).
  asio::awaitable<AsyncLockGuard> lock();

  // The lock when it is free now; an empty guard otherwise. Never waits.
  AsyncLockGuard try_lock();

  // Whether someone holds the lock at this instant (for tests and diagnostics).
  bool locked() const;

  // Forgets every waiter without resuming it; only at shut-down, with the run time
  // stopped (their tasks are destroyed with the run time).
  void drop_waiters();

  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            complete(std::move(handler));
            return;
          }
          auto ex = asio::any_io_executor(asio::get_associated_executor(handler));
          waiters_.push_back({std::move(ex), detail::Completion<>(std::move(handler))});
        },
        token);
  }

 private:
  friend class AsyncLockGuard;
  void unlock();
  template <class H>
  static void complete(H handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
  struct Waiter {
    asio::any_io_executor executor;  // where the waiter resumes
    detail::Completion<> handler;
  };

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

inline void AsyncLockGuard::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

// ---------------------------------------------------------------------------------
// WakeSignal: ends one waiter's wait at once. A wake-up given while nobody waits is
// held and ends the next wait at once; at most one is held, so any number of wake-ups
// given meanwhile cost one early end, not several.

class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();

  // Waits until `timeout` has passed or a wake-up comes, whichever is first. True when
  // a wake-up ended the wait. Meant for one waiter at a time.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // Whether a wake-up is held (tests).
  bool pending() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the timers of pending waits
};

// ---------------------------------------------------------------------------------
// TaskHandle: a task started by spawn_abortable. abort() makes the task end at its next
// suspension point: an operation that supports cancellation (a timer) ends at once, any other is
// waited for and the task ends when it tries to suspend again. Code that must not go on after an
// abort checks aborted() (below) after an operation that cannot be cancelled. Aborting a task that
// has ended does nothing. Dropping the handle does not abort the task.

class TaskHandle {
 public:
  TaskHandle() = default;
  void abort();
  bool done() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // used on the strand only
    std::atomic<bool> done{false};
    std::atomic<bool> abort_asked{false};
  };
  template <class F>
  friend TaskHandle spawn_abortable(asio::any_io_executor ex, F make_task);
  std::shared_ptr<State> state_;
};

// How a task ended, said on the standard error when an exception ended it: tasks turn
// every expected failure into a result, so an exception is a broken invariant, said
// once rather than lost. `aborted`: the task was asked to stop, and the
// operation_aborted that this throws at a suspension point is no failure.
void report_task_end(std::exception_ptr e, bool aborted = false);

// Starts make_task() (a function giving an awaitable<void>) on a strand of `ex`.
// Exceptions end the task (an abort throws operation_aborted at a suspension point);
// any but an abort's is reported as for every other task.
template <class F>
TaskHandle spawn_abortable(asio::any_io_executor ex, F make_task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(ex));
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(make_task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   report_task_end(e, state->abort_asked);
                   state->done = true;
                 }));
  return handle;
}

// True when the running coroutine has been asked to stop.
asio::awaitable<bool> aborted();

// ---------------------------------------------------------------------------------
// Blocking work: runs f() on the pool and resumes the caller on its own executor with
// the result. A function that throws gives nullopt (false for a void function).

template <class F>
auto run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
      [&pool](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
          Out out{};
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out = true;
            } else {
              out = fn();
            }
          } catch (...) {
            out = Out{};
          }
          asio::post(ex, [h = std::move(handler), out = std::move(out)]() mutable {
            std::move(h)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace corvane

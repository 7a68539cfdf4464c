#include "async.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

namespace corvane {

asio::awaitable<AsyncLockGuard> AsyncMutex::lock() {
  co_await async_lock(asio::use_awaitable);
  co_return AsyncLockGuard(this);
}

AsyncLockGuard AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return AsyncLockGuard();
  locked_ = true;
  return AsyncLockGuard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

void AsyncMutex::drop_waiters() {
  std::deque<Waiter> gone;
  {
    std::lock_guard lk(m_);
    gone.swap(waiters_);
  }
}

void AsyncMutex::unlock() {
  std::unique_lock lk(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the first waiter: it stays taken meanwhile.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lk.unlock();
  asio::post(next.executor, [h = std::move(next.handler)]() mutable { std::move(h)(); });
}

struct WakeSignal::Impl {
  struct Waiter {
    detail::Completion<bool> handler;  // empty once completed
    asio::any_io_executor executor;    // where the waiter resumes
    std::shared_ptr<asio::steady_timer> timer;
    asio::strand<asio::any_io_executor> strand;
    explicit Waiter(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  };

  std::mutex m;
  bool held = false;
  // The pending wait is owned by its timer; a wait that can no longer end (its run
  // time gone) must not be kept alive from here.
  std::weak_ptr<Waiter> waiter;

  // Ends the wait of `w` with the lock held by the caller; false when it had ended.
  bool finish_locked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Waiter>& w,
                     bool woke) {
    if (!w->handler) return false;
    auto h = std::move(w->handler);
    auto ex = std::move(w->executor);
    if (waiter.lock() == w) waiter.reset();
    lk.unlock();
    if (woke) {
      // The timer lives on its strand; cancel it there.
      asio::post(w->strand, [t = w->timer] { t->cancel(); });
    }
    asio::post(ex, [h = std::move(h), woke]() mutable { std::move(h)(woke); });
    return true;
  }
};

WakeSignal::WakeSignal() : impl_(std::make_shared<Impl>()) {}

void WakeSignal::notify() {
  std::unique_lock lk(impl_->m);
  // Deciding between "end the wait" and "hold the wake-up" under one lock, so that a
  // wait the timer is ending at this instant never swallows the wake-up.
  if (auto w = impl_->waiter.lock(); w && impl_->finish_locked(lk, w, true)) return;
  impl_->held = true;
}

bool WakeSignal::pending() const {
  std::lock_guard lk(impl_->m);
  return impl_->held;
}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = impl_;
  // Named rather than a temporary: g++ 12 destroys temporaries of a co_await expression
  // twice.
  auto initiation = [impl, ex, timeout](auto handler) {
    std::unique_lock lk(impl->m);
    if (impl->held) {
      impl->held = false;
      lk.unlock();
      auto hex = asio::get_associated_executor(handler);
      asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    auto w = std::make_shared<Impl::Waiter>(asio::make_strand(ex));
    w->timer = std::make_shared<asio::steady_timer>(w->strand, timeout);
    w->executor = asio::any_io_executor(asio::get_associated_executor(handler));
    w->handler = detail::Completion<bool>(std::move(handler));
    impl->waiter = w;
    lk.unlock();
    asio::dispatch(w->strand, [impl, w] {
      w->timer->async_wait([impl, w](boost::system::error_code) {
        std::unique_lock lk(impl->m);
        impl->finish_locked(lk, w, false);
      });
    });
  };
  const bool woke = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable);
  co_return woke;
}

void report_task_end(std::exception_ptr e, bool aborted) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (aborted && ex.code() == asio::error::operation_aborted) return;
    std::fprintf(stderr, "corvane-connect: a task ended with: %s\n", ex.what());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "corvane-connect: a task ended with: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "corvane-connect: a task ended with an unknown exception\n");
  }
}

void TaskHandle::abort() {
  if (!state_) return;
  state_->abort_asked = true;
  asio::dispatch(state_->strand,
                 [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::done() const {
  return state_ && state_->done.load();
}

asio::awaitable<bool> aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace corvane

// The asynchronous pieces: the FIFO lock, the wake-up signal, abortable tasks, the
// blocking pool.

#include "async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using std::chrono::milliseconds;

// An io_context run by a few threads for the length of a test.
class RunTime {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued, so the threads stay
  // available to every coroutine a test spawns later.
  explicit RunTime(int threads = 3) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes the threads leave run() without waiting for outstanding work, such as long timers
  // a test left behind, so the joins can end.
  ~RunTime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  template <class F>
  auto run(F f) {
    // co_spawn with use_future hands back a std::future of the coroutine's result; an exception
    // the coroutine throws comes out of get() on the test thread.
    return asio::co_spawn(io_, std::move(f), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A guard from try_lock tests true only when it took the lock; the test expects the temporary
// guard in the last check to leave the mutex free once destroyed.
TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex m;
  auto g = m.try_lock();
  EXPECT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g.unlock();
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.locked());
}

// Six coroutines queue behind a lock the test already holds, so none runs its body before the
// unlock; after it they must take the lock in queue order.
TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  RunTime rt;
  AsyncMutex m;
  auto held = m.try_lock();
  std::mutex order_m;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(rt.run([&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      std::lock_guard lk(order_m);
      order.push_back(i);
    }));
    // Each waiter is queued before the next one starts.
    std::this_thread::sleep_for(milliseconds(10));
  }
  held.unlock();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.locked());
}

// Two notify calls before any wait leave one pending wake-up, not two: the first wait returns true
// at once despite its hour, and the second returns false when its 20 ms run out.
TEST(WakeSignal, HoldsAtMostOneWakeUp) {
  RunTime rt;
  WakeSignal s;
  s.notify();
  s.notify();
  EXPECT_TRUE(s.pending());
  auto woke = rt.run([&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> out;
    out.push_back(co_await s.wait_for(std::chrono::hours(1)));  // the held one
    out.push_back(co_await s.wait_for(milliseconds(20)));       // nothing more held
    co_return out;
  });
  EXPECT_EQ(woke.get(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(s.pending());
}

// wait_for resolves to true when a notify arrives during the wait and false on timeout; the
// five-second bound shows the hour-long wait ended early.
TEST(WakeSignal, AWakeUpEndsAWaitAtOnce) {
  RunTime rt;
  WakeSignal s;
  auto start = std::chrono::steady_clock::now();
  auto woke = rt.run(
      [&]() -> asio::awaitable<bool> { co_return co_await s.wait_for(std::chrono::hours(1)); });
  std::this_thread::sleep_for(milliseconds(30));
  s.notify();
  ASSERT_EQ(woke.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The wake-up was used by that wait: none is held for the next one.
  EXPECT_FALSE(s.pending());
  // A wait that timed out leaves nothing behind: the next wake-up is held.
  auto timed =
      rt.run([&]() -> asio::awaitable<bool> { co_return co_await s.wait_for(milliseconds(5)); });
  EXPECT_FALSE(timed.get());
  s.notify();
  EXPECT_TRUE(s.pending());
}

// Each block polls done() for up to about one second (500 steps of 2 ms) after the abort; reached
// staying 0 shows that the code after the suspension never ran.
TEST(TaskHandle, AbortEndsATaskAtItsNextSuspension) {
  RunTime rt;
  std::atomic<int> reached{0};
  {
    SCOPED_TRACE("sleeping: ends at once");
    TaskHandle t = spawn_abortable(rt.io().get_executor(), [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      // as_tuple turns the cancelled wait's error into a value instead of an exception, so the
      // task reaches the aborted() check itself.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await aborted()) co_return;
      reached = 1;
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(t.done());
    t.abort();
    for (int i = 0; i < 500 && !t.done(); ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_TRUE(t.done());
    EXPECT_EQ(reached, 0);
    t.abort();  // an ended task: nothing happens
  }
  {
    SCOPED_TRACE("in blocking work: the work finishes, the task goes no further");
    asio::thread_pool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    TaskHandle t = spawn_abortable(rt.io().get_executor(), [&]() -> asio::awaitable<void> {
      auto work = [released] {
        released.wait();
        return 5;
      };
      // run_blocking yields an optional; the abort arrives while the pool thread is still blocked,
      // and aborted() after the resume makes the task return before it uses the 5.
      auto v = co_await run_blocking(pool, std::move(work));
      if (co_await aborted()) co_return;
      reached = *v;
    });
    std::this_thread::sleep_for(milliseconds(20));
    t.abort();
    release.set_value();
    for (int i = 0; i < 500 && !t.done(); ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_TRUE(t.done());
    EXPECT_EQ(reached, 0);
    pool.join();
  }
}

// Each case captures stderr around one task: a thrown std::exception is reported with its what()
// text, any other thrown value with a fixed line, and an abort with nothing.
TEST(TaskHandle, AnExceptionThatEndsATaskIsSaidOnTheStandardError) {
  RunTime rt;
  struct Case {
    const char* name;
    bool abort;
    std::function<asio::awaitable<void>()> task;
    std::string said;
  } cases[] = {
      {"a failure", false,
       []() -> asio::awaitable<void> {
         // Posting first makes the task suspend once, so the throw comes from a resumed task and
         // not from the spawn call.
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         throw std::runtime_error("the poll broke");
       },
       "corvane-connect: a task ended with: the poll broke\n"},
      {"something that is no exception class", false,
       []() -> asio::awaitable<void> {
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         throw 5;
       },
       "corvane-connect: a task ended with an unknown exception\n"},
      {"an abort, which throws at the suspension point", true,
       []() -> asio::awaitable<void> {
         asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await timer.async_wait(asio::use_awaitable);
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    TaskHandle t = spawn_abortable(rt.io().get_executor(), c.task);
    if (c.abort) {
      std::this_thread::sleep_for(milliseconds(20));
      t.abort();
    }
    for (int i = 0; i < 500 && !t.done(); ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_TRUE(t.done());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
  }
}

// run_blocking gives an engaged optional on success and an empty one when the function throws; for
// a function returning void, the awaited value tests true on success.
TEST(RunBlocking, ResultsAndFailures) {
  RunTime rt;
  asio::thread_pool pool(2);
  auto out = rt.run([&]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto ok = [] { return 42; };
    auto bad = []() -> int { throw std::runtime_error("no"); };
    auto a = co_await run_blocking(pool, std::move(ok));
    auto b = co_await run_blocking(pool, std::move(bad));
    co_return std::make_pair(a, b);
  });
  auto [a, b] = out.get();
  EXPECT_EQ(a, 42);
  EXPECT_FALSE(b);
  auto v = rt.run([&]() -> asio::awaitable<bool> {
    auto fn = [] {};
    co_return co_await run_blocking(pool, std::move(fn));
  });
  EXPECT_TRUE(v.get());
  pool.join();
}

}  // namespace
}  // namespace corvane

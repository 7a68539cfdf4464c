#pragma once
// The application's shared state: App (the monitor's wake-up signal and the lock around
// AppCore) and AppCore itself. Only the holder of App's lock reads or writes AppCore.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"
#include "relay/http_client.hpp"
#include "relay/relay.hpp"
#include "service/service.hpp"
#include "shared/health.hpp"
#include "state/keystore.hpp"
#include "state/state.hpp"
#include "tools/adapters/adapter.hpp"

namespace corvane {

struct AppCore {
  Relay relay;
  std::filesystem::path data_dir;
  UserDirs dirs;
  Endpoints endpoints;
  State state;
  std::optional<std::string> api_key;
  std::optional<Health> health;
  http::Client client;
  std::shared_ptr<const std::filesystem::path> key_dir;
  std::optional<TaskHandle> link_task;
  std::uint32_t failures = 0;
  std::optional<StoredIn> stored_in;
};

// The lock hands out access to the AppCore it guards.
class AppLock {
 public:
  AppLock() = default;
  AppLock(AsyncLockGuard guard, AppCore* core) : guard_(std::move(guard)), core_(core) {}
  explicit operator bool() const { return guard_.owns_lock(); }
  AppCore* operator->() const { return core_; }
  AppCore& operator*() const { return *core_; }
  void unlock() { guard_.unlock(); }

 private:
  AsyncLockGuard guard_;
  AppCore* core_ = nullptr;
};

struct App {
  explicit App(AppCore c) : core_(std::move(c)) {}
  WakeSignal notify;

  asio::awaitable<AppLock> lock() { co_return AppLock(co_await mutex_.lock(), &core_); }
  AppLock try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return AppLock();
    return AppLock(std::move(g), &core_);
  }
  bool locked() const { return mutex_.locked(); }

  // At shut-down, with the run time stopped: lets go of everything that belongs to the
  // run time (relay, client, link task, waiting tasks), so that it can be destroyed
  // before App, whose lock the destroyed tasks still release.
  void shutdown() {
    // Requests still under way would keep their coroutines, and the clients, alive.
    if (core_.relay.shared_ref()) core_.relay.shared().client.abandon();
    core_.client.abandon();
    { Relay gone = std::move(core_.relay); }
    core_.client = http::Client();
    core_.link_task.reset();
    mutex_.drop_waiters();
  }

 private:
  AsyncMutex mutex_;
  AppCore core_;
};

}  // namespace corvane

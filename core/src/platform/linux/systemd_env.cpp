#include "platform/linux/systemd_env.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace corvane::platform {

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";
constexpr std::string_view kVars = "CORVANE_CONNECT_VARS";
constexpr std::string_view kPrev = "CORVANE_CONNECT_PREV_";

using Clock = std::chrono::steady_clock;

std::optional<std::string> lookup(const std::map<std::string, std::string>& map,
                                  const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The session bus as the session's programs find it. GIO's own lookup would fall back
// to starting a bus of its own through X11 when there is none; a bus that nobody else
// uses holds no manager, so that is never wanted here.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string socket = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return {};
}

// Cancels `cancellable` once `deadline` passes, unless it is ended first: a bus that
// accepts and never answers, or a stopped one, cannot hold the exchange past it.
class Deadline {
 public:
  Deadline(Clock::time_point at, GCancellable* cancellable)
      : at_(at), thread_([this, cancellable] {
          std::unique_lock lk(m_);
          if (!cv_.wait_until(lk, at_, [&] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // What is left of it, for a call's own time-out (at least 1 ms).
  gint left_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
    return static_cast<gint>(std::max<std::int64_t>(left.count(), 1));
  }

 private:
  Clock::time_point at_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// One method call of the manager; null when it was not answered with success.
GVariant* call(GDBusConnection* bus, const char* interface, const char* method,
               GVariant* params, const Deadline& deadline, GCancellable* cancellable) {
  GError* err = nullptr;
  // No auto-start: where no manager runs, none is to be started for this.
  GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, interface, method, params,
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                deadline.left_ms(), cancellable, &err);
  if (err) g_error_free(err);
  return reply;
}

std::optional<ManagerEnv> manager_env(GDBusConnection* bus, const Deadline& deadline,
                                      GCancellable* cancellable) {
  GVariant* reply = call(bus, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kInterface, "Environment"), deadline, cancellable);
  if (!reply) return std::nullopt;
  ManagerEnv env;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("as"))) {
    GVariantIter it;
    g_variant_iter_init(&it, boxed);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&it, "&s", &item)) {
      const std::string_view assignment(item);
      const auto eq = assignment.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(assignment.substr(0, eq)), std::string(assignment.substr(eq + 1)));
    }
  }
  if (boxed) g_variant_unref(boxed);
  g_variant_unref(reply);
  return env;
}

GVariant* string_list(const std::vector<std::string>& items) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : items) {
    // The bus carries UTF-8 only; the file holds nothing else of ours, but a text that
    // is not must never take the whole update down with it.
    if (g_utf8_validate(item.c_str(), static_cast<gssize>(item.size()), nullptr))
      g_variant_builder_add(&list, "s", item.c_str());
  }
  return g_variant_builder_end(&list);
}

bool exchange(GDBusConnection* bus, const SessionEnvChange& change, const Deadline& deadline,
              GCancellable* cancellable) {
  const auto before = manager_env(bus, deadline, cancellable);
  if (!before) return false;
  const ManagerUpdate update = plan_manager_update(change, *before);
  if (!update.unset.empty() || !update.set.empty()) {
    GVariant* reply =
        call(bus, kInterface, "UnsetAndSetEnvironment",
             g_variant_new("(@as@as)", string_list(update.unset), string_list(update.set)),
             deadline, cancellable);
    if (!reply) return false;
    g_variant_unref(reply);
  }
  // What a login read from the file lives apart from what was set since, and unsetting
  // does not reach it: only the generators, run again over the files as they are now,
  // take it away. The same goes for a line of the user's that is theirs again.
  bool reload = std::any_of(update.unset.begin(), update.unset.end(),
                            [&](const std::string& n) { return change.users_after.count(n); });
  if (!reload && !update.unset.empty()) {
    const auto after = manager_env(bus, deadline, cancellable);
    if (!after) return false;
    reload = std::any_of(update.unset.begin(), update.unset.end(),
                         [&](const std::string& n) { return after->count(n) > 0; });
  }
  if (reload) {
    // The manager answers once the reload is done.
    GVariant* reply = call(bus, kInterface, "Reload", nullptr, deadline, cancellable);
    if (!reply) return false;
    g_variant_unref(reply);
  }
  return true;
}

// The one thread that talks to the manager, and its queue of changes.
class Worker {
 public:
  void push(SessionEnvChange change, std::chrono::milliseconds total) {
    std::lock_guard lk(m_);
    queue_.push_back({std::move(change), total});
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
      thread_.detach();
      // A change made just before the program ends still reaches the session.
      std::atexit([] { (void)wait_for_session_manager(kSessionManagerTimeout * 2); });
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return idle_cv_.wait_for(lk, limit, [&] { return queue_.empty() && !busy_; });
  }

 private:
  struct Job {
    SessionEnvChange change;
    std::chrono::milliseconds total;
  };
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lk.unlock();
      (void)update_session_manager(job.change, job.total);
      lk.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Job> queue_;
  bool busy_ = false;
  std::thread thread_;
};

// Never destroyed: the thread lives as long as the process.
Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

}  // namespace

std::vector<std::string> split_var_list(std::string_view list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) names.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

ManagerUpdate plan_manager_update(const SessionEnvChange& change, const ManagerEnv& manager) {
  const std::string vars(kVars);
  const std::string prev(kPrev);
  const auto list_m = split_var_list(lookup(manager, vars).value_or(""));
  // Whether the manager's value of `n` is one of the program's: it holds `n` on the
  // program's list, or the very value the program last wrote (a login read it).
  auto ours_in_manager = [&](const std::string& n) {
    if (contains(list_m, n)) return true;
    const auto v = lookup(manager, n);
    return v && v == lookup(change.ours_before, n);
  };

  std::map<std::string, std::optional<std::string>> want;  // nullopt: unset
  for (const auto& [n, v] : change.ours_before) want[n] = std::nullopt;
  std::vector<std::string> given_up = change.list_before;
  for (const auto& n : list_m)
    if (!contains(given_up, n)) given_up.push_back(n);
  if (lookup(manager, vars)) want[vars] = std::nullopt;
  for (const auto& n : given_up) {
    want[prev + n] = std::nullopt;
    if (contains(change.list_after, n)) continue;
    want[n] = std::nullopt;
    // A value the session had from elsewhere comes back as it was.
    const auto saved = lookup(manager, prev + n);
    if (saved && ours_in_manager(n) && saved != lookup(change.ours_before, prev + n))
      want[n] = saved;
  }
  for (const auto& [n, v] : change.ours_after) want[n] = v;
  for (const auto& n : change.list_after) {
    const auto session = ours_in_manager(n) ? lookup(manager, prev + n) : lookup(manager, n);
    if (session && session != lookup(change.ours_after, prev + n)) want[prev + n] = session;
  }

  ManagerUpdate update;
  for (const auto& [n, v] : want) {
    const auto now = lookup(manager, n);
    if (!v) {
      if (now) update.unset.push_back(n);
    } else if (now != v) {
      update.set.push_back(n + "=" + *v);
    }
  }
  return update;
}

bool update_session_manager(const SessionEnvChange& change, std::chrono::milliseconds total) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  GCancellable* cancellable = g_cancellable_new();
  bool ok = false;
  {
    const Deadline deadline(Clock::now() + total, cancellable);
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &err);
    if (err) g_error_free(err);
    if (bus) {
      ok = exchange(bus, change, deadline, cancellable);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  g_object_unref(cancellable);
  return ok;
}

void queue_session_manager_update(SessionEnvChange change, std::chrono::milliseconds total) {
  worker().push(std::move(change), total);
}

bool wait_for_session_manager(std::chrono::milliseconds limit) {
  return worker().wait(limit);
}

}  // namespace corvane::platform

#include "platform/linux/systemd_env.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

namespace corvane::platform {

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";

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

// One method call with a list of texts; false when it was not answered with success.
bool call(GDBusConnection* bus, const char* method, const std::vector<std::string>& items,
          std::chrono::milliseconds timeout) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
  GError* err = nullptr;
  // No auto-start: where no manager runs, none is to be started for this.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName, kPath, kInterface, method, g_variant_new("(as)", &list), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr, &err);
  if (err) g_error_free(err);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The variables the file's lines set, as a session reads them.
std::map<std::string, std::string> assignments_of(const std::vector<EnvLine>& lines) {
  std::map<std::string, std::string> vars;
  for (const auto& line : lines) {
    if (line.name) vars[*line.name] = line.value;
  }
  std::erase_if(vars, [](const auto& v) { return v.second.empty(); });
  return vars;
}

}  // namespace

bool update_session_manager_env(const std::vector<std::string>& unset,
                                const std::vector<std::pair<std::string, std::string>>& set,
                                std::chrono::milliseconds timeout) {
  if (unset.empty() && set.empty()) return true;
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  bool ok = true;
  // Unset first: a name that is set again below keeps its new value.
  if (!unset.empty()) ok = call(bus, "UnsetEnvironment", unset, timeout);
  if (ok && !set.empty()) {
    std::vector<std::string> assignments;
    assignments.reserve(set.size());
    for (const auto& [name, value] : set) assignments.push_back(name + "=" + value);
    ok = call(bus, "SetEnvironment", assignments, timeout);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

bool sync_session_manager_env(const std::vector<EnvLine>& before, const std::vector<EnvLine>& after,
                              std::chrono::milliseconds timeout) {
  const auto was = assignments_of(before);
  const auto now = assignments_of(after);
  std::vector<std::string> unset;
  for (const auto& [name, value] : was) {
    if (!now.count(name)) unset.push_back(name);
  }
  // All of them, not only the changed ones: a manager that started before the file
  // was written, or that someone changed since, ends up as the file says.
  std::vector<std::pair<std::string, std::string>> set(now.begin(), now.end());
  return update_session_manager_env(unset, set, timeout);
}

}  // namespace corvane::platform

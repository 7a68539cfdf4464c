#pragma once
// A small tray host for the tests: on a connection of its own to the private session
// bus it plays org.kde.StatusNotifierWatcher, takes the items' registrations, and
// reads and drives an item the way a desktop tray does (properties, the dbusmenu
// layout, menu clicks, activation).
//
// The item under test answers from the same default main context, so every call here
// is asynchronous and iterates that context until its answer comes.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::tray_test {

// A dbus-daemon of the test process's own (GTestDBus), which becomes its session bus.
// Registered once per test binary with ::testing::AddGlobalTestEnvironment.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static const std::string& address() { return address_; }

 private:
  GTestDBus* bus_ = nullptr;
  static inline std::string address_;
};

// How long a test waits for something that should happen; reaching it fails the test.
inline constexpr std::chrono::milliseconds kWait{5000};

// Iterates the default main context until `done` holds or `timeout` has passed;
// answers whether `done` held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);
// Runs whatever the default main context has ready, without blocking.
void pump_pending();

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The reply of one method call: its value, or the error's text.
struct Reply {
  VariantPtr value;
  std::string error;
  explicit operator bool() const { return value != nullptr; }
};

// One entry of a menu layout, with dbusmenu's defaults filled in for what the server
// leaves out.
struct MenuEntry {
  int id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string children_display;
  std::vector<MenuEntry> children;
};

struct Layout {
  unsigned revision = 0;
  MenuEntry root;
};

// What a tray host shows of one top-level entry.
struct Shown {
  std::string type;
  std::string label;
  bool enabled;
  bool visible;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s);
std::vector<Shown> shown(const Layout& layout);

class TrayHost {
 public:
  struct Registration {
    std::string sender;    // unique name of the registering connection
    std::string service;   // the argument as sent
    std::string bus_name;  // where the item is found
    std::string path;
  };

  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  GDBusConnection* connection() const { return conn_; }

  // Owns the watcher's name and serves it; true once the bus has granted the name.
  bool start_watcher();
  // Gives the name up again; true once the bus no longer lists an owner.
  bool stop_watcher();

  const std::vector<Registration>& registrations() const { return registrations_; }
  // Waits for the n-th registration (counting from 1).
  bool wait_registrations(std::size_t n);

  Reply call(const std::string& dest, const std::string& path, const char* iface,
             const char* method, GVariant* params, const char* reply_type = nullptr);
  Reply call_item(const Registration& item, const char* method, GVariant* params);

  // org.freedesktop.DBus.Properties.GetAll on the item: its a{sv}.
  Reply item_properties(const Registration& item);
  std::optional<Layout> layout(const Registration& item, std::string* error = nullptr);
  // The menu's TextDirection property ("ltr" or "rtl"), empty when it cannot be read.
  std::string menu_text_direction(const Registration& item);
  // A click on the menu entry with this id, as a host sends it.
  Reply click(const Registration& item, int id);

  // LayoutUpdated signals seen so far, any sender.
  unsigned layout_updates() const { return layout_updates_; }

  // Whether the name has an owner on the bus.
  bool has_owner(const std::string& name);

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer self);

  GDBusConnection* conn_ = nullptr;
  guint own_id_ = 0;
  guint object_id_ = 0;
  guint layout_sub_ = 0;
  bool owned_ = false;
  std::vector<Registration> registrations_;
  unsigned layout_updates_ = 0;
};

// The menu path of the item, read from its Menu property.
std::optional<std::string> menu_path(TrayHost& host, const TrayHost::Registration& item);

}  // namespace corvane::tray_test

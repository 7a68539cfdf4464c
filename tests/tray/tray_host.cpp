/*
 * Implements the test tray host on a GDBus connection of its own: it owns the
 * StatusNotifierWatcher name, records each item registration, and reads or drives items through
 * calls that iterate the default main context until their asynchronous reply arrives. PrivateBus
 * starts a GTestDBus daemon that serves as the session bus for the whole run. A caller creates the
 * host on that bus, calls start_watcher before items register, then uses layout, click and
 * call_item on a Registration. registrations_ and layout_updates_ are updated from callbacks
 * dispatched while that main context is iterated.
 */
#include "tray_host.hpp"

#include <cstring>
#include <stdexcept>

namespace corvane::tray_test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";

// Of the declared methods, only RegisterStatusNotifierItem does anything; the signals are emitted
// by hand.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Parsed once on first use and kept for the life of the process; the node holds the one watcher
// interface.
GDBusInterfaceInfo* watcher_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  return node->interfaces[0];
}

// Reads one dbusmenu layout node, recursing into its children. Properties that are absent keep
// MenuEntry's defaults, and unknown keys are ignored; each child arrives boxed in a variant that
// is unwrapped before recursing.
MenuEntry parse_entry(GVariant* v) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
  GVariantIter it;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, props);
  // g_variant_iter_loop frees the previous value on each step, and key is borrowed, so nothing is
  // released inside the loop.
  while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) {
    if (std::strcmp(key, "type") == 0) e.type = g_variant_get_string(value, nullptr);
    if (std::strcmp(key, "label") == 0) e.label = g_variant_get_string(value, nullptr);
    if (std::strcmp(key, "enabled") == 0) e.enabled = g_variant_get_boolean(value);
    if (std::strcmp(key, "visible") == 0) e.visible = g_variant_get_boolean(value);
    if (std::strcmp(key, "children-display") == 0) {
      e.children_display = g_variant_get_string(value, nullptr);
    }
  }
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    e.children.push_back(parse_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  // props and children were taken with @, which hands out new references that must be released
  // here.
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

}  // namespace

void PrivateBus::SetUp() {
  // After g_test_dbus_up, the process's session bus address points at this daemon, so
  // g_bus_get_sync below and the application's own connections reach it.
  bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus_);
  address_ = g_test_dbus_get_bus_address(bus_);
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  // The daemon goes before the process ends; that must not end the test run.
  g_dbus_connection_set_exit_on_close(session, FALSE);
  g_object_unref(session);
}

void PrivateBus::TearDown() {
  // Stopped without waiting for the shared session connection to be released: the
  // process ends right after.
  if (bus_) g_test_dbus_stop(bus_);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Other threads change what `done` looks at without waking the main context; a
  // short tick makes the loop look again.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The timer is removed before returning unless it has already fired and removed itself, so the
  // callback never writes to this stack flag after return.
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  g_source_remove(tick);
  // done is asked once more, so a condition that came true in the last iteration is reported even
  // if the timeout also expired.
  return done();
}

void pump_pending() {
  // Returns as soon as an iteration finds nothing ready to dispatch.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.type << ", \"" << s.label << "\", enabled " << s.enabled << ", visible "
            << s.visible << "}";
}

// Only top-level entries count, and their ids and children are dropped, so tests compare what a
// user sees rather than how the server numbers entries.
std::vector<Shown> shown(const Layout& layout) {
  std::vector<Shown> out;
  for (const auto& e : layout.root.children) out.push_back({e.type, e.label, e.enabled, e.visible});
  return out;
}

TrayHost::TrayHost(const std::string& bus_address) {
  GError* error = nullptr;
  // Made by address rather than through g_bus_get, so it is separate from the process's shared
  // session connection; the flags make it authenticate and register on the bus for a unique name.
  conn_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn_) {
    std::string message = error ? error->message : "no connection";
    if (error) g_error_free(error);
    throw std::runtime_error("tray host: " + message);
  }
  // The daemon may go before this connection is dropped, and that must not exit the process.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  // No sender or path filter, so the counter sees LayoutUpdated from every item on the bus.
  layout_sub_ = g_dbus_connection_signal_subscribe(
      conn_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer self) { ++static_cast<TrayHost*>(self)->layout_updates_; },
      this, nullptr);
}

TrayHost::~TrayHost() {
  // The name and object go first, then the signal subscription, then the connection; pending work
  // runs last, so sources queued from the closed connection are dispatched before the destructor
  // returns.
  if (owned_ || own_id_) stop_watcher();
  g_dbus_connection_signal_unsubscribe(conn_, layout_sub_);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  pump_pending();
}

bool TrayHost::start_watcher() {
  // Static, so the vtable outlives the registration; there is no set_property handler.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(conn_, kWatcherPath, watcher_interface(), &vtable,
                                                 this, nullptr, nullptr);
  if (!object_id_) return false;
  owned_ = false;
  // With DO_NOT_QUEUE, if another connection owns the name the request fails instead of waiting:
  // owned_ stays false and the pump gives up after kWait.
  own_id_ = g_bus_own_name_on_connection(
      conn_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<TrayHost*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
  return pump_until([this] { return owned_; });
}

// Ids that are already 0 are skipped. The result asks the bus daemon itself whether any owner
// remains.
bool TrayHost::stop_watcher() {
  if (own_id_) g_bus_unown_name(own_id_);
  own_id_ = 0;
  owned_ = false;
  if (object_id_) g_dbus_connection_unregister_object(conn_, object_id_);
  object_id_ = 0;
  return !has_owner(kWatcherName);
}

bool TrayHost::wait_registrations(std::size_t n) {
  return pump_until([this, n] { return registrations_.size() >= n; });
}

void TrayHost::on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  // Every method, including RegisterStatusNotifierHost, gets an empty success reply; only item
  // registrations are recorded.
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    Registration r;
    r.sender = sender;
    r.service = service;
    // An item may name itself by its bus name (at the usual path) or by its path alone
    // (on the connection that sends the registration).
    if (service[0] == '/') {
      r.bus_name = sender;
      r.path = service;
    } else {
      r.bus_name = service;
      r.path = kDefaultItemPath;
    }
    // Repeated registrations are not merged: each call adds an entry, which the fixture's running
    // count depends on.
    host->registrations_.push_back(r);
    // The signal carries the bus name and path joined together; for example, :1.5 with
    // /StatusNotifierItem gives :1.5/StatusNotifierItem.
    g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (r.bus_name + r.path).c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* TrayHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& r : host->registrations_) {
      g_variant_builder_add(&b, "s", (r.bus_name + r.path).c_str());
    }
    return g_variant_builder_end(&b);
  }
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // Any other property read, ProtocolVersion included, answers int32 0.
  return g_variant_new_int32(0);
}

Reply TrayHost::call(const std::string& dest, const std::string& path, const char* iface,
                     const char* method, GVariant* params, const char* reply_type) {
  // pending lives on this stack frame; the loop below does not return until the callback has set
  // done.
  struct Pending {
    bool done = false;
    Reply reply;
  } pending;
  g_dbus_connection_call(
      conn_, dest.c_str(), path.c_str(), iface, method, params,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(kWait.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // The reply variant passes to the VariantPtr. On error the value stays null, so the Reply
        // tests false and carries the message.
        if (v) p->reply.value.reset(v);
        if (error) {
          p->reply.error = error->message;
          g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  // The call's own time-out always ends the wait, so `pending` outlives the callback.
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  return std::move(pending.reply);
}

Reply TrayHost::call_item(const Registration& item, const char* method, GVariant* params) {
  return call(item.bus_name, item.path, "org.kde.StatusNotifierItem", method, params);
}

Reply TrayHost::item_properties(const Registration& item) {
  return call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
              g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
}

// The Menu property arrives as a variant inside a (v) tuple; a failed call, or a value that is not
// an object path, yields nullopt.
std::optional<std::string> menu_path(TrayHost& host, const TrayHost::Registration& item) {
  Reply r = host.call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r.value.get(), "(v)", &v);
  std::optional<std::string> path;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return path;
}

std::optional<Layout> TrayHost::layout(const Registration& item, std::string* error) {
  auto path = menu_path(*this, item);
  if (!path) {
    if (error) *error = "no Menu property";
    return std::nullopt;
  }
  // An empty property-name list asks for all properties, and parent 0 with depth -1 asks for the
  // whole tree from the root.
  const char* no_props[] = {nullptr};
  Reply r = call(item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii^as)", 0, -1, no_props), "(u(ia{sv}av))");
  if (!r) {
    if (error) *error = r.error;
    return std::nullopt;
  }
  Layout out;
  GVariant* root = nullptr;
  // The revision is stored and the root node is parsed; the root's children are the top-level
  // entries.
  g_variant_get(r.value.get(), "(u@(ia{sv}av))", &out.revision, &root);
  out.root = parse_entry(root);
  g_variant_unref(root);
  return out;
}

std::string TrayHost::menu_text_direction(const Registration& item) {
  auto path = menu_path(*this, item);
  if (!path) return {};
  Reply r = call(item.bus_name, *path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "com.canonical.dbusmenu", "TextDirection"), "(v)");
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r.value.get(), "(v)", &v);
  std::string direction;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) direction = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return direction;
}

Reply TrayHost::click(const Registration& item, int id) {
  auto path = menu_path(*this, item);
  if (!path) return Reply{nullptr, "no Menu property"};
  // Sent with event type "clicked", an int32 0 as its data and a timestamp of 0.
  return call(item.bus_name, *path, "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

bool TrayHost::has_owner(const std::string& name) {
  // Asks the bus daemon; a failed call counts as no owner.
  Reply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  gboolean owned = FALSE;
  if (r) g_variant_get(r.value.get(), "(b)", &owned);
  return owned;
}

}  // namespace corvane::tray_test

#include "gtk/tray.hpp"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace corvane::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kTitle = "Corvane Connect";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept for the life of the program, as GDBus expects of the info
  // handed to register_object.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

Error tray_error(std::string message) {
  return make_error(ErrorKind::other, std::move(message));
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Everything the bus callbacks reach. The GDBus and dbusmenu callbacks hold it only
// weakly, so a callback still queued on the main context when the tray is gone finds
// nothing and does nothing.
class TrayItem {
 public:
  ~TrayItem();

  // Registers with the watcher once there is one, the name is ours and the menu is on
  // the bus: a host reads the menu as soon as it learns of the item.
  void register_when_ready();
  GVariant* property(const char* name) const;
  DbusmenuMenuitem* build_root(const TrayMenu& menu);

  std::weak_ptr<TrayItem> self;
  GDBusConnection* bus = nullptr;
  std::vector<detail::TrayPixmap> pixmaps;
  StatusNotifierTray::Callbacks cb;
  DbusmenuServer* server = nullptr;
  GCancellable* cancel = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  guint menu_sub = 0;
  std::string name;
  bool name_owned = false;
  bool watcher_present = false;
  bool menu_exported = false;
};

namespace {

using WeakItem = std::weak_ptr<TrayItem>;

// libdbusmenu sends "ltr" unless told otherwise, and hosts lay the menu out by it.
void set_text_direction(DbusmenuServer* server, const TrayMenu& menu) {
  dbusmenu_server_set_text_direction(
      server, menu.right_to_left ? DBUSMENU_TEXT_DIRECTION_RTL : DBUSMENU_TEXT_DIRECTION_LTR);
}

gpointer weak_data(const WeakItem& w) {
  return new WeakItem(w);
}
void free_weak(gpointer data) {
  delete static_cast<WeakItem*>(data);
}
std::shared_ptr<TrayItem> lock(gpointer data) {
  return static_cast<WeakItem*>(data)->lock();
}

struct MenuHandler {
  WeakItem item;
  std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* handler = static_cast<MenuHandler*>(data);
  auto item = handler->item.lock();
  if (!item || !item->cb.on_menu) return;
  // The callback may rebuild the menu, which frees this handler: keep the id.
  std::string id = handler->id;
  auto on_menu = item->cb.on_menu;
  on_menu(std::move(id));
}

void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer data) {
  // Answer first: the host must not wait for what the application does with it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto item = lock(data);
  if (!item) return;
  // The primary activation is the left click, which shows the window. The secondary
  // one (middle click), scrolling and the host's own menu request do nothing: the
  // host opens the exported menu itself.
  if (std::strcmp(method, "Activate") == 0 && item->cb.on_activate) {
    auto on_activate = item->cb.on_activate;
    on_activate();
  }
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError** error, gpointer data) {
  auto item = lock(data);
  GVariant* value = item ? item->property(name) : nullptr;
  if (!value) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

const GDBusInterfaceVTable kItemVTable = {item_method_call, item_get_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_message("tray icon: the status notifier watcher did not take the icon: %s", error->message);
    }
    g_error_free(error);
  }
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto item = lock(data);
  if (!item) return;
  item->name_owned = true;
  item->register_when_ready();
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  auto item = lock(data);
  if (!item) return;
  if (item->name_owned) g_message("tray icon: lost the bus name %s", name);
  item->name_owned = false;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto item = lock(data);
  if (!item) return;
  item->watcher_present = true;
  // A watcher that starts (or restarts) after us knows nothing of the icon until it is
  // told again.
  item->register_when_ready();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto item = lock(data);
  if (item) item->watcher_present = false;
}

// The menu server looks the session bus up asynchronously and exports the menu only
// then; its first LayoutUpdated on the bus says the menu is there.
void on_menu_layout(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, gpointer data) {
  auto item = lock(data);
  if (!item || item->menu_exported) return;
  item->menu_exported = true;
  item->register_when_ready();
}

}  // namespace

TrayItem::~TrayItem() {
  if (cancel) {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
  }
  if (watch_id) g_bus_unwatch_name(watch_id);
  if (menu_sub) g_dbus_connection_signal_unsubscribe(bus, menu_sub);
  if (own_id) g_bus_unown_name(own_id);
  if (object_id) g_dbus_connection_unregister_object(bus, object_id);
  // Unexports the menu (once the server has its bus) and frees the items with their
  // click handlers.
  if (server) g_object_unref(server);
  if (bus) g_object_unref(bus);
}

void TrayItem::register_when_ready() {
  if (!name_owned || !watcher_present || !menu_exported) return;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, cancel, on_registered, nullptr);
}

GVariant* TrayItem::property(const char* p) const {
  auto is = [p](const char* n) { return std::strcmp(p, n) == 0; };
  if (is("Category")) return g_variant_new_string("ApplicationStatus");
  if (is("Id")) return g_variant_new_string("main");
  if (is("Title")) return g_variant_new_string(kTitle);
  if (is("Status")) return g_variant_new_string("Active");
  if (is("WindowId")) return g_variant_new_int32(0);
  if (is("Menu")) return g_variant_new_object_path(StatusNotifierTray::kMenuPath);
  if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
  if (is("IconPixmap")) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pm : pixmaps) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pm.argb.data(), pm.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", pm.width, pm.height, bytes);
    }
    return g_variant_builder_end(&b);
  }
  if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return empty_pixmaps();
  if (is("IconThemePath") || is("IconName") || is("OverlayIconName") || is("AttentionIconName") ||
      is("AttentionMovieName")) {
    return g_variant_new_string("");
  }
  if (is("ToolTip")) return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), kTitle, "");
  return nullptr;
}

DbusmenuMenuitem* TrayItem::build_root(const TrayMenu& menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  for (const auto& entry : menu.items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    if (entry.separator) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                     detail::dbusmenu_label(entry.label).c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_signal_connect_data(
          mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
          new MenuHandler{self, entry.id},
          [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); },
          GConnectFlags(0));
    }
    dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_VISIBLE, entry.shown);
    dbusmenu_menuitem_child_append(root, mi);
    g_object_unref(mi);
  }
  return root;
}

StatusNotifierTray::StatusNotifierTray(std::shared_ptr<TrayItem> item) : item_(std::move(item)) {}

StatusNotifierTray::~StatusNotifierTray() = default;

std::unique_ptr<StatusNotifierTray> StatusNotifierTray::create(GDBusConnection* bus,
                                                               std::vector<GdkPixbuf*> icons,
                                                               const TrayMenu& menu, Callbacks cb,
                                                               Error* err) {
  auto fail = [err](std::string message) -> std::unique_ptr<StatusNotifierTray> {
    if (err) *err = tray_error(std::move(message));
    return nullptr;
  };
  if (!bus) return fail("tray icon: no session bus");
  if (icons.empty()) return fail("no app icon");
  for (GdkPixbuf* icon : icons) {
    if (!icon) return fail("no app icon");
  }

  // The menu server always exports on the session bus connection of the process; an
  // item on any other connection would point hosts at a menu that is not there.
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (session) g_object_unref(session);
  if (session != bus) return fail("tray icon: the icon can only be shown on the session bus");

  GDBusInterfaceInfo* iface = item_interface();
  if (!iface) return fail("tray icon: bad interface description");

  auto item = std::make_shared<TrayItem>();
  item->self = item;
  item->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  item->cb = std::move(cb);
  for (GdkPixbuf* icon : icons) item->pixmaps.push_back(detail::pixmap_from_pixbuf(icon));
  item->cancel = g_cancellable_new();

  item->object_id = g_dbus_connection_register_object(bus, kItemPath, iface, &kItemVTable,
                                                      weak_data(item), free_weak, &error);
  if (!item->object_id) {
    std::string message = "tray icon: cannot export the icon: ";
    message += error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }

  // Subscribed before the server exists, so that its first signal cannot be missed.
  item->menu_sub = g_dbus_connection_signal_subscribe(
      bus, g_dbus_connection_get_unique_name(bus), "com.canonical.dbusmenu", "LayoutUpdated",
      kMenuPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_menu_layout, weak_data(item), free_weak);
  item->server = dbusmenu_server_new(kMenuPath);
  set_text_direction(item->server, menu);
  DbusmenuMenuitem* root = item->build_root(menu);
  dbusmenu_server_set_root(item->server, root);
  g_object_unref(root);

  // The name the hosts find the item by. Each tray of the process gets its own.
  static int serial = 0;
  item->name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  item->own_id =
      g_bus_own_name_on_connection(bus, item->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   on_name_acquired, on_name_lost, weak_data(item), free_weak);
  item->watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished,
                                                  weak_data(item), free_weak);
  return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(item)));
}

void StatusNotifierTray::set_menu(const TrayMenu& menu) {
  // A click already queued on an item of the old menu still holds that item, so its
  // handler stays valid until it has run.
  set_text_direction(item_->server, menu);
  DbusmenuMenuitem* root = item_->build_root(menu);
  dbusmenu_server_set_root(item_->server, root);
  g_object_unref(root);
}

std::string StatusNotifierTray::bus_name() const {
  return item_->name_owned ? item_->name : std::string();
}

namespace detail {

TrayPixmap pixmap_from_pixbuf(GdkPixbuf* pixbuf) {
  TrayPixmap out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.argb.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  std::size_t o = 0;
  for (int y = 0; y < out.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      out.argb[o++] = alpha ? p[3] : 0xff;
      out.argb[o++] = p[0];
      out.argb[o++] = p[1];
      out.argb[o++] = p[2];
    }
  }
  return out;
}

std::string dbusmenu_label(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace detail

}  // namespace corvane::gtk

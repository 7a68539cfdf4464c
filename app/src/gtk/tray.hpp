#pragma once
// The tray icon on Linux: our own org.kde.StatusNotifierItem on the session bus, with
// its menu exported through libdbusmenu-glib at the item's Menu path. Desktop tray
// hosts read both. A host's Activate (its left click) reaches on_activate, a click on
// a menu item reaches on_menu with the item's id; the host opens the menu itself on
// the right button, since the item says it is not only a menu (ItemIsMenu false).
//
// Everything here runs on the main thread: create, set_menu and the destructor are
// called there, and the callbacks are invoked there, from the default main context.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/lib.hpp"
#include "tray_menu.hpp"

namespace corvane::gtk {

class TrayItem;  // the exported objects and their bus state

class StatusNotifierTray {
 public:
  struct Callbacks {
    std::function<void(std::string)> on_menu;  // id of the clicked menu item
    std::function<void()> on_activate;         // the host's primary activation
  };

  // The well-known object paths of the item and of its menu.
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  // Exports the item and its menu on `bus`, which must be the session bus connection
  // (libdbusmenu-glib exports the menu there and nowhere else). The item registers
  // with org.kde.StatusNotifierWatcher when one is on the bus, and again each time a
  // watcher appears; having no watcher is not an error, the icon shows once a tray
  // host starts. `icons` are the sizes of the application icon; their pixels are
  // copied, the caller keeps its references. nullptr and *err on failure.
  static std::unique_ptr<StatusNotifierTray> create(GDBusConnection* bus,
                                                    std::vector<GdkPixbuf*> icons,
                                                    const corvane::TrayMenu& menu, Callbacks cb,
                                                    corvane::Error* err);

  // Replaces the whole menu; the host sees one layout update.
  void set_menu(const corvane::TrayMenu& menu);

  // The bus name the item owns and registers with the watcher; empty until the bus has
  // granted it.
  std::string bus_name() const;

  ~StatusNotifierTray();  // unexports the item and its menu and releases the name
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

 private:
  explicit StatusNotifierTray(std::shared_ptr<TrayItem> item);
  std::shared_ptr<TrayItem> item_;
};

namespace detail {

// One icon size as StatusNotifierItem carries it: ARGB32 pixels, row by row, each
// pixel's bytes in network order (alpha, red, green, blue).
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
};
TrayPixmap pixmap_from_pixbuf(GdkPixbuf* pixbuf);

// A label as dbusmenu shows it literally: an underscore there marks an access key, so
// each one is doubled.
std::string dbusmenu_label(const std::string& label);

}  // namespace detail

}  // namespace corvane::gtk

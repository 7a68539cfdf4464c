// corvane-tray-host: the test tray host as a program, for tests that run the real
// program on a private session bus (DBUS_SESSION_BUS_ADDRESS). It owns
// org.kde.StatusNotifierWatcher and writes one JSON object per line on stdout:
//   {"ready":true}                       the watcher's name is ours
//   {"registered":{"service":..,"sender":..}}
//   {"layout_updated":N}                 N LayoutUpdated signals seen so far
// and answers commands read line by line on stdin, about the last registered item:
//   properties | layout | click <label> | activate | secondary | scroll | alive
// with {"properties":{..}}, {"layout":[..]}, {"ok":"<command>"}, {"alive":bool} (whether
// the item's connection is still on the bus) or {"error":".."}.

#include <gio/gio.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tray_host.hpp"

namespace {

using corvane::tray_test::Reply;
using corvane::tray_test::TrayHost;
using nlohmann::ordered_json;

void say(const ordered_json& j) {
  // std::endl flushes, so a test reading the pipe sees each line as soon as it is written.
  std::cout << j.dump() << std::endl;
}

// Carries over only string, object-path, boolean, int32 and a(iiay) values, plus the ToolTip.
// Pixmap arrays become [width, height] pairs without their bytes, and any other value is left out.
ordered_json properties_json(TrayHost& host, const TrayHost::Registration& item) {
  Reply r = host.item_properties(item);
  if (!r) return ordered_json{{"error", r.error}};
  ordered_json out = ordered_json::object();
  // GetAll's reply is a one-element tuple whose child 0 is the a{sv} dictionary.
  GVariant* dict = g_variant_get_child_value(r.value.get(), 0);
  GVariantIter it;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, dict);
  while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out[key] = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      out[key] = static_cast<bool>(g_variant_get_boolean(value));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      out[key] = g_variant_get_int32(value);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
      ordered_json sizes = ordered_json::array();
      const gsize n = g_variant_n_children(value);
      for (gsize i = 0; i < n; ++i) {
        gint32 w = 0;
        gint32 h = 0;
        g_variant_get_child(value, i, "(ii@ay)", &w, &h, nullptr);
        sizes.push_back(ordered_json::array({w, h}));
      }
      out[key] = sizes;
    } else if (std::string(key) == "ToolTip") {
      const char* title = nullptr;
      // The tooltip's four fields are reduced to its title, the third; the nullptr arguments skip
      // the rest.
      g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
      out[key] = title;
    }
  }
  g_variant_unref(dict);
  return ordered_json{{"properties", out}};
}

// Entries keep their ids so a reader can match them to clicks, and the layout revision is
// included.
ordered_json layout_json(TrayHost& host, const TrayHost::Registration& item) {
  std::string error;
  auto l = host.layout(item, &error);
  if (!l) return ordered_json{{"error", error}};
  ordered_json entries = ordered_json::array();
  for (const auto& e : l->root.children) {
    entries.push_back({{"id", e.id},
                       {"type", e.type},
                       {"label", e.label},
                       {"enabled", e.enabled},
                       {"visible", e.visible}});
  }
  return ordered_json{{"layout", entries}, {"revision", l->revision}};
}

ordered_json command(TrayHost& host, const std::string& line) {
  // Every command acts on the newest registration, so an item that registers again is the one
  // driven.
  if (host.registrations().empty()) return ordered_json{{"error", "no item registered"}};
  const auto& item = host.registrations().back();
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "properties") return properties_json(host, item);
  if (verb == "layout") return layout_json(host, item);
  // Checks the registration's sender, the unique name of the item's connection, which has no owner
  // once that connection leaves the bus.
  if (verb == "alive") return ordered_json{{"alive", host.has_owner(item.sender)}};
  if (verb == "click") {
    std::string label;
    // The label is the rest of the line after leading spaces, so labels containing spaces work;
    // the first top-level entry with exactly that label is clicked.
    std::getline(in >> std::ws, label);
    auto l = host.layout(item);
    if (!l) return ordered_json{{"error", "no layout"}};
    for (const auto& e : l->root.children) {
      if (e.label != label) continue;
      Reply r = host.click(item, e.id);
      if (!r) return ordered_json{{"error", r.error}};
      // The whole command line is echoed back, for example {"ok":"click Quit"}.
      return ordered_json{{"ok", line}};
    }
    return ordered_json{{"error", "no entry " + label}};
  }
  const char* method = verb == "activate"    ? "Activate"
                       : verb == "secondary" ? "SecondaryActivate"
                       : verb == "scroll"    ? "Scroll"
                                             : nullptr;
  if (!method) return ordered_json{{"error", "unknown command " + verb}};
  // Scroll sends a delta of 1 on the vertical axis; both activations send position 0, 0.
  GVariant* params =
      verb == "scroll" ? g_variant_new("(is)", 1, "vertical") : g_variant_new("(ii)", 0, 0);
  Reply r = host.call_item(item, method, params);
  if (!r) return ordered_json{{"error", r.error}};
  return ordered_json{{"ok", verb}};
}

// Both the timer and the stdin watch get a pointer to this; it lives on main's stack until the
// loop ends.
struct Run {
  TrayHost* host;
  GMainLoop* loop;
  std::string pending;
  std::size_t registrations_seen = 0;
  unsigned layout_seen = 0;
};

}  // namespace

int main() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // The exit status is 2 when no address is set, 1 when the host cannot start, and 0 once stdin
  // closes.
  if (!address || !*address) {
    std::cerr << "corvane-tray-host: DBUS_SESSION_BUS_ADDRESS is not set\n";
    return 2;
  }
  try {
    TrayHost host(address);
    if (!host.start_watcher()) {
      std::cerr << "corvane-tray-host: cannot own org.kde.StatusNotifierWatcher\n";
      return 1;
    }
    Run run{&host, g_main_loop_new(nullptr, FALSE), {}, 0, 0};
    // Written only after the watcher name is owned, so a test may start the program under test as
    // soon as it reads this line.
    say({{"ready", true}});

    // Reports what came in since the last look.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          // Every 20 ms, new registrations are written in order, each one once. Layout updates are
          // reported as the running total and only when it changed, so several signals between
          // looks give a single line.
          auto* r = static_cast<Run*>(data);
          const auto& regs = r->host->registrations();
          for (; r->registrations_seen < regs.size(); ++r->registrations_seen) {
            const auto& reg = regs[r->registrations_seen];
            say({{"registered", {{"service", reg.service}, {"sender", reg.sender}}}});
          }
          if (r->host->layout_updates() != r->layout_seen) {
            r->layout_seen = r->host->layout_updates();
            say({{"layout_updated", r->layout_seen}});
          }
          return G_SOURCE_CONTINUE;
        },
        &run);

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(
        input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
          auto* r = static_cast<Run*>(data);
          char buf[4096];
          const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
          // End of file or a read error quits the main loop, which ends the program.
          if (n <= 0) {
            g_main_loop_quit(r->loop);
            return G_SOURCE_REMOVE;
          }
          r->pending.append(buf, static_cast<std::size_t>(n));
          // Only complete lines are run; a partial line waits in pending for the next read, and
          // empty lines are skipped. For example, reading "layout\nclic" runs layout and keeps
          // "clic".
          for (std::size_t nl; (nl = r->pending.find('\n')) != std::string::npos;) {
            std::string line = r->pending.substr(0, nl);
            r->pending.erase(0, nl + 1);
            if (!line.empty()) say(command(*r->host, line));
          }
          return G_SOURCE_CONTINUE;
        },
        &run);
    // The watch holds its own reference to the channel, so this one can be dropped.
    g_io_channel_unref(input);

    // Returns only when stdin ends; the host is then destroyed, which gives up the watcher name.
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
  } catch (const std::exception& e) {
    std::cerr << "corvane-tray-host: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

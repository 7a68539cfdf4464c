/*
 * Builds the tray menu model from the state: five items in a fixed order, labelled in English or
 * Persian, with the connection line shown as a disabled status item.
 */
#include "tray.hpp"

#include "tools/adapters/registry.hpp"

namespace corvane {

std::string tool_display_name(const Connection& connection) {
  if (auto adapter = find_adapter(connection.tool)) return std::string(adapter->name());
  return connection.tool;
}

std::string connection_line(const Connection& connection) {
  return tool_display_name(connection) + " \u00B7 " + connection.model;
}

TrayMenu build_tray_menu(const State& state) {
  // A missing language counts as Persian, the same as any value other than "en".
  const bool en = state.lang && *state.lang == "en";
  TrayMenu menu;
  menu.items.push_back({"open", en ? "Open Corvane Connect" : "باز کردن Corvane Connect"});
  TrayMenuItem status{"status", {}};
  status.enabled = false;
  status.label =
      state.connection ? connection_line(*state.connection) : (en ? "Not connected" : "وصل نیست");
  menu.items.push_back(status);
  TrayMenuItem disconnect{"disconnect", en ? "Disconnect" : "قطع اتصال"};
  // Disconnect always stays in the list and is only hidden, so the menu keeps five items whether
  // or not a tool is connected.
  disconnect.shown = state.connection.has_value();
  menu.items.push_back(disconnect);
  TrayMenuItem separator;
  separator.separator = true;
  menu.items.push_back(separator);
  menu.items.push_back({"quit", en ? "Quit" : "خروج"});
  menu.right_to_left = !en;
  return menu;
}

}  // namespace corvane

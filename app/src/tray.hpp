#pragma once
// The tray menu as the state shows it: built whole from the language and the connection.

#include <optional>
#include <string>

#include "state/state.hpp"
#include "tray_menu.hpp"

namespace corvane {

// "Open", the greyed connection line, "Disconnect" (shown only while a tool is
// connected), a separator and "Quit"; English when `lang` is exactly "en", Persian
// otherwise.
TrayMenu build_tray_menu(const State& state);

// The connected tool's display name: its adapter's name, or the stored id when no
// adapter has it.
std::string tool_display_name(const Connection& connection);

// The connected tool's display name, " · " and the model slug.
std::string connection_line(const Connection& connection);

}  // namespace corvane

#pragma once
// The tray menu as a model that each shell renders: built whole every time, never
// edited in place.

#include <string>
#include <vector>

namespace corvane {

struct TrayMenuItem {
  std::string id;     // "open", "status", "disconnect", "quit"; empty for a separator
  std::string label;  // UTF-8
  bool enabled = true;
  bool shown = true;
  bool separator = false;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;  // top to bottom
  bool right_to_left = false;       // the labels' language is written right to left
  bool operator==(const TrayMenu&) const = default;
};

// A pointer event on the tray icon, as the shell reports it.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

}  // namespace corvane

#pragma once
// The program's compiled-in values that both desktop shells use alike: its identity and
// the one window. Each shell adds what only it needs (its icons in its toolkit's image
// type, the page's policy) in a configuration of its own built on this one.

#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane {

inline constexpr std::string_view kProductName = "Corvane Connect";
inline constexpr std::string_view kPackageDescription =
    "Corvane Connect: link a Corvane account to Claude Code, Codex CLI or Hermes Agent";

// The page every window loads, inside the program's own origin.
inline constexpr std::string_view kEntryPath = "/index.html";

struct WindowConfig {
  std::string label = "main";
  std::string title{kProductName};
  std::string entry{kEntryPath};
  // Logical pixels of the client area, scaled by the screen's DPI.
  int width = 480, height = 760;
  int min_width = 380, min_height = 560;
  bool centred = true;
  bool resizable = true, maximisable = true, minimisable = true, closable = true;
  bool visible = true, focus = true, decorations = true, shadow = true;
  bool fullscreen = false, maximised = false, transparent = false, always_on_top = false,
       skip_taskbar = false;
};

struct ProgramConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kAppIdentifier};
  std::string package_name{kPackageName};
  std::string description{kPackageDescription};
  WindowConfig window;
};

}  // namespace corvane

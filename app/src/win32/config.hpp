#pragma once
// The program's compiled-in configuration as the Windows shell uses it: identity, the
// one window, and the default window icon taken from the icon group in the resources.
// Built once at start-up and read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"

namespace corvane::win32 {

inline constexpr std::string_view kProductName = "Corvane Connect";

// The icon group in the resources; its sizes are made from app/icons/icon.svg.
inline constexpr int kIconResource = 32512;

// What the window shows in place of the page.
inline constexpr std::wstring_view kNoWebViewLine =
    L"This build of Corvane Connect has no web view.";

struct WindowConfig {
  std::string label = "main";
  std::string title{kProductName};
  // Logical pixels of the client area, scaled by the monitor's DPI.
  int width = 480, height = 760;
  int min_width = 380, min_height = 560;
  bool centred = true;
  bool resizable = true;
  bool visible = true;
};

// An image as 8-bit RGBA rows, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kAppIdentifier};
  WindowConfig window;
  // The default window icon; none when the resources have no icon group.
  std::optional<RgbaImage> icon;
};

// Builds the configuration, loading the icon from this program's resources.
[[nodiscard]] Result<std::unique_ptr<AppConfig>> build_config();

// Runs build_config on a thread of its own with an 8 MiB stack and waits for it.
[[nodiscard]] Result<std::unique_ptr<AppConfig>> build_config_on_thread();

}  // namespace corvane::win32

#pragma once
// The program's compiled-in configuration on Windows: the values both shells share
// (app_config.hpp) and the default window icon taken from the icon group in the
// resources.
// Built once at start-up and read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "shared/lib.hpp"

namespace corvane::win32 {

// The icon group in the resources; its sizes are made from app/icons/icon.svg.
inline constexpr int kIconResource = 32512;

// What the window shows in place of the page.
inline constexpr std::wstring_view kNoWebViewLine =
    L"This build of Corvane Connect has no web view.";

// An image as 8-bit RGBA rows, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The program's values with the default window icon.
struct AppConfig : ProgramConfig {
  // The default window icon; none when the resources have no icon group.
  std::optional<RgbaImage> icon;
};

// Builds the configuration, loading the icon from this program's resources.
[[nodiscard]] Result<std::unique_ptr<AppConfig>> build_config();

// Runs build_config on a thread of its own with an 8 MiB stack and waits for it.
[[nodiscard]] Result<std::unique_ptr<AppConfig>> build_config_on_thread();

}  // namespace corvane::win32

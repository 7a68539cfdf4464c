#pragma once
// The application's configuration, compiled into the program: identity, the one
// window, the page and its content policy, what the page may call, and the icons.
// Built once at start-up and read-only afterwards.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"

namespace corvane::gtk {

inline constexpr std::string_view kProductName = "Corvane Connect";
inline constexpr std::string_view kPackageDescription =
    "Corvane Connect: link a Corvane account to Claude Code, Codex CLI or Hermes Agent";

// The page is served under a scheme of our own; nothing else is ever loaded.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kPageOrigin = "corvane://app";
inline constexpr std::string_view kEntryPath = "/index.html";

// The page reaches the program only through the web view's script message handler,
// which is no network request, so the policy allows no address at all for connect-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'";

// The program's own commands; every page call is one of them. The page's listen() is
// served inside the injected bridge and needs no call.
inline constexpr std::string_view kCommands[] = {
    "get_snapshot", "set_lang",     "open_site",  "link_start", "link_cancel",
    "list_models",  "connect_tool", "disconnect", "remove_all", "unlink",
    "quit_info",    "quit",         "hide_window"};

struct WindowConfig {
  std::string label = "main";
  std::string title{kProductName};
  std::string entry{kEntryPath};
  int width = 480, height = 760;
  int min_width = 380, min_height = 560;
  bool centred = true;
  bool resizable = true, maximisable = true, minimisable = true, closable = true;
  bool visible = true, focus = true, decorations = true, shadow = true;
  bool fullscreen = false, maximised = false, transparent = false, always_on_top = false,
       skip_taskbar = false;
};

// Who may call the page's bridge: page content we serve ourselves, in a window whose
// label matches the pattern.
struct Capability {
  std::string window_pattern = "main";
  bool local_content_only = true;
  bool matches_window(std::string_view label) const;
};

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kAppIdentifier};
  std::string package_name{kPackageName};
  std::string description{kPackageDescription};
  WindowConfig window;
  std::string csp{kContentSecurityPolicy};
  Capability capability;
  // The default window icon in every size built, smallest first; empty when none.
  std::vector<PixbufPtr> icons;
};

// Builds the configuration, decoding the embedded icons.
[[nodiscard]] Result<std::unique_ptr<AppConfig>> build_config();

// Runs build_config on a thread of its own with an 8 MiB stack and waits for it.
[[nodiscard]] Result<std::unique_ptr<AppConfig>> build_config_on_thread();

bool is_command(std::string_view name);

}  // namespace corvane::gtk

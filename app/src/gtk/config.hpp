#pragma once
// The application's configuration on Linux, compiled into the program: the values both
// shells share (app_config.hpp), the page and its content policy, what the page may
// call, and the icons.
// Built once at start-up and read-only afterwards.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "shared/lib.hpp"

namespace corvane::gtk {

// The page is served under a scheme of our own; nothing else is ever loaded.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kPageOrigin = "corvane://app";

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

// The program's values with the page's policy and the icons as GDK images.
struct AppConfig : ProgramConfig {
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

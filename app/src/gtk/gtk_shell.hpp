#pragma once
// The desktop shell on Linux: the main window with the embedded page in a WebKitGTK
// web view, the page bridge, the URL opener, the user's folders. It implements the
// application's Shell; every member may be called from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "main_thread.hpp"
#include "reload_guard.hpp"
#include "shell.hpp"

namespace corvane::gtk {

struct ShellOptions {
  bool automation = false;  // started by a WebDriver (its --automation flag)
  bool devtools = false;    // the web inspector, on request only
};

// What the shell hands on to the application; all called on the main thread.
struct ShellHandlers {
  // One page call; false when the name is not handled.
  std::function<bool(std::string_view name, std::string_view args_json,
                     std::function<void(bool, std::string)> reply)>
      invoke;
  // The close guard: true lets the main window close.
  std::function<bool()> close_requested;
  std::function<void(std::string_view)> tray_menu;
  std::function<void(const TrayIconEvent&)> tray_icon;
};

class GtkShell final : public Shell {
 public:
  GtkShell(GtkApplication* app, const AppConfig& config, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Main thread. Creates the window and its web view from the configuration and starts
  // loading the page.
  [[nodiscard]] Result<void> create_main_window();
  void set_handlers(ShellHandlers handlers);
  // Main thread, after the main loop: later calls from other threads fail at once.
  void stop();
  int exit_code() const { return exit_code_; }

  GtkWindow* main_window() const { return window_; }

  // Shell
  Result<void> emit(std::string_view event, std::string payload_json) override;
  bool has_main_window() override;
  Result<void> show_window() override;
  Result<void> unminimize_window() override;
  Result<void> focus_window() override;
  Result<void> hide_window() override;
  bool has_app_icon() override;
  Result<void> create_tray(const TrayMenu& menu) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  Result<void> open_url(const std::string& url) override;
  void exit(int code) override;
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> home_dir() override;
  std::optional<std::filesystem::path> local_data_dir() override;
  std::optional<std::filesystem::path> roaming_data_dir() override;

 private:
  struct Tray;
  Result<void> on_window(const char* what, const std::function<void(GtkWindow*)>& op);
  void handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool page_is_ours() const;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  GtkApplication* app_;
  const AppConfig& config_;
  ShellOptions options_;
  MainThread main_;
  ShellHandlers handlers_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Tray> tray_;
  ReloadGuard reload_guard_;
  std::atomic<int> exit_code_{0};
};

}  // namespace corvane::gtk

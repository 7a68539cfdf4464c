#pragma once
// The desktop shell on Linux: the main window with the embedded page in a WebKitGTK
// web view, the page bridge, the URL opener, the user's folders. It implements the
// application's Shell; every member may be called from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "desktop_shell.hpp"
#include "main_thread.hpp"
#include "reload_guard.hpp"

namespace corvane::gtk {

struct ShellOptions {
  bool automation = false;  // started by a WebDriver (its --automation flag)
  bool devtools = false;    // the web inspector, on request only
};

class GtkShell final : public DesktopShell {
 public:
  GtkShell(GtkApplication* app, const AppConfig& config, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Main thread. Creates the window and its web view from the configuration and starts
  // loading the page.
  [[nodiscard]] Result<void> create_main_window();
  void set_handlers(ShellHandlers handlers);

  GtkWindow* main_window() const { return window_; }

  // Shell
  Result<void> emit(std::string_view event, std::string payload_json) override;
  bool has_app_icon() override;
  Result<void> create_tray(const TrayMenu& menu) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  Result<void> open_url(const std::string& url) override;

 private:
  struct Tray;
  MainDispatcher& dispatcher() override { return main_; }
  bool window_exists() const override { return window_ != nullptr; }
  void carry_out(WindowRequest request) override;
  void end_main_loop() override;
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
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Tray> tray_;
  ReloadGuard reload_guard_;
};

}  // namespace corvane::gtk

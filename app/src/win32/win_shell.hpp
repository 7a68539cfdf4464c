#pragma once
// The desktop shell on Windows: the main window, the tray icon, the URL opener and the
// user's folders, behind the application's Shell. Every member may be called from any
// thread; window and tray work is carried to the main thread. This build has no web
// view (no WebView2 here): the window shows one line saying so, events for the page
// cannot be delivered, and the page's two questions (close, quit) are asked by the
// shell itself in a task dialog.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "desktop_shell.hpp"
#include "icon.hpp"
#include "main_thread.hpp"
#include "tray_icon.hpp"
#include "window.hpp"

namespace corvane::win32 {

class WinShell final : public DesktopShell {
 public:
  // Main thread.
  explicit WinShell(const AppConfig& config);
  ~WinShell() override;
  WinShell(const WinShell&) = delete;
  WinShell& operator=(const WinShell&) = delete;

  // Main thread. Creates the main window from the configuration.
  [[nodiscard]] Result<void> create_main_window();
  void set_handlers(ShellHandlers handlers);
  // Main thread: runs the message loop until the program ends (the main window is
  // gone, or exit was asked for) and returns the exit code.
  int run();

  HWND main_window() const { return window_ ? window_->hwnd() : nullptr; }
  // Main thread: a WM_CLOSE that reached one of the program's hidden windows is taken
  // as a close of the main window, through its close guard.
  void close_main_window();
  const WinTray* tray() const { return tray_.get(); }
  // Main thread: the question's dialog while one is on screen.
  HWND question_window() const { return question_window_; }

  // Shell
  Result<void> emit(std::string_view event, std::string payload_json) override;
  bool has_app_icon() override;
  Result<void> create_tray(const TrayMenu& menu) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  Result<void> open_url(const std::string& url) override;
  bool asks_questions() override { return true; }
  void ask(const Question& question, std::function<void(QuestionAnswer)> answered) override;

 private:
  MainDispatcher& dispatcher() override { return main_; }
  bool window_exists() const override { return window_ && window_->hwnd(); }
  void carry_out(WindowRequest request) override;
  void end_main_loop() override;

  const AppConfig& config_;
  MainThread main_;
  IconHandle icon_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WinTray> tray_;
  bool asking_ = false;  // main thread
  HWND question_window_ = nullptr;
};

}  // namespace corvane::win32

/*
 * Implements the desktop shell on Win32. The constructor converts the configured RGBA icon once.
 * create_main_window makes the window whose destruction posts the quit that ends run's message
 * loop. create_tray, set_tray_menu and open_url run their work through on_main. Tray menu choices
 * and icon events reach the application through handlers_, which is read at call time, and a tray
 * WM_CLOSE becomes a posted close of the main window. Questions are posted to the main thread and
 * shown one at a time.
 */
#include "win_shell.hpp"

#include "platform/system.hpp"
#include "platform/windows/wide.hpp"
#include "question_dialog.hpp"
#include "url_opener.hpp"

namespace corvane::win32 {

WinShell::WinShell(const AppConfig& config) : DesktopShell(config.identifier), config_(config) {
  if (config_.icon) icon_ = IconHandle(icon_from_rgba(*config_.icon));
}

WinShell::~WinShell() {
  main_.stop();
  tray_.reset();
  window_.reset();
}

// The guard reads handlers_ each time it runs, so a later set_handlers takes effect without
// installing it again; with no close_requested handler, the close goes ahead.
void WinShell::set_handlers(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (window_) {
    window_->set_close_guard(
        [this] { return handlers_.close_requested ? handlers_.close_requested() : true; });
  }
}

Result<void> WinShell::create_main_window() {
  // Fails with the system's last error when the main-thread dispatcher is not ready.
  if (!main_.ready()) return platform::win::last_error();
  MainWindow::Callbacks cb;
  // With the only window gone, the program ends.
  cb.destroyed = [] { ::PostQuitMessage(0); };
  auto window = MainWindow::create(config_.window, icon_.get(), std::move(cb));
  if (!window) return window.error();
  window_ = std::move(*window);
  return {};
}

int WinShell::run() {
  MSG msg;
  while (true) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW returns 0 for WM_QUIT, posted by the window's destroyed callback or by
    // end_main_loop, and -1 on failure; both end the loop.
    if (got == 0 || got == -1) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return exit_code();
}

Result<void> WinShell::emit(std::string_view, std::string) {
  return shell_error("cannot send the event: this build has no web view");
}

void WinShell::carry_out(WindowRequest request) {
  HWND w = window_->hwnd();
  switch (request) {
    case WindowRequest::show:
      ::ShowWindow(w, SW_SHOW);
      break;
    case WindowRequest::unminimize:
      // SW_RESTORE is used only on a minimized window, so a maximized window keeps its size.
      if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
      break;
    case WindowRequest::focus:
      ::SetForegroundWindow(w);
      ::SetFocus(w);
      break;
    case WindowRequest::hide:
      ::ShowWindow(w, SW_HIDE);
      break;
  }
}

bool WinShell::has_app_icon() {
  return icon_.get() != nullptr;
}

void WinShell::close_main_window() {
  // Posted rather than sent, so the close guard runs from the message loop after the caller has
  // returned.
  if (HWND w = main_window()) ::PostMessageW(w, WM_CLOSE, 0, 0);
}

Result<void> WinShell::create_tray(const TrayMenu& menu) {
  return on_main([&]() -> Result<void> {
    if (!icon_.get()) return shell_error("no app icon");
    WinTray::Callbacks cb;
    // The handlers are in place once the set-up step has returned; nothing reaches the
    // application before that.
    cb.on_menu = [this](const std::string& id) {
      if (handlers_.tray_menu) handlers_.tray_menu(id);
    };
    cb.on_icon = [this](const TrayIconEvent& e) {
      if (handlers_.tray_icon) handlers_.tray_icon(e);
    };
    // The tray window keeps itself open on WM_CLOSE and passes the close on to the main window.
    cb.on_close = [this] { close_main_window(); };
    auto tray = WinTray::create(icon_.get(), platform::win::widen(config_.product_name), menu,
                                std::move(cb));
    if (!tray) return tray.error();
    tray_ = std::move(*tray);
    return {};
  });
}

Result<void> WinShell::set_tray_menu(const TrayMenu& menu) {
  return on_main([&]() -> Result<void> {
    if (!tray_) return shell_error("there is no tray icon main");
    return tray_->set_menu(menu);
  });
}

Result<void> WinShell::open_url(const std::string& url) {
  return on_main([&] { return open_web_address(url); });
}

void WinShell::ask(const Question& question, std::function<void(QuestionAnswer)> answered) {
  main_.post([this, question, answered = std::move(answered)] {
    // One question at a time: a second close or Quit brings the open one forward.
    if (asking_) {
      if (question_window_) ::SetForegroundWindow(question_window_);
      return;
    }
    asking_ = true;
    const QuestionAnswer answer = show_question(
        main_window(), question_dialog(question, config_.product_name), &question_window_);
    asking_ = false;
    if (answered) answered(answer);
  });
}

void WinShell::end_main_loop() {
  ::PostQuitMessage(0);
}

}  // namespace corvane::win32

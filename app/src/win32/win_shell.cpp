#include "win_shell.hpp"

#include "platform/system.hpp"
#include "platform/windows/wide.hpp"
#include "question_dialog.hpp"
#include "url_opener.hpp"

namespace corvane::win32 {

namespace {

Error shell_error(std::string text) {
  return make_error(ErrorKind::other, std::move(text));
}

Error stopped_error() {
  return shell_error("the desktop shell has stopped");
}

}  // namespace

WinShell::WinShell(const AppConfig& config) : config_(config) {
  if (config_.icon) icon_ = IconHandle(icon_from_rgba(*config_.icon));
}

WinShell::~WinShell() {
  main_.stop();
  tray_.reset();
  window_.reset();
}

void WinShell::set_handlers(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (window_) {
    window_->set_close_guard(
        [this] { return handlers_.close_requested ? handlers_.close_requested() : true; });
  }
}

Result<void> WinShell::create_main_window() {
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
    if (got == 0 || got == -1) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return exit_code_;
}

void WinShell::stop() {
  main_.stop();
}

Result<void> WinShell::on_main(const std::function<Result<void>()>& op) {
  auto r = main_.call(op);
  if (!r) return stopped_error();
  return *r;
}

Result<void> WinShell::on_window(const char* what, const std::function<void(HWND)>& op) {
  return on_main([&]() -> Result<void> {
    if (!window_ || !window_->hwnd()) {
      return shell_error(std::string("cannot ") + what + ": the main window no longer exists");
    }
    op(window_->hwnd());
    return {};
  });
}

Result<void> WinShell::emit(std::string_view, std::string) {
  return shell_error("cannot send the event: this build has no web view");
}

bool WinShell::has_main_window() {
  return main_.call([&] { return window_ && window_->hwnd(); }).value_or(false);
}

Result<void> WinShell::show_window() {
  return on_window("show the window", [](HWND w) { ::ShowWindow(w, SW_SHOW); });
}

Result<void> WinShell::unminimize_window() {
  return on_window("restore the window", [](HWND w) {
    if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
  });
}

Result<void> WinShell::focus_window() {
  return on_window("focus the window", [](HWND w) {
    ::SetForegroundWindow(w);
    ::SetFocus(w);
  });
}

Result<void> WinShell::hide_window() {
  return on_window("hide the window", [](HWND w) { ::ShowWindow(w, SW_HIDE); });
}

bool WinShell::has_app_icon() {
  return icon_.get() != nullptr;
}

void WinShell::close_main_window() {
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

void WinShell::exit(int code) {
  exit_code_ = code;
  main_.post([] { ::PostQuitMessage(0); });
}

Result<std::filesystem::path> WinShell::data_dir() {
  auto roaming = platform::roaming_data_folder();
  if (!roaming) return make_error(ErrorKind::io, "cannot find the roaming application data folder");
  return *roaming / config_.identifier;
}

Result<std::filesystem::path> WinShell::home_dir() {
  auto home = platform::home_folder();
  if (!home) return make_error(ErrorKind::io, "cannot find the home folder");
  return *home;
}

std::optional<std::filesystem::path> WinShell::local_data_dir() {
  return platform::local_data_folder();
}

std::optional<std::filesystem::path> WinShell::roaming_data_dir() {
  return platform::roaming_data_folder();
}

}  // namespace corvane::win32

/*
 * Carries the window requests and exit to the main thread through the shell's dispatcher, and
 * finds the user's folders through the platform layer. Each window request goes through on_window,
 * then on_main, which runs it with dispatcher().call and turns an empty result, meaning the shell
 * has stopped, into an error. The window's presence is checked on the main thread in the same step
 * as the request.
 */
#include "desktop_shell.hpp"

#include "platform/system.hpp"

namespace corvane {

Error DesktopShell::shell_error(std::string text) {
  return make_error(ErrorKind::other, std::move(text));
}

Result<void> DesktopShell::on_main(const std::function<Result<void>()>& op) {
  auto r = dispatcher().call(op);
  if (!r) return shell_error("the desktop shell has stopped");
  return *r;
}

Result<void> DesktopShell::on_window(const char* what, WindowRequest request) {
  // The check and carry_out run together on the main thread, so the window cannot go away between
  // them.
  return on_main([&]() -> Result<void> {
    if (!window_exists()) {
      return shell_error(std::string("cannot ") + what + ": the main window no longer exists");
    }
    carry_out(request);
    return {};
  });
}

void DesktopShell::exit(int code) {
  exit_code_ = code;
  // The code is stored before the loop's end is posted, so it is already set when the main loop
  // returns.
  dispatcher().post([this] { end_main_loop(); });
}

bool DesktopShell::has_main_window() {
  // A stopped shell gives an empty result, which counts as no window.
  return dispatcher().call([&] { return window_exists(); }).value_or(false);
}

Result<void> DesktopShell::show_window() {
  return on_window("show the window", WindowRequest::show);
}

Result<void> DesktopShell::unminimize_window() {
  return on_window("restore the window", WindowRequest::unminimize);
}

Result<void> DesktopShell::focus_window() {
  return on_window("focus the window", WindowRequest::focus);
}

Result<void> DesktopShell::hide_window() {
  return on_window("hide the window", WindowRequest::hide);
}

Result<std::filesystem::path> DesktopShell::data_dir() {
  auto roaming = platform::roaming_data_folder();
  if (!roaming) return make_error(ErrorKind::io, "cannot find the roaming application data folder");
  // With identifier "app", the result is the roaming folder followed by "app".
  return *roaming / identifier_;
}

Result<std::filesystem::path> DesktopShell::home_dir() {
  auto home = platform::home_folder();
  if (!home) return make_error(ErrorKind::io, "cannot find the home folder");
  return *home;
}

// These two only pass the platform's answer on, with no error text, unlike data_dir and home_dir.
std::optional<std::filesystem::path> DesktopShell::local_data_dir() {
  return platform::local_data_folder();
}

std::optional<std::filesystem::path> DesktopShell::roaming_data_dir() {
  return platform::roaming_data_folder();
}

}  // namespace corvane

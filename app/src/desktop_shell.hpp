#pragma once
// What both desktop shells do alike: the handlers they hand the application's calls to,
// the window requests carried to the main thread, and the user's folders. A shell adds
// its toolkit: its dispatcher's wake-up, its window, its tray, its opener.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main_dispatcher.hpp"
#include "shell.hpp"
#include "tray_menu.hpp"

namespace corvane {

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

class DesktopShell : public Shell {
 public:
  // Main thread, after the main loop: later calls from other threads fail at once.
  void stop() { dispatcher().stop(); }
  // What exit asked for; 0 when it was not called.
  int exit_code() const { return exit_code_; }
  // Records the code and ends the main loop from within it, after the call returns.
  void exit(int code) override;

  bool has_main_window() override;
  Result<void> show_window() override;
  Result<void> unminimize_window() override;
  Result<void> focus_window() override;
  Result<void> hide_window() override;

  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> home_dir() override;
  std::optional<std::filesystem::path> local_data_dir() override;
  std::optional<std::filesystem::path> roaming_data_dir() override;

 protected:
  enum class WindowRequest { show, unminimize, focus, hide };

  // `identifier` names the data folder inside the roaming application-data folder.
  explicit DesktopShell(std::string identifier) : identifier_(std::move(identifier)) {}

  virtual MainDispatcher& dispatcher() = 0;
  // Main thread: whether the main window is there, and a request carried out on it.
  virtual bool window_exists() const = 0;
  virtual void carry_out(WindowRequest request) = 0;
  // Main thread: makes the main loop return.
  virtual void end_main_loop() = 0;

  // Runs op on the main thread; fails when the shell has stopped.
  Result<void> on_main(const std::function<Result<void>()>& op);
  static Error shell_error(std::string text);

  ShellHandlers handlers_;

 private:
  Result<void> on_window(const char* what, WindowRequest request);

  std::string identifier_;
  std::atomic<int> exit_code_{0};
};

}  // namespace corvane

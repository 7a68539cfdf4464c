#pragma once
// The application as the desktop shell sees it: the set-up step, the command
// dispatcher and the window, tray and single-instance handlers. It owns the shared
// asynchronous run time (one io_context run by a small thread pool) and the shared App
// object. Every handler below is called by the shell on its main thread and returns
// without waiting.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"
#include "shell.hpp"
#include "tray_menu.hpp"

namespace corvane {

struct AppOptions;  // time-outs and pauses; defaults are the production values
class ApplicationImpl;

// How a command's answer reaches the page: ok with one JSON value, or not ok with the
// plain error text. Called exactly once, on any thread.
using InvokeReply = std::function<void(bool ok, std::string json_or_error)>;

class Application {
 public:
  explicit Application(Shell& shell);
  Application(Shell& shell, const AppOptions& options);
  ~Application();  // stops the run time; the relay stops with it
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The set-up step; run once, on the main thread, before any other member.
  [[nodiscard]] Result<void> setup();

  // One page call: `args_json` is the call's JSON object of named arguments. True when
  // the name is one of the application's commands (the reply then comes later, once);
  // false for any other name, and the reply is not called.
  bool handle_invoke(std::string_view name, std::string_view args_json, InvokeReply reply);

  // The close guard: true lets the main window close, false refuses the close (and
  // "close-requested" has been sent to the page).
  bool on_close_requested();

  void on_tray_menu(std::string_view item_id);
  void on_tray_icon(const TrayIconEvent& event);
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

 private:
  std::unique_ptr<ApplicationImpl> impl_;
};

}  // namespace corvane

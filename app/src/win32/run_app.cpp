#include "run_app.hpp"

// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "application.hpp"
#include "config.hpp"
#include "platform/windows/wide.hpp"
#include "single_instance.hpp"
#include "win_shell.hpp"

namespace corvane::win32 {

namespace {

constexpr const char* kFatal = "error while running Corvane Connect";

// A windowed program has no console: the text goes to the standard error when the
// program was given one (started from a terminal or by another program), and to a
// message box otherwise, since the page cannot show it yet.
int stop_with(const std::string& cause) {
  const std::string line = std::string(kFatal) + ": " + cause;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE && ::GetFileType(err) != FILE_TYPE_UNKNOWN) {
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    ::MessageBoxW(nullptr, platform::win::widen(line).c_str(),
                  platform::win::widen(kProductName).c_str(), MB_OK | MB_ICONERROR);
  }
  return 1;
}

// Everything the running program owns. The application goes before the shell: its
// run time may still be calling the shell while it stops.
struct Program {
  std::unique_ptr<SingleInstance> guard;
  std::unique_ptr<AppConfig> config;
  std::unique_ptr<WinShell> shell;
  std::unique_ptr<Application> app;
  ShellHandlers handlers;

  void close() {
    if (shell) shell->stop();
    app.reset();
    shell.reset();
  }

  // A failure after the guard was taken: everything goes, the guard too, before the
  // text is shown. A message box waits for the user, and a launch meanwhile must start
  // afresh rather than hand over to a program that is ending.
  int fail(const std::string& cause) {
    close();
    guard.reset();
    return stop_with(cause);
  }
};

}  // namespace

int run_app() {
  // ShellExecuteW may hand the address to a handler that needs COM on this thread.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  Program p;

  // 1. The single-instance guard, before anything else: a later launch hands over its
  //    arguments and folder and ends here, with no window, tray icon, relay or file.
  auto guard = SingleInstance::acquire(kAppIdentifier, launch_arguments(), current_folder());
  if (!guard) return stop_with(guard.error().text());
  if (!*guard) return 0;
  p.guard = std::move(*guard);

  // 2. The URL opener is ShellExecuteW, reached only through the application's open_url
  //    (http and https); the page has no way to it of its own.

  // 3. and 4. The set-up step runs below; the window's close request goes to the
  //    application's close guard.
  p.handlers.close_requested = [&p] { return p.app->on_close_requested(); };
  p.handlers.tray_menu = [&p](std::string_view id) { p.app->on_tray_menu(id); };
  p.handlers.tray_icon = [&p](const TrayIconEvent& e) { p.app->on_tray_icon(e); };

  // 5. The configuration, on a short-lived thread with a large stack.
  auto config = build_config_on_thread();
  if (!config) return p.fail(config.error().text());
  p.config = std::move(*config);

  // 6. The command handler, for the page of a web view host (this build has none).
  p.handlers.invoke = [&p](std::string_view name, std::string_view args,
                           std::function<void(bool, std::string)> reply) {
    return p.app->handle_invoke(name, args, std::move(reply));
  };

  // The shell: the main window first, then the set-up step, which blocks the message
  // loop until it returns, so that no window or tray event is handled before the
  // application is in place.
  p.shell = std::make_unique<WinShell>(*p.config);
  if (auto r = p.shell->create_main_window(); !r) return p.fail(r.error().text());
  p.app = std::make_unique<Application>(*p.shell);
  if (auto r = p.app->setup(); !r) return p.fail(r.error().text());
  p.shell->set_handlers(p.handlers);
  p.guard->set_handler([&p](const Handover& h) { p.app->on_second_instance(h.args, h.cwd); });
  p.guard->set_close_handler([&p] {
    if (p.shell) p.shell->close_main_window();
  });

  const int code = p.shell->run();
  p.close();
  return code;
}

}  // namespace corvane::win32

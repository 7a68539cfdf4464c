#include "run_app.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "application.hpp"
#include "config.hpp"
#include "gtk_shell.hpp"

namespace corvane::gtk {

namespace {

constexpr const char* kFatal = "error while running Corvane Connect";

// Everything the running program owns. The application goes before the shell: its
// run time may still be calling the shell while it stops.
struct Program {
  ShellOptions options;
  std::unique_ptr<AppConfig> config;
  GtkApplication* gtk_app = nullptr;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<Application> app;
  ShellHandlers handlers;
  bool started = false;
  bool ready = false;  // the set-up step has returned successfully
  std::string fatal;

  void fail(std::string text) {
    if (fatal.empty()) fatal = std::move(text);
    g_application_quit(G_APPLICATION(gtk_app));
  }

  // The first launch: the window from the configuration, then the set-up step, which
  // blocks the main loop until it returns, so that no page call or window event is
  // handled before the application is in place.
  void start() {
    started = true;
    shell = std::make_unique<GtkShell>(gtk_app, *config, options);
    if (auto r = shell->create_main_window(); !r) return fail(r.error().text());
    app = std::make_unique<Application>(*shell);
    if (auto r = app->setup(); !r) return fail(r.error().text());
    ready = true;
    shell->set_handlers(handlers);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer data) {
    auto* p = static_cast<Program*>(data);
    if (!g_application_command_line_get_is_remote(cmd)) {
      if (!p->started) p->start();
      return p->fatal.empty() ? 0 : 1;
    }
    // A later launch in the same session: it hands over its arguments and folder, then
    // ends with the code returned here.
    std::vector<std::string> args;
    gchar** argv = g_application_command_line_get_arguments(cmd, nullptr);
    for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmd);
    if (p->ready) p->app->on_second_instance(args, cwd ? cwd : "");
    return 0;
  }
};

ShellOptions read_flags(int argc, char** argv) {
  ShellOptions o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
    if (std::strcmp(argv[i], "--devtools") == 0) o.devtools = true;
  }
  return o;
}

int stop_with(const std::string& text) {
  std::cerr << kFatal << ": " << text << std::endl;
  return 1;
}

constexpr const char* kNoDisplay = "cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)";

// A launch that cannot open a display may still hand over to a running instance, which
// has one. GtkApplication opens the display as it registers and ends the process when
// it cannot, so this launch asks through a plain GApplication of the same name: the
// hand-over on the bus is the same. When no instance runs, it is the first and has no
// window to show.
int hand_over_without_display(int argc, char** argv) {
  GApplication* guard =
      g_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(guard, nullptr, &err)) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(guard);
    return stop_with(std::string(kNoDisplay) + "; cannot reach the session bus either: " + why);
  }
  if (!g_application_get_is_remote(guard)) {
    g_object_unref(guard);
    return stop_with(kNoDisplay);
  }
  // The running instance answers the hand-over with its code (0).
  int rc = g_application_run(guard, argc, argv);
  g_object_unref(guard);
  return rc;
}

}  // namespace

int run_app(int argc, char** argv) {
  Program p;
  p.options = read_flags(argc, argv);

  // 1. The single-instance guard acts before anything else: a later launch hands over
  //    to the running instance and ends with 0 whether or not it could open a display.
  if (!gtk_init_check(nullptr, nullptr)) return hand_over_without_display(argc, argv);

  // The guard is the application's unique name on the session bus. Arguments are not
  // parsed here, so any launch hands them over unchanged.
  p.gtk_app =
      gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(p.gtk_app, "command-line", G_CALLBACK(&Program::on_command_line), &p);

  // 2. The URL opener is GIO's default handler, reached only through the application's
  //    open_url (http and https); the page has no way to it of its own.

  // 3. and 4. The set-up step runs from Program::start; the window's close request goes
  //    to the application's close guard.
  p.handlers.close_requested = [&p] { return p.app->on_close_requested(); };
  p.handlers.tray_menu = [&p](std::string_view id) { p.app->on_tray_menu(id); };
  p.handlers.tray_icon = [&p](const TrayIconEvent& e) { p.app->on_tray_icon(e); };

  // 5. The configuration, on a short-lived thread with a large stack.
  auto config = build_config_on_thread();
  if (!config) {
    g_object_unref(p.gtk_app);
    return stop_with(config.error().text());
  }
  p.config = std::move(*config);

  // 6. The command handler.
  p.handlers.invoke = [&p](std::string_view name, std::string_view args,
                           std::function<void(bool, std::string)> reply) {
    return p.app->handle_invoke(name, args, std::move(reply));
  };

  // Without the session bus GApplication would run on as an instance of its own, and a
  // second launch would start a second relay, so a missing bus stops the program.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(p.gtk_app);
    return stop_with("cannot reach the session bus: " + why);
  }
  g_object_unref(bus);

  // The guard acts here: a second launch becomes a remote of the running instance and
  // never reaches Program::start.
  if (!g_application_register(G_APPLICATION(p.gtk_app), nullptr, &err)) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(p.gtk_app);
    return stop_with("cannot register " + std::string(kAppIdentifier) +
                     " on the session bus: " + why);
  }
  int rc = g_application_run(G_APPLICATION(p.gtk_app), argc, argv);

  if (p.shell) p.shell->stop();
  p.app.reset();
  int code = p.started ? p.shell->exit_code() : rc;
  p.shell.reset();
  g_object_unref(p.gtk_app);
  if (!p.fatal.empty()) return stop_with(p.fatal);
  return code;
}

}  // namespace corvane::gtk

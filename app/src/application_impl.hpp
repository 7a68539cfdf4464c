#pragma once
// Inside the application: the run time, the shared App, the set-up step, the command
// bodies, the device-link and monitor tasks and the tray's handlers. Kept in a header
// of its own so that the tests can reach the pieces (the App, the options) directly.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "app_options.hpp"
#include "application.hpp"
#include "service/device.hpp"
#include "shell.hpp"

namespace corvane {

// What a command answers: one JSON value (as text), or an error text.
struct Answer {
  bool ok = true;
  std::string text;  // JSON when ok, the error text otherwise
  static Answer json(std::string value) { return {true, std::move(value)}; }
  static Answer null() { return {true, "null"}; }
  static Answer error(std::string message) { return {false, std::move(message)}; }
};

class ApplicationImpl {
 public:
  ApplicationImpl(Shell& shell, AppOptions options);
  ~ApplicationImpl();

  Result<void> setup_app();
  bool handle_invoke(std::string_view name, std::string_view args_json, InvokeReply reply);
  bool on_close_requested();
  void on_tray_menu(std::string_view item_id);
  void on_tray_icon(const TrayIconEvent& event);
  void on_second_instance();

  // The shared object once the set-up step has registered it; null before.
  App* app() const { return app_ptr_.load(); }
  asio::any_io_executor executor() { return io_->get_executor(); }
  const AppOptions& options() const { return options_; }

  // The commands, by name, in the order they are matched.
  enum class Command {
    get_snapshot,
    set_lang,
    open_site,
    link_start,
    link_cancel,
    list_models,
    connect_tool,
    disconnect,
    remove_all,
    unlink,
    quit_info,
    quit,
    hide_window,
  };
  static std::optional<Command> find_command(std::string_view name);

 private:
  asio::awaitable<Answer> run_command(Command command, std::string args_json);

  // Command bodies.
  asio::awaitable<Answer> get_snapshot();
  asio::awaitable<Answer> set_lang(std::string lang);
  asio::awaitable<Answer> open_site(std::string path);
  asio::awaitable<Answer> link_start();
  asio::awaitable<Answer> link_cancel();
  asio::awaitable<Answer> list_models(std::string tool);
  asio::awaitable<Answer> connect_tool(std::string tool, std::string model);
  asio::awaitable<Answer> disconnect();
  asio::awaitable<Answer> remove_all();
  asio::awaitable<Answer> unlink();
  asio::awaitable<Answer> quit_info();
  Answer quit();
  Answer hide_window();

  // Tasks.
  asio::awaitable<void> poll_device_link(http::Client client, Endpoints endpoints, Started started);
  asio::awaitable<void> apply_link(Linked linked);
  asio::awaitable<void> run_monitor();
  asio::awaitable<void> tray_disconnect();
  asio::awaitable<void> tray_quit();
  asio::awaitable<void> close_question();

  // Helpers.
  void refresh_tray(AppCore& core);
  void show_main_window();
  void ask_quit_warning(bool in_english);
  void emit_link(std::string status, std::optional<std::string> detail);
  std::string snapshot_json(const AppCore& core);
  Result<void> open_web_address(const std::string& url);
  void spawn(asio::awaitable<void> task);

  Shell& shell_;
  AppOptions options_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  std::unique_ptr<App> app_;
  std::atomic<App*> app_ptr_{nullptr};
  std::atomic<bool> set_up_{false};
};

// The answer of quit_info: a request was admitted by the local token within the last
// 1800 seconds.
struct QuitInfo {
  bool recent = false;
};
// {"recent": true|false}
std::string quit_info_json(const QuitInfo& info);

// Whether an address may be handed to the browser: http or https only.
bool is_web_address(std::string_view url);

}  // namespace corvane

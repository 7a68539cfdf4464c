#pragma once
// What the application needs of the desktop shell, and nothing more. The application
// knows no toolkit: app/src/gtk implements this with GTK and WebKitGTK, app/src/win32
// with Win32, the tests with a fake that records every call.
//
// Threads: every member may be called from any thread (the run time's threads as well
// as the main thread). Window and tray requests made off the main thread are carried
// out by the shell on its main thread; a member that answers a result waits for it
// there, and runs directly when already called on the main thread. None of them ever
// takes the App lock, so a task holding the lock may call them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/lib.hpp"
#include "tray_menu.hpp"

namespace corvane {

// The two questions the user is asked before the program goes away: whether to hide
// the window to the tray, quit or stay, when a close is refused; and whether to quit
// all the same, when a terminal used the relay recently.
struct Question {
  enum class Kind { close, quit };
  Kind kind = Kind::close;
  bool english = false;   // the state's language: English only for "en", else Persian
  std::string tool_name;  // the connected tool's name in the close question, or empty
};
enum class QuestionAnswer { hide, quit, cancel };

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the event to the page; `payload_json` is one JSON value ("null" when the
  // event has no payload).
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;

  // The main window, labelled "main": whether it exists, and the requests on it. A
  // request on a window that no longer exists fails.
  virtual bool has_main_window() = 0;
  virtual Result<void> show_window() = 0;
  virtual Result<void> unminimize_window() = 0;
  virtual Result<void> focus_window() = 0;
  virtual Result<void> hide_window() = 0;

  // The tray. The application's default window icon is the tray's image: start-up
  // fails with "no app icon" when there is none. create_tray makes the icon "main"
  // (tooltip "Corvane Connect", the menu only on the right button); set_tray_menu
  // replaces its menu whole.
  virtual bool has_app_icon() = 0;
  virtual Result<void> create_tray(const TrayMenu& menu) = 0;
  virtual Result<void> set_tray_menu(const TrayMenu& menu) = 0;

  // Opens an http or https address in the user's default browser.
  virtual Result<void> open_url(const std::string& url) = 0;

  // Whether the shell asks the two questions itself. A shell with the page leaves them
  // to it ("close-requested" and "quit-requested"); one without a page asks them with
  // the platform's own dialog.
  virtual bool asks_questions() { return false; }
  // Asks the question and returns at once; `answered` is called later on the main
  // thread with the choice (cancel when the dialog is dismissed). While one question is
  // open, another is not asked: the open one comes forward and `answered` is not called.
  virtual void ask(const Question& question, std::function<void(QuestionAnswer)> answered) {
    (void)question;
    (void)answered;
  }

  // Ends the program with this exit code (from the main loop, after the call returns).
  virtual void exit(int code) = 0;

  // The user's folders: the application's data folder (the roaming folder with the
  // application identifier inside, not yet created), the home folder, and the local and
  // roaming application-data folders (none when they cannot be resolved).
  virtual Result<std::filesystem::path> data_dir() = 0;
  virtual Result<std::filesystem::path> home_dir() = 0;
  virtual std::optional<std::filesystem::path> local_data_dir() = 0;
  virtual std::optional<std::filesystem::path> roaming_data_dir() = 0;
};

}  // namespace corvane
